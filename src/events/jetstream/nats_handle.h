// Ownership of the NATS client library's objects: each is freed by the library's own destroy
// function when its handle goes, so that no code path frees one by hand.
#pragma once

#include <nats/nats.h>

#include <memory>

namespace events {

template <class T, void (*Destroy)(T*)>
struct NatsDeleter {
  void operator()(T* object) const { Destroy(object); }
};

// A library object owned here, such as NatsHandle<jsStreamInfo, jsStreamInfo_Destroy>.
template <class T, void (*Destroy)(T*)>
using NatsHandle = std::unique_ptr<T, NatsDeleter<T, Destroy>>;

using OwnedOptions = NatsHandle<natsOptions, natsOptions_Destroy>;
using OwnedConnection = NatsHandle<natsConnection, natsConnection_Destroy>;
using OwnedJetStream = NatsHandle<jsCtx, jsCtx_Destroy>;
using OwnedSubscription = NatsHandle<natsSubscription, natsSubscription_Destroy>;
using OwnedMessage = NatsHandle<natsMsg, natsMsg_Destroy>;
using OwnedMessageList = NatsHandle<natsMsgList, natsMsgList_Destroy>;  // the messages it holds
using OwnedMetaData = NatsHandle<jsMsgMetaData, jsMsgMetaData_Destroy>;
using OwnedStreamInfo = NatsHandle<jsStreamInfo, jsStreamInfo_Destroy>;
using OwnedConsumerInfo = NatsHandle<jsConsumerInfo, jsConsumerInfo_Destroy>;
using OwnedPubAck = NatsHandle<jsPubAck, jsPubAck_Destroy>;
using OwnedKeyValue = NatsHandle<kvStore, kvStore_Destroy>;
using OwnedEntry = NatsHandle<kvEntry, kvEntry_Destroy>;
using OwnedKeyValueStatus = NatsHandle<kvStatus, kvStatus_Destroy>;

// The address a library call writes a new object to, for `owner` to take once the full
// expression that made it ends: `js_GetStreamInfo(filled(info), ...)`. What `owner` held before
// is destroyed then.
template <class T, class Deleter>
class Filled {
 public:
  explicit Filled(std::unique_ptr<T, Deleter>& owner) : owner_(owner) {}
  ~Filled() { owner_.reset(made_); }
  Filled(const Filled&) = delete;
  Filled& operator=(const Filled&) = delete;

  operator T**() { return &made_; }  // NOLINT(google-explicit-constructor): an out parameter

 private:
  std::unique_ptr<T, Deleter>& owner_;
  T* made_ = nullptr;
};

template <class T, class Deleter>
Filled<T, Deleter> filled(std::unique_ptr<T, Deleter>& owner) {
  return Filled<T, Deleter>(owner);
}

}  // namespace events

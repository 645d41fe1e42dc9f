// Ownership of the NATS C client's handles: a unique_ptr whose deleter is the library's own
// destroy function for that kind of handle, so that no code path frees one by hand.
#pragma once

#include <nats/nats.h>

#include <memory>

namespace events {

// Calls the library's destroy function `Destroy` on a handle.
template <auto Destroy>
struct NatsDestroyer {
  template <class Handle>
  void operator()(Handle* handle) const {
    Destroy(handle);
  }
};

// A handle of type T, destroyed with `Destroy` when its owner goes.
template <class T, auto Destroy>
using NatsOwned = std::unique_ptr<T, NatsDestroyer<Destroy>>;

using OwnedOptions = NatsOwned<natsOptions, natsOptions_Destroy>;
using OwnedConnection = NatsOwned<natsConnection, natsConnection_Destroy>;
using OwnedJetStream = NatsOwned<jsCtx, jsCtx_Destroy>;
using OwnedSubscription = NatsOwned<natsSubscription, natsSubscription_Destroy>;
using OwnedMessage = NatsOwned<natsMsg, natsMsg_Destroy>;
using OwnedMessageList = NatsOwned<natsMsgList, natsMsgList_Destroy>;  // the messages it holds
using OwnedMetaData = NatsOwned<jsMsgMetaData, jsMsgMetaData_Destroy>;
using OwnedStreamInfo = NatsOwned<jsStreamInfo, jsStreamInfo_Destroy>;
using OwnedConsumerInfo = NatsOwned<jsConsumerInfo, jsConsumerInfo_Destroy>;
using OwnedPubAck = NatsOwned<jsPubAck, jsPubAck_Destroy>;
using OwnedKeyValue = NatsOwned<kvStore, kvStore_Destroy>;
using OwnedEntry = NatsOwned<kvEntry, kvEntry_Destroy>;
using OwnedKeyValueStatus = NatsOwned<kvStatus, kvStatus_Destroy>;

// The address a library call writes a new handle to, for `owner` to take once the full expression
// that made it ends: `js_GetStreamInfo(filled(info), ...)`. What `owner` held before is destroyed
// then.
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

// Ownership of the NATS client library's objects: each is freed by the library's own destroy
// function when its handle goes.
#pragma once

#include <memory>

namespace events {

template <class T, void (*Destroy)(T*)>
struct NatsDeleter {
  void operator()(T* object) const { Destroy(object); }
};

// A library object owned here, such as NatsHandle<jsStreamInfo, jsStreamInfo_Destroy>.
template <class T, void (*Destroy)(T*)>
using NatsHandle = std::unique_ptr<T, NatsDeleter<T, Destroy>>;

}  // namespace events

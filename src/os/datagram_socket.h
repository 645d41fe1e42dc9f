// Datagrams to a local (AF_UNIX) socket that never wait for its reader.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <string_view>

#include "os/unique_fd.h"
#include "result/result.h"

namespace os {

// A socket of its own that sends each datagram to one address without waiting: a reader that is
// slow or reads nothing can hold a datagram back, never the sender. Not thread-safe.
class DatagramSocket {
 public:
  // What became of a datagram.
  enum class Sent { delivered, dropped };

  // A socket for `address`: a path, or "@" and a name of the abstract namespace. An error "the
  // address "ADDRESS" is no local socket name" when it is empty or too long, or the system's
  // error "socket: ..."; nothing is sent yet.
  static Result<DatagramSocket> open(std::string_view address);

  // Sends `message` as one datagram. `dropped` when the reader's queue is full, so it would have
  // to wait; any other failure is an error "send ADDRESS: <system text>".
  Result<Sent> send(std::string_view message) const;

 private:
  DatagramSocket(UniqueFd fd, std::string address, sockaddr_un name, socklen_t nameLength)
      : fd_(std::move(fd)), address_(std::move(address)), name_(name), nameLength_(nameLength) {}

  UniqueFd fd_;
  std::string address_;
  sockaddr_un name_;
  socklen_t nameLength_;
};

}  // namespace os

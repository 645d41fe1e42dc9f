#include "os/datagram_socket.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "os/system_error.h"

namespace os {

Result<DatagramSocket> DatagramSocket::open(std::string_view address) {
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  // A path needs room for its closing NUL; an abstract name (a leading NUL) does not.
  const bool abstract = address.starts_with('@');
  const std::size_t length = address.size() + (abstract ? 0 : 1);
  if (address.empty() || address == "@" || length > sizeof name.sun_path) {
    return fail("the address \"" + std::string(address) + "\" is no local socket name");
  }
  std::memcpy(name.sun_path, address.data(), address.size());
  if (abstract) {
    name.sun_path[0] = '\0';
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    return std::unexpected(systemError("socket"));
  }
  return DatagramSocket(std::move(fd), std::string(address), name,
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
}

Result<DatagramSocket::Sent> DatagramSocket::send(std::string_view message) const {
  for (;;) {
    if (::sendto(fd_.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&name_), nameLength_) >= 0) {
      return Sent::delivered;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Sent::dropped;
    }
    if (errno != EINTR) {
      return std::unexpected(systemError("send " + address_));
    }
  }
}

}  // namespace os

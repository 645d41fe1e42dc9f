// Ownership of one open file descriptor.
#pragma once

#include <unistd.h>

#include <utility>

namespace os {

// Owns a file descriptor and closes it when dropped; -1 holds none. Movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { close(); }

  // The descriptor, still owned; -1 when none is held.
  int get() const { return fd_; }

  // True when a descriptor is held.
  explicit operator bool() const { return fd_ >= 0; }

  // Closes the descriptor now and returns close()'s result (0 when none was held).
  int close() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

 private:
  int fd_ = -1;
};

}  // namespace os

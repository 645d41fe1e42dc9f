// Errors as values: every fallible function returns a Result or a Status.
#pragma once

#include <expected>
#include <string>
#include <utility>

// The human-readable text of a failure; it is what people see.
struct Error {
  std::string message;
  std::string code{};  // a store's error code, such as "NoSuchBucket", when it answered with one
};

// A value or the error that prevented it; the error is an Error unless the call needs to say more
// (a transport failure, a move's failure with its concern). It must not be dropped unread: a
// discard that is meant is written `static_cast<void>(call());` with a comment saying why.
template <class T, class E = Error>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Result(std::expected<T, E> other) : std::expected<T, E>(std::move(other)) {}
};

using Status = Result<void>;

// Shorthand for returning a failure: `return fail("text");`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// The success value of a Status.
inline Status ok() {
  return {};
}

// Errors as values: every fallible function returns Result<T> or Status.
#pragma once

#include <expected>
#include <string>

// The human-readable text of a failure; it is what people see.
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// Shorthand for returning a failure: `return fail("text");`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// The success value of a Status.
inline Status ok() {
  return {};
}

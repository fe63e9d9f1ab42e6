// The error value every operation of the shell returns instead of throwing.
// A kind lets callers branch where it matters; the message is for developers, never the user.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace korvaset {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace korvaset

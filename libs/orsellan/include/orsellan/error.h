// Errors are values carrying a finished message; only the front end prints them.
#pragma once

#include <expected>
#include <string>

namespace orsellan {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace orsellan

// SPDX-License-Identifier: Apache-2.0
#pragma once
// Errors are values: one line of text. Operations return std::expected<T, Error>;
// "nothing found" is std::expected<std::optional<T>, Error>.
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace commons {

struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// An error or none.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

inline std::optional<Error> ErrorOf(const Status& s) {
  if (s) return std::nullopt;
  return s.error();
}

}  // namespace commons

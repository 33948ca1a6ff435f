#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace qv {

// A failed operation: one English sentence saying what went wrong. Lower layers are
// wrapped with the caller's prefix ("Failed to create runner: {}"), never re-worded.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const noexcept { return message_; }

  // The same failure seen from a higher layer: `prefix` holds one "{}" for this message.
  Error wrapped(std::string_view prefix) const {
    return Error(fmt::format(fmt::runtime(prefix), message_));
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

template <class T, class E = Error>
using Result = std::expected<T, E>;

// Success or an error, for operations without a value.
template <class E = Error>
using Status = std::expected<void, E>;

// fail("Runner not found: {}", id) builds the unexpected value of a Result.
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Wraps any error that has message() with a prefix holding one "{}".
template <class E>
std::unexpected<Error> fail_wrapped(std::string_view prefix, const E& error) {
  return std::unexpected(Error(fmt::format(fmt::runtime(prefix), error.message())));
}

}  // namespace qv

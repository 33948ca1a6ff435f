#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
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

// A value or the error that kept it from being made. A caller that drops one drops the error
// with it, so the compiler refuses that (g++ does not look at a co_await's value: take the same
// care there); a deliberate discard says why beside a (void) cast. Otherwise a std::expected.
template <class T, class E = Error>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  // The std::expected it is.
  using expected_type = std::expected<T, E>;

  using std::expected<T, E>::expected;
  Result() = default;
  // A plain std::expected (what its own operations hand back) becomes one.
  Result(std::expected<T, E> other) : std::expected<T, E>(std::move(other)) {}  // NOLINT(google-explicit-constructor)

  // Two results compare as the std::expected they are (std::expected's own comparison with a
  // value would take the other result for a value).
  template <class Other>
    requires std::same_as<Other, Result>
  friend bool operator==(const Result& a, const Other& b) {
    return static_cast<const expected_type&>(a) == static_cast<const expected_type&>(b);
  }
  // A result compares with a value or an unexpected error as the std::expected it is (through
  // the base alone, the value's conversion to a std::expected would make the comparison
  // ambiguous).
  template <class Other>
    requires(!std::is_base_of_v<expected_type, Other>)
  friend bool operator==(const Result& a, const Other& b) {
    return static_cast<const expected_type&>(a) == b;
  }
};

// Success or an error, for operations without a value.
template <class E = Error>
using Status = Result<void, E>;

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

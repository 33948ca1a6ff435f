// Small text helpers shared by the configuration readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarvelline/base/text.h"

namespace qv::engine::core::config {

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
constexpr char to_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_blanks(std::string_view text);
std::string ascii_lower(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// One or more decimal digits that fit 64 bits (no sign).
std::optional<std::uint64_t> parse_unsigned(std::string_view digits);
// An optional sign and decimal digits that fit a signed 64-bit number.
std::optional<std::int64_t> parse_signed(std::string_view text);
// An optional sign, digits with a point and an optional exponent ("1.5", "-2.", ".5e3").
std::optional<double> parse_decimal_float(std::string_view text);

// Appends one byte of a user's text in the quoted form of messages; `quote` is escaped too.
void append_escaped(std::string& out, char c, char quote);

}  // namespace qv::engine::core::config

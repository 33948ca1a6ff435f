/*
 * Trims, compares, parses and escapes configuration text without regard to locale. The number
 * parsers check the full grammar themselves before calling std::from_chars, and return nothing
 * unless the whole text is one number. Callers can therefore try one parser after another on the
 * same text and treat an empty result as "not this kind".
 */
#include "text.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace qv::engine::core::config {

// The result is a view into the caller's text and must not outlive it.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Bytes outside A to Z stay as they are, so UTF-8 sequences survive.
  for (char& c : out) c = to_ascii_lower(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_ascii_lower(a[i]) != to_ascii_lower(b[i])) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow ends here too: 18446744073709551615 is accepted and one more is not.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
  }
  // std::from_chars takes a minus but no plus. Keeping the minus in the text lets
  // -9223372036854775808 be read directly.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_decimal_float(std::string_view text) {
  // One sign at most: "+-1.5" is no number (a text, as YAML's core schema has it).
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  std::string_view rest = body;
  // The sizes are equal only if no plus was removed, so a minus after a plus stays in place and
  // fails the digit scan.
  if (!rest.empty() && rest.front() == '-' && body.size() == text.size()) rest.remove_prefix(1);
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < rest.size() && is_ascii_digit(rest[i])) ++i, ++digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && is_ascii_digit(rest[i])) ++i, ++digits;
  }
  // Digits may stand on either side of the point, but a lone "." or "-." has none.
  if (digits == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < rest.size() && is_ascii_digit(rest[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // On an out-of-range value the end pointer still marks the end of the number, so this test holds
  // for that case as well.
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Out of range rounds to infinity or zero, as a correctly rounded reader does.
    const bool negative = body.front() == '-';
    const bool tiny = body.find_first_of("eE") != std::string_view::npos &&
                      body[body.find_first_of("eE") + 1] == '-';
    // "1e-999" gives 0 and "-1e999" gives minus infinity. The scan above ensured that a character
    // follows the "e".
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

void append_escaped(std::string& out, char c, char quote) {
  const auto byte = static_cast<unsigned char>(c);
  if (c == quote || c == '\\') {
    out.push_back('\\');
    out.push_back(c);
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\t') {
    out += "\\t";
  } else if (c == '\0') {
    out += "\\0";
  } else if (byte < 0x20 || byte == 0x7f) {
    out += fmt::format("\\u{{{:x}}}", byte);
  } else {
    out.push_back(c);
  }
}

}  // namespace qv::engine::core::config

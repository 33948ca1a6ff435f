/*
 * Holds the shared table of UTF-8 cases and a helper that writes bytes as percent escapes.
 */
#include "support/utf8_cases.h"

#include <fmt/format.h>

namespace qv::text {

std::span<const Utf8Case> utf8_cases() {
  // Static, so the returned span stays valid. A fault gives offset, length and whether the text
  // ended too early: {1, 2, false} is two bytes at offset 1 with more text after them. Literals
  // are split before "b", which would otherwise be read as a hex digit.
  static constexpr Utf8Case kCases[] = {
      {"cut short inside", "a\xE2\x82" "b", "a\xEF\xBF\xBD" "b", Utf8Fault{1, 2, false}},
      {"an overlong space", "\xC0\xA0", "\xEF\xBF\xBD\xEF\xBF\xBD", Utf8Fault{0, 1, false}},
      {"a surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", Utf8Fault{0, 1, false}},
      {"cut short at the end", "a\xF0\x9F\x98", "a\xEF\xBF\xBD", Utf8Fault{1, 3, true}},
      {"a lone continuation byte", "x\x80y", "x\xEF\xBF\xBDy", Utf8Fault{1, 1, false}},
      {"well formed", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
  };
  return kCases;
}

std::string percent_escaped(std::string_view bytes) {
  std::string out;
  // The cast keeps the value in 0 to 255 where char is signed: byte C0 gives "%C0".
  for (const char b : bytes) out += fmt::format("%{:02X}", static_cast<unsigned char>(b));
  return out;
}

}  // namespace qv::text

#pragma once

// The byte sequences that every reader of outside text is tested with, and what the one UTF-8
// rule of base/text.h makes of them: the table each caller's tests run through that caller.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarvelline/base/text.h"

namespace qv::text {

struct Utf8Case {
  std::string_view name;
  std::string_view bytes;
  // The text with each maximal subpart of an ill-formed sequence replaced by one U+FFFD.
  std::string_view repaired;
  // The first ill-formed sequence; none for well-formed UTF-8.
  std::optional<Utf8Fault> fault;
};

// A character cut short inside a text (61 E2 82 62: one U+FFFD), an overlong space (C0 A0: no
// space, two U+FFFD), a surrogate (ED A0 80: refused, never U+D800), a character cut short at
// the end, a lone continuation byte, and well-formed text beside them.
std::span<const Utf8Case> utf8_cases();

// Every byte of `bytes` as a percent escape ("%C0%A0"), for readers of URLs and queries.
std::string percent_escaped(std::string_view bytes);

}  // namespace qv::text

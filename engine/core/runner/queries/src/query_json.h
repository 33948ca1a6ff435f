// Field codecs the query replies share: times as RFC 3339 text with three fraction digits.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "quarvelline/base/json/writer.h"
#include "quarvelline/base/time_text.h"

namespace qv::engine::queries::detail {

// An instant as log lines write it: 2024-03-01 00:00:00 UTC, with the fraction of the second
// only when it is not zero.
inline std::string log_time_text(Instant at) {
  std::string text = time_text::format_rfc3339(at, time_text::Fraction::shortest);
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  std::replace(text.begin(), text.end(), 'T', ' ');
  return text + " UTC";
}

inline std::string millis_text(std::int64_t ms) {
  return time_text::format_rfc3339(std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)),
                                   time_text::Fraction::millis);
}

// Milliseconds since the epoch written as "2026-03-01T09:15:00.250Z"; none as null.
struct OptionalMillisText {
  void write(json::Writer& writer, const std::optional<std::int64_t>& ms) const {
    if (ms) {
      writer.string(millis_text(*ms));
    } else {
      writer.null();
    }
  }
  void write(json::Writer& writer, const std::int64_t& ms) const { writer.string(millis_text(ms)); }
};
inline constexpr OptionalMillisText optional_millis_text{};

}  // namespace qv::engine::queries::detail

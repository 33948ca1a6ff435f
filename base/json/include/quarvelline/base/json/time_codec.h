#pragma once

#include <string>
#include <string_view>

#include "quarvelline/base/json/codec_base.h"
#include "quarvelline/base/time_text.h"

// Instants in records: RFC 3339 text with any offset, converted to UTC; a failed read gives
// the date reader's reason alone, another JSON type "invalid type: {found}, expected an RFC
// 3339 formatted date and time string". Written in UTC ending in "Z" with the fewest fraction
// digits (none, 3, 6 or 9) that show the instant.
template <>
struct qv::json::TextCodec<qv::Instant> {
  static constexpr std::string_view expecting = "an RFC 3339 formatted date and time string";
  static qv::Result<qv::Instant> parse(std::string_view text) { return qv::time_text::parse_rfc3339(text); }
  static std::string format(const qv::Instant& at) { return qv::time_text::format_rfc3339(at); }
};

namespace qv::json {

// For fields written with exactly three fraction digits:
//   field("created_at", &Runner::created_at).with(json::as_text<json::Rfc3339Millis>)
struct Rfc3339Millis {
  static constexpr std::string_view expecting = TextCodec<Instant>::expecting;
  static Result<Instant> parse(std::string_view text) { return time_text::parse_rfc3339(text); }
  static std::string format(const Instant& at) {
    return time_text::format_rfc3339(at, time_text::Fraction::millis);
  }
};

}  // namespace qv::json

// Field codecs the query replies share: times as RFC 3339 text with three fraction digits.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarvelline/base/json/writer.h"
#include "quarvelline/base/time_text.h"

namespace qv::engine::core::runner::queries::detail {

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

// The years 0 to 9999, where millis_text has one layout of 24 bytes.
inline constexpr std::int64_t kYear0Ms = -62'167'219'200'000;      // 0000-01-01T00:00:00.000Z
inline constexpr std::int64_t kYear10000Ms = 253'402'300'800'000;  // 10000-01-01T00:00:00.000Z

// `ms` as millis_text writes it, put into `out` without a formatting pass: replies carry
// hundreds of thousands of times. False, with nothing written, outside the years 0 to 9999.
inline bool put_millis_text(std::int64_t ms, char (&out)[24]) {
  if (ms < kYear0Ms || ms >= kYear10000Ms) return false;
  using namespace std::chrono;
  const sys_time<milliseconds> at{milliseconds(ms)};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const std::int64_t in_day = (at - day).count();
  const auto put = [&out](std::size_t from, std::int64_t value, std::size_t digits) {
    for (std::size_t i = digits; i-- > 0;) {
      out[from + i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  put(0, static_cast<int>(date.year()), 4);
  out[4] = '-';
  put(5, static_cast<unsigned>(date.month()), 2);
  out[7] = '-';
  put(8, static_cast<unsigned>(date.day()), 2);
  out[10] = 'T';
  put(11, in_day / 3'600'000, 2);
  out[13] = ':';
  put(14, in_day / 60'000 % 60, 2);
  out[16] = ':';
  put(17, in_day / 1000 % 60, 2);
  out[19] = '.';
  put(20, in_day % 1000, 3);
  out[23] = 'Z';
  return true;
}

// A JSON string of millis_text(ms).
inline void write_millis_text(json::Writer& writer, std::int64_t ms) {
  char text[24];
  if (put_millis_text(ms, text)) {
    writer.plain_string(std::string_view(text, sizeof text));  // digits and "-:.TZ"
  } else {
    writer.string(millis_text(ms));
  }
}

// Milliseconds since the epoch written as "2026-03-01T09:15:00.250Z"; none as null.
struct OptionalMillisText {
  void write(json::Writer& writer, const std::optional<std::int64_t>& ms) const {
    if (ms) {
      write_millis_text(writer, *ms);
    } else {
      writer.null();
    }
  }
  void write(json::Writer& writer, const std::int64_t& ms) const { write_millis_text(writer, ms); }
};
inline constexpr OptionalMillisText optional_millis_text{};

}  // namespace qv::engine::core::runner::queries::detail

/*
 * Reads RFC 3339 text into nanosecond instants, writes instants back as UTC text, and finds month
 * boundaries for millisecond timestamps. The parser takes its text from left to right through one
 * Scanner and returns at the first piece that does not fit, so the order of its checks decides
 * which error is reported. Both directions go through a count of days since 1970, and the way back
 * relies on division that rounds down, so that times before 1970 land on the right day.
 */
#include "quarvelline/base/time_text.h"

#include <limits>

#include "quarvelline/base/text.h"

namespace qv {
namespace time_text {
namespace {

constexpr char kInvalid[] = "input contains invalid characters";
constexpr char kTooShort[] = "premature end of input";
constexpr char kTooLong[] = "trailing input";
constexpr char kOutOfRange[] = "input is out of range";

// A cursor over text it does not own: what has been read is cut off the front of the view. When
// digits or expect fails, nothing has been consumed.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  // Exactly `n` digits.
  Result<int> digits(std::size_t n) {
    // With four digits wanted, "20" is a premature end but "20x" holds an invalid character.
    if (s_.size() < n) {
      // Stop at the first non-digit if one comes before the end.
      for (char c : s_) {
        if (c < '0' || c > '9') return fail(kInvalid);
      }
      return fail(kTooShort);
    }
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s_[i];
      if (c < '0' || c > '9') return fail(kInvalid);
      value = value * 10 + (c - '0');
    }
    s_.remove_prefix(n);
    return value;
  }

  Status<> expect(char c) {
    if (s_.empty()) return fail(kTooShort);
    if (s_.front() != c) return fail(kInvalid);
    s_.remove_prefix(1);
    return {};
  }

  bool empty() const { return s_.empty(); }
  // Like skip, this needs text that is not empty, so callers ask empty() first.
  char peek() const { return s_.front(); }
  void skip() { s_.remove_prefix(1); }
  std::string_view rest() const { return s_; }

 private:
  std::string_view s_;
};

}  // namespace

Result<Instant> parse_rfc3339(std::string_view text) {
  Scanner in(text);
  auto year = in.digits(4);
  if (!year) return std::unexpected(year.error());
  if (auto r = in.expect('-'); !r) return std::unexpected(r.error());
  auto month = in.digits(2);
  if (!month) return std::unexpected(month.error());
  if (*month < 1 || *month > 12) return fail(kOutOfRange);
  if (auto r = in.expect('-'); !r) return std::unexpected(r.error());
  auto day = in.digits(2);
  if (!day) return std::unexpected(day.error());
  // A coarse check only: 2023-02-30 passes here and is refused by ymd.ok() further down, once the
  // rest of the text has been read.
  if (*day < 1 || *day > 31) return fail(kOutOfRange);
  if (in.empty()) return fail(kTooShort);
  if (in.peek() != 'T' && in.peek() != 't' && in.peek() != ' ') return fail(kInvalid);
  in.skip();
  auto hour = in.digits(2);
  if (!hour) return std::unexpected(hour.error());
  if (*hour > 23) return fail(kOutOfRange);
  if (auto r = in.expect(':'); !r) return std::unexpected(r.error());
  auto minute = in.digits(2);
  if (!minute) return std::unexpected(minute.error());
  if (*minute > 59) return fail(kOutOfRange);
  if (auto r = in.expect(':'); !r) return std::unexpected(r.error());
  auto second = in.digits(2);
  if (!second) return std::unexpected(second.error());
  if (*second > 60) return fail(kOutOfRange);  // 60 is a leap second

  std::int64_t nanos = 0;
  if (!in.empty() && in.peek() == '.') {
    in.skip();
    if (in.empty()) return fail(kTooShort);
    std::size_t count = 0;
    while (!in.empty() && in.peek() >= '0' && in.peek() <= '9') {
      // Digits past the ninth are read but dropped, so a finer fraction is cut, not rounded, and
      // nanos cannot overflow.
      if (count < 9) nanos = nanos * 10 + (in.peek() - '0');
      ++count;
      in.skip();
    }
    if (count == 0) return fail(kInvalid);
    // Scales a short fraction up to nanoseconds: ".25" leaves 25 with a count of 2, and seven
    // steps make it 250,000,000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }

  std::int64_t offset_seconds = 0;
  if (in.empty()) return fail(kTooShort);
  char zone = in.peek();
  if (zone == 'Z' || zone == 'z') {
    in.skip();
  } else if (zone == 'U' || zone == 'u') {  // "UTC" in any case
    for (const char letter : {'u', 't', 'c'}) {
      if (in.empty()) return fail(kTooShort);
      // Setting bit 0x20 turns an ASCII capital into its small letter.
      if ((in.peek() | 0x20) != letter) return fail(kInvalid);
      in.skip();
    }
  } else if (zone == '+' || zone == '-') {
    in.skip();
    auto oh = in.digits(2);
    if (!oh) return std::unexpected(oh.error());
    if (auto r = in.expect(':'); !r) return std::unexpected(r.error());
    auto om = in.digits(2);
    if (!om) return std::unexpected(om.error());
    if (*om > 59) return fail(kOutOfRange);
    offset_seconds = (*oh * 3600 + *om * 60) * (zone == '-' ? -1 : 1);
    // Two digits allow up to 99 hours, so the sum is checked: 23:59 is 86,340 seconds and passes,
    // 24:00 is 86,400 and does not.
    if (offset_seconds <= -86'400 || offset_seconds >= 86'400) return fail(kOutOfRange);
  } else {
    return fail(kInvalid);
  }
  // White space may follow the offset; nothing else may.
  if (!text::trim_white_space(in.rest()).empty()) return fail(kTooLong);

  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                     std::chrono::day(static_cast<unsigned>(*day))};
  // Must come before sys_days, which gives no meaningful day count for a date that does not exist.
  if (!ymd.ok()) return fail(kOutOfRange);
  std::int64_t days = sys_days(ymd).time_since_epoch().count();
  // The offset is subtracted because local time is ahead of UTC by it: 10:00+02:00 is 08:00 UTC. A
  // second of 60 simply carries over, so 23:59:60 equals 00:00:00 of the next day.
  std::int64_t seconds = days * 86'400 + *hour * 3600 + *minute * 60 + *second - offset_seconds;
  // sys_time<nanoseconds> holds about ±292 years around 1970.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // kLimit is 9,223,372,035, a whole second below the largest that fits, which leaves room to add
  // nanos after the multiplication without overflow.
  if (seconds > kLimit || seconds < -kLimit) return fail(kOutOfRange);
  return Instant(nanoseconds(seconds * 1'000'000'000 + nanos));
}

namespace {

// Fills exactly `count` places from the right, padding with zeros: 7 in two places gives "07". The
// value must not be negative, and digits that do not fit are lost.
void put_digits(char* at, std::int64_t value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

void append_rfc3339(std::string& out, Instant at, Fraction fraction) {
  using namespace std::chrono;
  const std::int64_t total = at.time_since_epoch().count();
  // Rounding down keeps both remainders from going negative, as put_digits needs. A total of -1
  // gives second -1 with 999,999,999 nanoseconds, which is 1969-12-31T23:59:59.999999999Z.
  const std::int64_t seconds = calendar::floor_div(total, 1'000'000'000);
  const std::int64_t nanos = total - seconds * 1'000'000'000;
  const std::int64_t days = calendar::floor_div(seconds, 86'400);
  const std::int64_t in_day = seconds - days * 86'400;
  const year_month_day ymd{sys_days(std::chrono::days(days))};
  // An instant's year has four digits (1678 to 2261), so every piece has its fixed width.
  char buf[32];
  put_digits(buf, static_cast<int>(ymd.year()), 4);
  buf[4] = '-';
  put_digits(buf + 5, static_cast<unsigned>(ymd.month()), 2);
  buf[7] = '-';
  put_digits(buf + 8, static_cast<unsigned>(ymd.day()), 2);
  buf[10] = 'T';
  put_digits(buf + 11, in_day / 3600, 2);
  buf[13] = ':';
  put_digits(buf + 14, (in_day / 60) % 60, 2);
  buf[16] = ':';
  put_digits(buf + 17, in_day % 60, 2);
  // Date and time take 19 characters; a dot, nine digits and the Z bring the longest text to 30,
  // within buf.
  char* end = buf + 19;
  int digits = 0;
  std::int64_t shown = 0;
  // The millis form cuts the rest off and always shows three digits. The shortest form takes 0, 3,
  // 6 or 9 digits, the fewest that lose nothing: 120,000,000 ns gives ".120" and 1,500 ns gives
  // ".000001500".
  switch (fraction) {
    case Fraction::none: break;
    case Fraction::millis:
      digits = 3;
      shown = nanos / 1'000'000;
      break;
    case Fraction::shortest:
      if (nanos == 0) {
      } else if (nanos % 1'000'000 == 0) {
        digits = 3;
        shown = nanos / 1'000'000;
      } else if (nanos % 1'000 == 0) {
        digits = 6;
        shown = nanos / 1'000;
      } else {
        digits = 9;
        shown = nanos;
      }
      break;
  }
  if (digits != 0) {
    *end++ = '.';
    put_digits(end, shown, digits);
    end += digits;
  }
  *end++ = 'Z';
  out.append(buf, end);
}

std::string format_rfc3339(Instant at, Fraction fraction) {
  std::string out;
  append_rfc3339(out, at, fraction);
  return out;
}

}  // namespace time_text

namespace calendar {

// Does not check the date as the parser does; the caller must pass one that exists.
std::int64_t days_from_civil(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  return sys_days(year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)})
      .time_since_epoch()
      .count();
}

// Rounds down to the day first, so -1 ms belongs to December 1969 and not to January 1970.
YearMonth year_month_of(std::int64_t ms) {
  using namespace std::chrono;
  year_month_day ymd{sys_days(std::chrono::days(floor_div(ms, kMillisPerDay)))};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month())};
}

std::int64_t month_start(YearMonth ym) { return days_from_civil(ym.year, ym.month, 1) * kMillisPerDay; }

YearMonth next_month(YearMonth ym) { return ym.month == 12 ? YearMonth{ym.year + 1, 1} : YearMonth{ym.year, ym.month + 1}; }

std::int64_t floor_to_month(std::int64_t ms) { return month_start(year_month_of(ms)); }

// The result is later than `ms` even when `ms` is itself the start of a month: the first instant
// of January gives the first of February.
std::int64_t next_month_start(std::int64_t ms) { return month_start(next_month(year_month_of(ms))); }

}  // namespace calendar
}  // namespace qv

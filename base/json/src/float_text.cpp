#include "quarvelline/base/json/float_text.h"

#include "append_short.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/compile.h>
#include <fmt/format.h>

namespace qv::json {
namespace {

using detail::append_short;

// Shortest round-trip digits of a finite value: value = 0.DIGITS * 10^point, sign apart.
struct Decimal {
  bool negative = false;
  char digits[20] = {};
  int count = 0;   // number of significant digits
  int point = 0;   // position of the decimal point relative to the first digit
};

Decimal decompose(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // 64 bytes always hold the scientific form of a double
  Decimal d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  int exponent = 0;
  if (p < end) {
    ++p;  // 'e'
    bool minus = false;
    if (*p == '+' || *p == '-') minus = (*p++ == '-');
    for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
    if (minus) exponent = -exponent;
  }
  d.point = exponent + 1;
  return d;
}


void append_zeros(std::string& out, int n) {
  if (n > 0) out.append(static_cast<std::size_t>(n), '0');
}

std::string_view digits_of(const Decimal& d, int from, int to) {
  return std::string_view(d.digits + from, static_cast<std::size_t>(to - from));
}

// Plain decimal digits without exponent; `keep_fraction` adds ".0" to a whole number.
void append_plain(std::string& out, const Decimal& d, bool keep_fraction) {
  if (d.negative) out.push_back('-');
  if (d.point <= 0) {
    out.append("0.");
    append_zeros(out, -d.point);
    out.append(digits_of(d, 0, d.count));
  } else if (d.point >= d.count) {
    out.append(digits_of(d, 0, d.count));
    append_zeros(out, d.point - d.count);
    if (keep_fraction) out.append(".0");
  } else {
    out.append(digits_of(d, 0, d.point));
    out.push_back('.');
    out.append(digits_of(d, d.point, d.count));
  }
}

}  // namespace

void append_float_json(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // Whole numbers below 2^53 in magnitude are their integer's digits and ".0" (the shortest
  // digits of such a value are exactly its integer's): the common case of prices, amounts
  // and counts, written without the digit search.
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (value > -kExact && value < kExact && value == std::trunc(value) && !(value == 0 && std::signbit(value))) {
    char buf[48];
    auto [end, ec] = std::to_chars(buf, buf + 22, static_cast<std::int64_t>(value));
    (void)ec;  // 22 bytes hold every integer below 2^53
    *end++ = '.';
    *end++ = '0';
    append_short(out, buf, static_cast<std::size_t>(end - buf));
    return;
  }
  // From 1e-5 up to 1e16 the text is the plain form of the shortest digits, which is what
  // the shortest fixed form is (".0" added to a whole number). From 1e-4 on, fmt's shortest
  // form is that plain form and costs a third of the standard library's; below, fmt would
  // write an exponent.
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-4 && magnitude < 1e16) {
    char buf[48];
    char* end = fmt::format_to(buf, FMT_COMPILE("{}"), value);  // at most 24 bytes in this range
    if (std::char_traits<char>::find(buf, static_cast<std::size_t>(end - buf), '.') == nullptr) {
      *end++ = '.';
      *end++ = '0';
    }
    append_short(out, buf, static_cast<std::size_t>(end - buf));
    return;
  }
  if (magnitude >= 1e-5 && magnitude < 1e-4) {
    char buf[48];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 2, value, std::chars_format::fixed);
    (void)ec;  // at most 24 bytes in this range
    if (std::char_traits<char>::find(buf, static_cast<std::size_t>(end - buf), '.') == nullptr) {
      *end++ = '.';
      *end++ = '0';
    }
    append_short(out, buf, static_cast<std::size_t>(end - buf));
    return;
  }
  const Decimal d = decompose(value);
  // Plain digits from 1e-5 up to 1e16, an exponent outside; built in place and appended once.
  char buf[48];
  char* p = buf;
  if (d.point > -5 && d.point <= 16) {
    if (d.negative) *p++ = '-';
    if (d.point <= 0) {
      *p++ = '0';
      *p++ = '.';
      for (int i = 0; i < -d.point; ++i) *p++ = '0';
      for (int i = 0; i < d.count; ++i) *p++ = d.digits[i];
    } else if (d.point >= d.count) {
      for (int i = 0; i < d.count; ++i) *p++ = d.digits[i];
      for (int i = d.count; i < d.point; ++i) *p++ = '0';
      *p++ = '.';
      *p++ = '0';
    } else {
      for (int i = 0; i < d.point; ++i) *p++ = d.digits[i];
      *p++ = '.';
      for (int i = d.point; i < d.count; ++i) *p++ = d.digits[i];
    }
    out.append(buf, p);
    return;
  }
  if (d.negative) *p++ = '-';
  *p++ = d.digits[0];
  if (d.count > 1) {
    *p++ = '.';
    for (int i = 1; i < d.count; ++i) *p++ = d.digits[i];
  }
  *p++ = 'e';
  auto [end, ec] = std::to_chars(p, buf + sizeof buf, d.point - 1);
  (void)ec;
  out.append(buf, end);
}

std::string float_json(double value) {
  std::string out;
  append_float_json(out, value);
  return out;
}

std::string float_display(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  append_plain(out, decompose(value), false);
  return out;
}

std::string float_found(double value) {
  if (!std::isfinite(value)) return float_display(value);
  std::string out;
  append_plain(out, decompose(value), true);
  return out;
}

}  // namespace qv::json

/*
 * Converts klines, whose prices and volumes arrive as text, into candles of doubles, and gives the
 * venue's code for an interval. classify decides which spellings are accepted, from_chars then
 * computes the value, and parse_value joins the two and words the refusals. The first field that
 * fails ends the conversion with an error, so a partly filled candle is not returned.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "quarvelline/engine/quant/data/live/kline_records.h"

namespace qv::engine::quant::data::live {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds only the first argument, so the second must already be in lower case: "NaN" matches "nan",
// but not the other way round.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Decimal syntax: optional sign, digits with an optional fraction (at least one digit in
// all), an optional exponent with at least one digit. The words inf, infinity and nan are
// recognised so that they can be refused as not finite.
enum class Syntax : std::uint8_t { number, word, invalid };

// Accepts "-1.5e3", ".5" and "5."; refuses "." for lack of digits, "1e" for its empty exponent and
// "1.5x" for the rest left over.
Syntax classify(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Words are compared after the sign, so "-inf" is reported as not finite rather than as a bad
  // literal.
  const std::string_view rest = text.substr(i);
  if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity") ||
      equals_ignoring_case(rest, "nan")) {
    return Syntax::word;
  }
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return Syntax::invalid;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return Syntax::invalid;
  }
  return i == text.size() ? Syntax::number : Syntax::invalid;
}

Result<double, AdapterError> parse_value(std::string_view name, const std::string& text) {
  auto refuse = [&](std::string_view reason) {
    return std::unexpected(AdapterError::read(fmt::format("kline {} {} is not a number: {}", name, text, reason)));
  };
  if (text.empty()) return refuse("cannot parse float from empty string");
  switch (classify(text)) {
    case Syntax::invalid: return refuse("invalid float literal");
    case Syntax::word: return refuse("not a finite value");
    case Syntax::number: break;
  }
  std::string_view digits = text;
  // from_chars takes a leading minus but no plus, which classify allows.
  if (digits.front() == '+') digits.remove_prefix(1);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero as a correctly rounded parse would; overflow is not finite.
    const std::size_t e = digits.find_first_of("eE");
    // An out-of-range result does not say which end was passed, so the exponent's sign decides:
    // "1e-400" becomes 0, "-1e-400" becomes -0.0 and "1e400" is refused.
    const bool tiny = e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
    if (tiny) return digits.front() == '-' ? -0.0 : 0.0;
    return refuse("not a finite value");
  }
  // Both checks are needed, because from_chars reports success even when it stops before the end
  // of the text.
  if (ec != std::errc() || end != digits.data() + digits.size()) return refuse("invalid float literal");
  if (!std::isfinite(value)) return refuse("not a finite value");
  return value;
}

Result<sdk::quant::Instant, AdapterError> to_instant(std::int64_t ms) {
  // The candle's time type counts nanoseconds in 64 bits (years 1678 to 2261).
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  // Checked before the conversion, whose multiplication by 1000000 would overflow. The last
  // accepted value is 9223372036854 ms, and the same bound applies below zero.
  if (ms > kLimit || ms < -kLimit) {
    return std::unexpected(AdapterError::read(fmt::format("kline timestamp {} is not a time", ms)));
  }
  return sdk::quant::Instant(std::chrono::milliseconds(ms));
}

}  // namespace

std::string_view venue_interval_code(sdk::quant::Interval interval) {
  // The capital letter matters, since the venue reads "1m" as one minute.
  return interval == sdk::quant::Interval::OneMonth ? std::string_view("1M") : interval.as_str();
}

// Checks run in order: open time, prices and volume, close time, then the other volumes. With
// several bad fields, the error tells of the first in that order.
Result<sdk::quant::OHLC, AdapterError> kline_to_ohlc(Kline kline) {
  sdk::quant::OHLC candle;
  auto open_time = to_instant(kline.open_time);
  if (!open_time) return std::unexpected(open_time.error());
  candle.open_time = *open_time;
  // Pairs a source text with its target; the pointers refer to the parameter and the local candle,
  // so a table must not outlive this call.
  struct Field {
    std::string_view name;
    const std::string* text;
    double* target;
  };
  const Field prices[] = {
      {"open", &kline.open, &candle.open},       {"high", &kline.high, &candle.high},
      {"low", &kline.low, &candle.low},          {"close", &kline.close, &candle.close},
      {"volume", &kline.volume, &candle.volume},
  };
  for (const auto& f : prices) {
    auto v = parse_value(f.name, *f.text);
    if (!v) return std::unexpected(v.error());
    *f.target = *v;
  }
  auto close_time = to_instant(kline.close_time);
  if (!close_time) return std::unexpected(close_time.error());
  candle.close_time = *close_time;
  const Field volumes[] = {
      {"quote asset volume", &kline.quote_asset_volume, &candle.quote_asset_volume},
      {"taker buy base volume", &kline.taker_buy_base_volume, &candle.taker_buy_base_asset_volume},
      {"taker buy quote volume", &kline.taker_buy_quote_volume, &candle.taker_buy_quote_asset_volume},
  };
  for (const auto& f : volumes) {
    auto v = parse_value(f.name, *f.text);
    if (!v) return std::unexpected(v.error());
    *f.target = *v;
  }
  candle.number_of_trades = kline.number_of_trades;
  return candle;
}

}  // namespace qv::engine::quant::data::live

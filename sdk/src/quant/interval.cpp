// Interval tables: texts, lengths and each interval's bucketing rule.
#include "quarvelline/sdk/quant/interval.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "quarvelline/sdk/quant/bucketing.h"

namespace qv::sdk::quant {
namespace {

// 24 * 3600 * 1000 milliseconds; can_fold_into tests against it whether a width divides a day.
constexpr std::int64_t kDayMs = 86'400'000;

// Indexed by ordinal, like the tables below, so all must keep the order of Interval::Value.
// from_canonical also casts a position here straight to a Value.
constexpr std::array<std::string_view, Interval::kCount> kTexts = {
    "1s", "1m", "3m", "5m", "15m", "30m", "1h", "2h", "4h", "6h", "8h", "12h", "1d", "3d", "1w", "1mo"};

// Nominal lengths: a month counts as 30 days, 30 * 86400 = 2592000, whatever the calendar says.
constexpr std::array<std::uint32_t, Interval::kCount> kSeconds = {
    1, 60, 180, 300, 900, 1800, 3600, 7200, 14400, 21600, 28800, 43200, 86400, 259200, 604800, 2592000};

// The month, 2592000000, is above the signed 32-bit maximum of 2147483647 but fits an unsigned
// one, so these must stay unsigned.
constexpr std::array<std::uint32_t, Interval::kCount> kMillis = {
    1000,     60000,    180000,   300000,    900000,    1800000,   3600000,   7200000,
    14400000, 21600000, 28800000, 43200000,  86400000,  259200000, 604800000, 2592000000U};

// Bucketing kind per ordinal: 0 fixed, 1 weekly, 2 monthly.
constexpr std::array<std::uint8_t, Interval::kCount> kBucketKind = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                    0, 0, 0, 0, 0, 0, 1, 2};

// Fixed bucket width per ordinal; 0 where the kind is not fixed.
constexpr std::array<std::uint32_t, Interval::kCount> kBucketWidth = {
    1000,     60000,    180000,   300000,   900000,   1800000,   3600000, 7200000,
    14400000, 21600000, 28800000, 43200000, 86400000, 259200000, 0,       0};

}  // namespace

std::optional<Interval> Interval::from_canonical(std::string_view text) {
  for (std::size_t i = 0; i < kCount; ++i) {
    if (kTexts[i] == text) return Interval(static_cast<Value>(i));
  }
  return std::nullopt;
}

// Tries the canonical texts first, then the aliases. Case matters: "1m" is a minute and "1M" a
// month, so the text must not be lowercased beforehand.
std::optional<Interval> Interval::parse(std::string_view text) {
  static constexpr std::pair<std::string_view, Interval::Value> kAliases[] = {
      {"1sec", OneSecond}, {"1min", OneMinute}, {"1hr", OneHour},      {"1day", OneDay},
      {"1week", OneWeek},  {"1M", OneMonth},    {"1month", OneMonth},
  };
  if (auto canonical = from_canonical(text)) return canonical;
  for (const auto& [alias, value] : kAliases) {
    if (alias == text) return Interval(value);
  }
  return std::nullopt;
}

std::string_view Interval::as_str() const { return kTexts[ordinal()]; }
std::uint32_t Interval::seconds() const { return kSeconds[ordinal()]; }
std::uint32_t Interval::millis() const { return kMillis[ordinal()]; }

// Weekly and monthly are picked out before the width is read, because their entry in the width
// table is 0.
Bucketing Interval::bucketing() const {
  switch (kBucketKind[ordinal()]) {
    case 1:
      return Bucketing::weekly();
    case 2:
      return Bucketing::monthly();
    default:
      return Bucketing::fixed(kBucketWidth[ordinal()]);
  }
}

// Tells whether whole candles of this interval fill up each candle of the target without crossing
// its edges. An interval folds into itself.
bool Interval::can_fold_into(Interval target) const {
  const Bucketing source_rule = bucketing();
  const Bucketing target_rule = target.bucketing();
  const bool source_fixed = source_rule.kind() == Bucketing::Kind::Fixed;
  switch (target_rule.kind()) {
    case Bucketing::Kind::Fixed:
      // The target must be a whole multiple: 1m into 5m leaves 300000 % 60000 = 0, while 3m into
      // 5m leaves 120000 and is refused. A source that is not fixed stops at the first test,
      // before its width is used.
      return source_fixed && target_rule.width_ms() >= source_rule.width_ms() &&
             target_rule.width_ms() % source_rule.width_ms() == 0;
    case Bucketing::Kind::Weekly:
    case Bucketing::Kind::Monthly:
      // Weeks fold only into weeks and months only into months, as a week can lie across the end
      // of a month.
      if (!source_fixed) return source_rule.kind() == target_rule.kind();
      // Weeks and months start at a day boundary, so the source has to divide a day. 12h does; 3d
      // leaves 86400000 and is refused.
      return kDayMs % source_rule.width_ms() == 0;
  }
  return false;
}

}  // namespace qv::sdk::quant

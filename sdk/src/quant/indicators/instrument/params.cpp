// The parameter records of the indicator kinds: reading them from a JSON value, their
// defaults, their limits, and the initial state each kind starts from.
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "quant/indicators/instrument/room.h"
#include "quant/indicators/value_reading.h"
#include "quarvelline/base/json/float_text.h"
#include "quarvelline/quant/indicators/instrument.h"

namespace qv::quant::indicators {
namespace {

enum class FieldType : std::uint8_t { period, optional_multiplier, multiplier };

struct FieldRule {
  std::string_view key;
  FieldType type;
  bool required;
};

struct RecordSpec {
  std::string_view name;
  std::string_view expected_keys;  // how "unknown field" lists the record's keys
  std::span<const FieldRule> fields;
};

// One field as read: whether it was given, and its value.
struct FieldValue {
  bool given = false;
  std::uint64_t count = 0;
  std::optional<double> real;
};
using Fields = std::array<FieldValue, 3>;

constexpr FieldRule required_period[] = {{"period", FieldType::period, true}};
constexpr FieldRule defaulted_period[] = {{"period", FieldType::period, false}};
constexpr FieldRule ema_fields[] = {{"period", FieldType::period, true},
                                    {"multiplier", FieldType::optional_multiplier, false}};
constexpr FieldRule bollinger_fields[] = {{"period", FieldType::period, false},
                                          {"multiplier", FieldType::multiplier, false}};
constexpr FieldRule macd_fields[] = {{"fast_period", FieldType::period, false},
                                     {"slow_period", FieldType::period, false},
                                     {"signal_period", FieldType::period, false}};

RecordSpec record_of(IndicatorKind kind) {
  switch (kind) {
    case IndicatorKind::sma: return {"SmaParameters", "`period`", required_period};
    case IndicatorKind::ema: return {"EmaParameters", "`period` or `multiplier`", ema_fields};
    case IndicatorKind::bollinger:
      return {"BollingerParameters", "`period` or `multiplier`", bollinger_fields};
    case IndicatorKind::rsi: return {"RsiParameters", "`period`", defaulted_period};
    case IndicatorKind::roc: return {"RocParameters", "`period`", defaulted_period};
    case IndicatorKind::macd:
      return {"MacdParameters", "one of `fast_period`, `slow_period`, `signal_period`", macd_fields};
    case IndicatorKind::donchian: return {"DonchianParameters", "`period`", defaulted_period};
    case IndicatorKind::atr: break;
  }
  return {"AtrParameters", "`period`", defaulted_period};
}

Status<> read_field(const FieldRule& rule, const json::Value& value, FieldValue& out) {
  switch (rule.type) {
    case FieldType::period: {
      auto count = detail::read_count(value);
      if (!count) return std::unexpected(count.error());
      out.count = *count;
      out.given = true;
      return {};
    }
    case FieldType::optional_multiplier:
      if (value.is_null()) return {};  // null counts as absent
      [[fallthrough]];
    case FieldType::multiplier: {
      auto number = detail::read_number(value);
      if (!number) return std::unexpected(number.error());
      out.real = *number;
      out.given = true;
      return {};
    }
  }
  return {};
}

Result<Fields> read_record(const RecordSpec& record, const json::Value& params) {
  Fields fields{};
  const std::size_t count = record.fields.size();
  if (params.is_object()) {
    std::array<bool, 3> present{};
    for (const json::Member& member : params.as_object()) {
      std::size_t index = count;
      for (std::size_t i = 0; i < count; ++i) {
        if (record.fields[i].key == member.name) index = i;
      }
      if (index == count) {
        return fail("unknown field `{}`, expected {}", member.name, record.expected_keys);
      }
      present[index] = true;
      if (auto read = read_field(record.fields[index], member.value, fields[index]); !read) {
        return std::unexpected(read.error());
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (record.fields[i].required && !present[i]) {
        return std::unexpected(detail::missing_field(record.fields[i].key));
      }
    }
    return fields;
  }
  if (params.is_array()) {
    const json::Array& elements = params.as_array();
    for (std::size_t i = 0; i < count; ++i) {
      if (i >= elements.size()) {
        if (record.fields[i].required) {
          return std::unexpected(detail::invalid_length(
              i, fmt::format("struct {} with {} element{}", record.name, count, count == 1 ? "" : "s")));
        }
        continue;
      }
      if (auto read = read_field(record.fields[i], elements[i], fields[i]); !read) {
        return std::unexpected(read.error());
      }
    }
    if (elements.size() > count) {
      return std::unexpected(detail::invalid_length(elements.size(), "fewer elements in array"));
    }
    return fields;
  }
  return std::unexpected(detail::invalid_type(params, fmt::format("struct {}", record.name)));
}

std::uint64_t period_or(const FieldValue& field, std::uint64_t fallback) {
  return field.given ? field.count : fallback;
}

// The limits every period has; `nullopt` when it passes.
std::optional<Error> check_period(std::uint64_t period) {
  if (period == 0) return Error("period must be at least 1");
  if (period > max_period) return Error(fmt::format("period must be at most {}", max_period));
  return std::nullopt;
}

double derived_factor(std::uint64_t period) { return 2.0 / (static_cast<double>(period) + 1.0); }

Seeded new_seeded(std::uint64_t period) {
  return Seeded{period, derived_factor(period), 0, 0.0, std::numeric_limits<double>::quiet_NaN()};
}

Window reserved_window(std::uint64_t length) {
  Window window;
  window.reserve(window_room(length, 0));
  return window;
}

}  // namespace

Result<Instrument> Instrument::from_params(IndicatorKind kind, const json::Value& params) {
  auto read = read_record(record_of(kind), params);
  if (!read) return std::unexpected(read.error());
  const Fields& f = *read;

  switch (kind) {
    case IndicatorKind::sma: {
      const std::uint64_t period = f[0].count;
      if (auto bad = check_period(period)) return fail(*bad);
      return Instrument(SMA{period, 0.0, reserved_window(period)});
    }
    case IndicatorKind::ema: {
      const std::uint64_t period = f[0].count;
      if (auto bad = check_period(period)) return fail(*bad);
      double multiplier = derived_factor(period);
      if (f[1].real) {
        multiplier = *f[1].real;
        if (!(multiplier > 0.0 && multiplier <= 1.0)) {
          return fail("multiplier must be in (0, 1], not {}", json::float_display(multiplier));
        }
      }
      return Instrument(EMA{period, multiplier, std::nullopt});
    }
    case IndicatorKind::bollinger: {
      const std::uint64_t period = period_or(f[0], 20);
      if (auto bad = check_period(period)) return fail(*bad);
      const double multiplier = f[1].real.value_or(2.0);
      if (!(multiplier > 0.0) || std::isinf(multiplier)) {
        return fail("multiplier must be a positive number of standard deviations, not {}",
                    json::float_display(multiplier));
      }
      return Instrument(BollingerBands{period, multiplier, 0.0, 0.0, reserved_window(period)});
    }
    case IndicatorKind::rsi: {
      const std::uint64_t period = period_or(f[0], 14);
      if (auto bad = check_period(period)) return fail(*bad);
      return Instrument(RSI{period, std::nullopt, 0, 0.0, 0.0});
    }
    case IndicatorKind::roc: {
      const std::uint64_t period = period_or(f[0], 10);
      if (auto bad = check_period(period)) return fail(*bad);
      return Instrument(ROC{period, reserved_window(period + 1)});
    }
    case IndicatorKind::macd: {
      const std::uint64_t fast = period_or(f[0], 12);
      const std::uint64_t slow = period_or(f[1], 26);
      const std::uint64_t signal = period_or(f[2], 9);
      if (fast == 0 || slow == 0) return fail("period must be at least 1");
      if (fast >= slow) {
        return fail("the fast period ({}) must be shorter than the slow one ({})", fast, slow);
      }
      if (auto bad = check_period(signal)) return fail(*bad);
      if (auto bad = check_period(slow)) return fail(*bad);
      return Instrument(MACD{fast, slow, signal, new_seeded(fast), new_seeded(slow), new_seeded(signal), 0});
    }
    case IndicatorKind::donchian: {
      const std::uint64_t period = period_or(f[0], 20);
      if (auto bad = check_period(period)) return fail(*bad);
      return Instrument(Donchian(period));
    }
    case IndicatorKind::atr: break;
  }
  const std::uint64_t period = period_or(f[0], 14);
  if (auto bad = check_period(period)) return fail(*bad);
  return Instrument(ATR{period, std::nullopt, 0, 0.0});
}

}  // namespace qv::quant::indicators

// The parameter records of the indicator kinds: reading them from a JSON value, their
// defaults, their limits, and the initial state each kind starts from.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "quant/indicators/instrument/room.h"
#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/record.h"
#include "quarvelline/base/json/float_text.h"
#include "quarvelline/sdk/quant/indicators/instrument.h"

namespace qv::sdk::quant::indicators {
namespace {

// The limits every period has.
Status<> check_period(const std::uint64_t& period) {
  // Zero is refused because the updates divide by the period, as in the mean of the Bollinger
  // bands.
  if (period == 0) return fail("period must be at least 1");
  if (period > max_period) return fail("period must be at most {}", max_period);
  return {};
}

// A multiplier of its own replaces the one derived from the period.
Status<> check_ema_multiplier(const std::optional<double>& multiplier) {
  // The range test is written as a negated "inside" so that NaN, for which both comparisons are
  // false, is refused too. A multiplier of 1 is allowed and makes the average equal the latest
  // close.
  if (multiplier && !(*multiplier > 0.0 && *multiplier <= 1.0)) {
    return fail("multiplier must be in (0, 1], not {}", json::float_display(*multiplier));
  }
  return {};
}

Status<> check_deviations(const double& multiplier) {
  // NaN fails the first test, but infinity passes it and needs a test of its own.
  if (!(multiplier > 0.0) || std::isinf(multiplier)) {
    return fail("multiplier must be a positive number of standard deviations, not {}",
                json::float_display(multiplier));
  }
  return {};
}

// Each kind's parameters: an object (unknown keys refused) or an array of the values in key
// order; the defaults fill what is left out.
struct SmaParameters {
  // Zero is not a usable default: check_period refuses it. The period is read with json::field
  // here and for EMA, while the other kinds use json::defaulted_field.
  std::uint64_t period = 0;
};
struct EmaParameters {
  std::uint64_t period = 0;
  std::optional<double> multiplier;  // null: derived from the period
};
struct BollingerParameters {
  std::uint64_t period = 20;
  double multiplier = 2.0;
};
struct RsiParameters {
  std::uint64_t period = 14;
};
struct RocParameters {
  std::uint64_t period = 10;
};
struct MacdParameters {
  std::uint64_t fast_period = 12;
  std::uint64_t slow_period = 26;
  std::uint64_t signal_period = 9;
};
struct DonchianParameters {
  std::uint64_t period = 20;
};
struct AtrParameters {
  std::uint64_t period = 14;
};

auto json_description(json::type_t<SmaParameters>) {
  return json::record<SmaParameters>(
             "SmaParameters", json::field("period", &SmaParameters::period).with(json::usize).checked(check_period))
      .refusing_unknown();
}
auto json_description(json::type_t<EmaParameters>) {
  return json::record<EmaParameters>(
             "EmaParameters", json::field("period", &EmaParameters::period).with(json::usize).checked(check_period),
             json::defaulted_field("multiplier", &EmaParameters::multiplier).checked(check_ema_multiplier))
      .refusing_unknown();
}
auto json_description(json::type_t<BollingerParameters>) {
  return json::record<BollingerParameters>(
             "BollingerParameters",
             json::defaulted_field("period", &BollingerParameters::period).with(json::usize).checked(check_period),
             json::defaulted_field("multiplier", &BollingerParameters::multiplier).checked(check_deviations))
      .refusing_unknown();
}
// The kinds whose only parameter is a period.
template <class P>
auto period_record(std::string_view name) {
  return json::record<P>(name, json::defaulted_field("period", &P::period).with(json::usize).checked(check_period))
      .refusing_unknown();
}
auto json_description(json::type_t<RsiParameters>) { return period_record<RsiParameters>("RsiParameters"); }
auto json_description(json::type_t<RocParameters>) { return period_record<RocParameters>("RocParameters"); }
auto json_description(json::type_t<DonchianParameters>) {
  return period_record<DonchianParameters>("DonchianParameters");
}
auto json_description(json::type_t<AtrParameters>) { return period_record<AtrParameters>("AtrParameters"); }

// The fast and slow periods are checked together, before the signal period and the caps.
Status<> check_macd(const MacdParameters& p) {
  if (p.fast_period == 0 || p.slow_period == 0) return fail("period must be at least 1");
  // Equal periods are refused as well as reversed ones: 12 and 12 fails just as 26 and 12 does.
  if (p.fast_period >= p.slow_period) {
    return fail("the fast period ({}) must be shorter than the slow one ({})", p.fast_period, p.slow_period);
  }
  if (auto bad = check_period(p.signal_period); !bad) return bad;
  // Only the slow period is held to the cap, because the fast one is already known to be shorter.
  return check_period(p.slow_period);
}
auto json_description(json::type_t<MacdParameters>) {
  // The three fields carry no check_period of their own. The check on the whole record does that
  // work, which keeps the order of the error messages in check_macd.
  return json::record<MacdParameters>("MacdParameters",
                                      json::defaulted_field("fast_period", &MacdParameters::fast_period).with(json::usize),
                                      json::defaulted_field("slow_period", &MacdParameters::slow_period).with(json::usize),
                                      json::defaulted_field("signal_period", &MacdParameters::signal_period)
                                          .with(json::usize))
      .refusing_unknown()
      .checked(check_macd);
}

// Period 9 gives 2 / 10 = 0.2 and period 1 gives 1, so any valid period yields a factor in (0, 1],
// the range asked of a given multiplier. The period is converted before the 1 is added, so the
// addition is done in floating point.
double derived_factor(std::uint64_t period) { return 2.0 / (static_cast<double>(period) + 1.0); }

Seeded new_seeded(std::uint64_t period) {
  // The count and the sum start at zero and the value at NaN, because there is no average until
  // Seeded::feed has taken `period` values. With period 3 the third value sets it to sum / 3, and
  // the factor is used from the fourth on.
  return Seeded{period, derived_factor(period), 0, 0.0, std::numeric_limits<double>::quiet_NaN()};
}

Window reserved_window(std::uint64_t length) {
  Window window;
  // Nothing is held yet, so a length of 20 reserves 21 places: a new value is appended before the
  // oldest one is dropped.
  window.reserve(window_room(length, 0));
  return window;
}

}  // namespace

Result<Instrument> Instrument::from_params(IndicatorKind kind, const json::Value& params) {
  // Each case reads its own record and passes a read error on before any state is built, so the
  // states below start from periods that passed their checks.
  switch (kind) {
    case IndicatorKind::sma: {
      auto p = json::from_value<SmaParameters>(params);
      if (!p) return std::unexpected(p.error());
      return Instrument(SMA{p->period, 0.0, reserved_window(p->period)});
    }
    case IndicatorKind::ema: {
      auto p = json::from_value<EmaParameters>(params);
      if (!p) return std::unexpected(p.error());
      // The previous average starts empty, which makes the first close become the average as it
      // stands.
      return Instrument(EMA{p->period, p->multiplier.value_or(derived_factor(p->period)), std::nullopt});
    }
    case IndicatorKind::bollinger: {
      auto p = json::from_value<BollingerParameters>(params);
      if (!p) return std::unexpected(p.error());
      return Instrument(BollingerBands{p->period, p->multiplier, 0.0, 0.0, reserved_window(p->period)});
    }
    case IndicatorKind::rsi: {
      auto p = json::from_value<RsiParameters>(params);
      if (!p) return std::unexpected(p.error());
      // RSI works on changes between closes, so the previous close starts empty and the first
      // candle only fills it. With period 14 the first value comes on candle 15.
      return Instrument(RSI{p->period, std::nullopt, 0, 0.0, 0.0});
    }
    case IndicatorKind::roc: {
      auto p = json::from_value<RocParameters>(params);
      if (!p) return std::unexpected(p.error());
      // The change is measured against the close `period` candles back, so the window holds one
      // more than the period: 11 closes for period 10.
      return Instrument(ROC{p->period, reserved_window(p->period + 1)});
    }
    case IndicatorKind::macd: {
      auto p = json::from_value<MacdParameters>(params);
      if (!p) return std::unexpected(p.error());
      // The last 0 counts candles and delays the fast average, so that both averages are complete
      // on the same candle. With 12 and 26 the fast one starts after 14 candles and both finish on
      // candle 26; the signal period of 9 then gives the first output on candle 34.
      return Instrument(MACD{p->fast_period, p->slow_period, p->signal_period, new_seeded(p->fast_period),
                             new_seeded(p->slow_period), new_seeded(p->signal_period), 0});
    }
    case IndicatorKind::donchian: {
      auto p = json::from_value<DonchianParameters>(params);
      if (!p) return std::unexpected(p.error());
      // The Donchian constructor reserves its own room for the highs and lows.
      return Instrument(Donchian(p->period));
    }
    // ATR is handled after the switch, so that the function ends in a return.
    case IndicatorKind::atr: break;
  }
  auto p = json::from_value<AtrParameters>(params);
  if (!p) return std::unexpected(p.error());
  return Instrument(ATR{p->period, std::nullopt, 0, 0.0});
}

}  // namespace qv::sdk::quant::indicators

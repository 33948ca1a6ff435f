/*
 * Checks a broker account's settings and reports the first rule they break as a readable text. The
 * margin check hands back an optional string, empty when the settings pass, while the two
 * simulator checks return a Status. The margin rules run in an order that later ones lean on: the
 * ladder is known to be finite, above 1 and ascending before its last level is used as the
 * highest. Nothing here changes the settings.
 */
#include "quarvelline/engine/core/broker/broker_config.h"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "quarvelline/base/json/float_text.h"

namespace qv::engine::core::broker {

namespace {

using json::float_display;

// Infinity passes a plain comparison with 1, so finiteness is asked as well; NaN fails both.
bool finite_above_one(double x) { return std::isfinite(x) && x > 1.0; }
bool finite_not_negative(double x) { return std::isfinite(x) && x >= 0.0; }

}  // namespace

std::optional<std::string> validate_margin_config(const MarginConfig& config) {
  const auto& levels = config.leverage_levels;
  if (levels.empty()) return "margin.leverage_levels is empty; a margin account has to offer at least one level above 1";
  if (levels.size() > kMaxLeverageLevels) {
    return fmt::format("margin.leverage_levels lists {} levels; at most {} can be offered", levels.size(),
                       kMaxLeverageLevels);
  }
  for (double level : levels) {
    if (!finite_above_one(level)) {
      return fmt::format("margin.leverage_levels holds {}, which is not a finite leverage above 1",
                         float_display(level));
    }
  }
  // Equal neighbours are refused too: {2, 3, 3} stops at the last 3. The ascending order is what
  // makes levels.back() the highest leverage further down.
  for (std::size_t i = 1; i < levels.size(); ++i) {
    if (!(levels[i] > levels[i - 1])) {
      return fmt::format("margin.leverage_levels must be strictly ascending; {} follows {}", float_display(levels[i]),
                         float_display(levels[i - 1]));
    }
  }
  const std::pair<std::string_view, double> bars[] = {
      {"margin.margin_call_level", config.margin_call_level},
      {"margin.normal_level", config.normal_level},
      {"margin.liquidation_level", config.liquidation_level},
  };
  for (const auto& [name, level] : bars) {
    if (!finite_above_one(level)) {
      return fmt::format("{} is {}, which is not a finite margin level above 1", name, float_display(level));
    }
  }
  // With the next check this puts liquidation below margin call and margin call below normal, for
  // example 1.1, 1.3 and 1.5. Equal bars are refused.
  if (!(config.liquidation_level < config.margin_call_level)) {
    return fmt::format("margin.liquidation_level ({}) must be strictly below margin.margin_call_level ({})",
                       float_display(config.liquidation_level), float_display(config.margin_call_level));
  }
  if (!(config.margin_call_level < config.normal_level)) {
    return fmt::format("margin.margin_call_level ({}) must be strictly below margin.normal_level ({})",
                       float_display(config.margin_call_level), float_display(config.normal_level));
  }
  // An order at the top of the ladder borrows all but 1/L of its value: the account opens at
  // margin level L / (L - 1), which has to clear the margin-call bar.
  const double highest = levels.back();
  // L / (L - 1) falls as L grows, so the highest level is the strictest case and the lower ones
  // need no check. With a margin call level of 1.3, a top of 3 opens at 1.5 and passes, while 5
  // opens at 1.25 and is refused. The divisor is above zero because the levels were found above 1.
  const double opening_level = highest / (highest - 1.0);
  if (!(opening_level > config.margin_call_level)) {
    return fmt::format(
        "an order at the highest offered leverage ({}x) opens the account at a margin level of {:.4f}, which is "
        "already at or below the margin call level ({}); lower the ladder or the bars",
        float_display(highest), opening_level, float_display(config.margin_call_level));
  }
  if (!finite_not_negative(config.hourly_interest_rate)) {
    return fmt::format("margin.hourly_interest_rate is {}, which is not a finite rate of zero or more",
                       float_display(config.hourly_interest_rate));
  }
  for (const auto& [asset, rate] : config.interest_rates) {
    if (!finite_not_negative(rate)) {
      return fmt::format("margin.interest_rates[{}] is {}, which is not a finite rate of zero or more",
                         asset.to_string(), float_display(rate));
    }
  }
  if (!finite_not_negative(config.liquidation_fee)) {
    return fmt::format("margin.liquidation_fee is {}, which is not a finite fee of zero or more",
                       float_display(config.liquidation_fee));
  }
  return std::nullopt;
}

// Looks only for the asset's entry, not at its amount, so a holding of zero counts as included.
Status<> SimulatorConfig::check_initial_holdings() const {
  if (initial_holdings.contains(primary_quote_asset)) return {};
  std::string held;
  for (const auto& [asset, amount] : initial_holdings) {
    if (!held.empty()) held += ", ";
    held += asset.to_string();
  }
  if (held.empty()) held = "nothing";
  return fail("Initial holdings do not include the primary quote asset {}. They hold: {}.",
              primary_quote_asset.to_string(), held);
}

Status<> SimulatorConfig::check_values() const {
  // Both fee rates share this rule. The bounds are open and a negative rate is allowed: -0.0002
  // passes, 1.0 does not.
  const auto fee_rule = [](std::string_view name, double rate) -> Status<> {
    if (std::isfinite(rate) && rate > -1.0 && rate < 1.0) return {};
    return fail("{} is {}, which is not a finite fee rate above -1 and below 1", name, float_display(rate));
  };
  if (auto s = fee_rule("taker_fee", taker_fee); !s) return s;
  if (auto s = fee_rule("maker_fee", maker_fee); !s) return s;
  for (const auto& [asset, amount] : initial_holdings) {
    if (!std::isfinite(amount)) {
      return fail("initial_holdings[{}] is {}, which is not a finite amount", asset.to_string(),
                  float_display(amount));
    }
  }
  return {};
}

}  // namespace qv::engine::core::broker

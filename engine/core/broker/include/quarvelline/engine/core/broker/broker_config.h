#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/sdk/market/ids.h"

namespace qv::engine::core::broker {

using sdk::market::AssetId;

// The margin rules of a simulated account: the leverage ladder it offers, the margin levels
// (assets over liabilities) of a margin call, its clearing and a liquidation, interest rates
// and the liquidation fee. Missing members read as the defaults below.
struct MarginConfig {
  std::vector<double> leverage_levels;
  double margin_call_level = 1.3;
  double normal_level = 1.5;
  double liquidation_level = 1.1;
  double hourly_interest_rate = 0.00001;
  std::map<AssetId, double> interest_rates;  // per borrowed asset, in place of the hourly rate
  double liquidation_fee = 0.02;

  friend bool operator==(const MarginConfig&, const MarginConfig&) = default;
};

// The most leverage levels a margin account may offer.
inline constexpr std::size_t kMaxLeverageLevels = 8;

// Checks ranges and ordering of margin rules; the first fault's text, or none when they hold.
std::optional<std::string> validate_margin_config(const MarginConfig& config);

// The settings of one simulated account.
struct SimulatorConfig {
  std::map<AssetId, double> initial_holdings;
  AssetId primary_quote_asset;
  double taker_fee = 0.0;
  double maker_fee = 0.0;
  std::optional<MarginConfig> margin;  // none: a spot account without borrowing

  // "Initial holdings do not include the primary quote asset {}. They hold: {}."
  Status<> check_initial_holdings() const;
  // Fee rates finite, above -1 and below 1 (a negative maker fee is a rebate), initial amounts
  // finite. The stored form keeps any value readable; a run refuses these.
  Status<> check_values() const;

  friend bool operator==(const SimulatorConfig&, const SimulatorConfig&) = default;
};

// One simulated account serving exactly one algorithm instance.
struct Simulated : SimulatorConfig {
  friend bool operator==(const Simulated&, const Simulated&) = default;
};
// One simulated account per algorithm instance, all built from the same settings.
struct MultiSimulated : SimulatorConfig {
  friend bool operator==(const MultiSimulated&, const MultiSimulated&) = default;
};

// The broker a run builds, with its account settings; tagged "simulated" or "multi_simulated".
class BrokerConfig : public std::variant<Simulated, MultiSimulated> {
 public:
  using variant::variant;
  BrokerConfig() = default;

  static BrokerConfig simulated(SimulatorConfig settings) { return BrokerConfig(Simulated{std::move(settings)}); }
  static BrokerConfig multi_simulated(SimulatorConfig settings) {
    return BrokerConfig(MultiSimulated{std::move(settings)});
  }

  bool is_multi() const { return index() == 1; }
  const SimulatorConfig& settings() const {
    return std::visit([](const auto& alt) -> const SimulatorConfig& { return alt; }, base());
  }
  SimulatorConfig& settings() {
    return std::visit([](auto& alt) -> SimulatorConfig& { return alt; }, base());
  }

  friend bool operator==(const BrokerConfig& a, const BrokerConfig& b) { return a.base() == b.base(); }

 private:
  const variant& base() const { return *this; }
  variant& base() { return *this; }
};

// JSON forms. A runner's settings come from outside: every float is read from a JSON number
// only (null and strings such as "NaN" are refused; a value that is not finite is written
// as null, which reads back as an error). The defaults above fill missing margin members
// (also at the end of the positional form); `margin` missing or null is none.
template <class R>
auto simulator_config_description() {
  namespace json = qv::json;
  return json::record<R>("SimulatorConfig",                                          //
                         json::field("initial_holdings", &R::initial_holdings),
                         json::field("primary_quote_asset", &R::primary_quote_asset),  //
                         json::field("taker_fee", &R::taker_fee),
                         json::field("maker_fee", &R::maker_fee),
                         json::defaulted_field("margin", &R::margin));
}

inline auto json_description(qv::json::type_t<MarginConfig>) {
  namespace json = qv::json;
  return json::record<MarginConfig>("MarginConfig",                                                    //
                                    json::field("leverage_levels", &MarginConfig::leverage_levels),
                                    json::defaulted_field("margin_call_level", &MarginConfig::margin_call_level),
                                    json::defaulted_field("normal_level", &MarginConfig::normal_level),
                                    json::defaulted_field("liquidation_level", &MarginConfig::liquidation_level),
                                    json::defaulted_field("hourly_interest_rate", &MarginConfig::hourly_interest_rate),
                                    json::defaulted_field("interest_rates", &MarginConfig::interest_rates),
                                    json::defaulted_field("liquidation_fee", &MarginConfig::liquidation_fee));
}
inline auto json_description(qv::json::type_t<SimulatorConfig>) { return simulator_config_description<SimulatorConfig>(); }
inline auto json_description(qv::json::type_t<Simulated>) { return simulator_config_description<Simulated>(); }
inline auto json_description(qv::json::type_t<MultiSimulated>) { return simulator_config_description<MultiSimulated>(); }
inline auto json_description(qv::json::type_t<BrokerConfig>) {
  return qv::json::tagged<BrokerConfig>("type", "BrokerConfig", {"simulated", "multi_simulated"});
}

}  // namespace qv::engine::core::broker

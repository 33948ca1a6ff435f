// A small world for simulator tests: a reporting asset Q, assets A and B, tickers A/Q and B/Q,
// one algorithm instance, candles one minute apart.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarvelline/base/clock.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/core/broker/simulator.h"

namespace qv::engine::core::broker::testing {

inline const AssetId kQ = *Uuid::parse("0000000a-0000-4000-8000-000000000001");
inline const AssetId kA = *Uuid::parse("0000000a-0000-4000-8000-000000000002");
inline const AssetId kB = *Uuid::parse("0000000a-0000-4000-8000-000000000003");
inline const TickerId kAQ = *Uuid::parse("0000000b-0000-4000-8000-000000000001");
inline const TickerId kBQ = *Uuid::parse("0000000b-0000-4000-8000-000000000002");
inline const AlgorithmInstanceId kMe = *Uuid::parse("0000000c-0000-4000-8000-000000000001");
inline const AlgorithmInstanceId kOther = *Uuid::parse("0000000c-0000-4000-8000-000000000002");

// The machine clock the accounts of a test stamp their orders' changes with: fixed at
// 2030-01-01, apart from every candle's time.
std::shared_ptr<ManualClock> order_clock();
inline const Instant kOrderTime{std::chrono::milliseconds(1'893'456'000'000)};

// The n-th order id of a test.
OrderId order_id(int n);
Instant minute(int n);
OHLC bar(int n, double open, double high, double low, double close = 0.0);

std::vector<sdk::market::Ticker> world_tickers();
SimulatorConfig spot_config(double quote, double base = 0.0, double taker = 0.001, double maker = 0.0005);
MarginConfig margin_rules(std::vector<double> levels = {2.0, 3.0});

// A simulator over the world's tickers, stepped one minute at a time.
struct SimWorld {
  Simulator sim;
  int clock = 0;
  std::shared_ptr<ManualClock> wall = order_clock();  // stamps the orders' changes
  std::shared_ptr<log::CapturingSink> logs = std::make_shared<log::CapturingSink>();

  explicit SimWorld(const SimulatorConfig& config, std::uint64_t seed = 7);

  // The A/Q candle of the next minute (and B/Q when given); the update's result.
  Simulator::Status step(double open, double high, double low, std::optional<OHLC> b = std::nullopt);
  Simulator::Status step_candles(const CandleMap& candles);
  void act(std::vector<Action> actions) { sim.handle_actions(std::move(actions)); }
  void submit(Order order) { act({Action::submit_order(kMe, std::move(order))}); }

  std::vector<OrderEvent> events() { return sim.take_order_events(); }
  std::vector<AccountEvent> account() { return sim.take_account_events(); }
  const Holding& holding(const AssetId& asset) const { return sim.state().balances.at(asset); }
  const Order& order(const OrderId& id) const { return *sim.find_order(id); }
  bool logged(log::Level level, std::string_view fragment) const { return logs->contains("BROKER", level, fragment); }
};

Order limit(int id, sdk::quant::OrderSide side, double quantity, double price,
            sdk::quant::TimeInForce tif = sdk::quant::TimeInForce::good_till_canceled());
Order market(int id, sdk::quant::OrderSide side, double quantity);
Order with_type(int id, sdk::quant::OrderSide side, double quantity, sdk::quant::OrderType type,
                sdk::quant::TimeInForce tif = sdk::quant::TimeInForce::good_till_canceled());

}  // namespace qv::engine::core::broker::testing

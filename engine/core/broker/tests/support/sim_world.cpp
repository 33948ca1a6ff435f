/*
 * Builds repeatable inputs for the broker tests: numbered order ids, one-minute candles counted
 * from a fixed day, two tickers sharing one quote asset, and spot and margin settings. SimWorld
 * sets up a simulator on these and counts minutes in clock, which picks the minute of the next
 * candle that step() builds.
 */
#include "support/sim_world.h"

#include <fmt/format.h>

namespace qv::engine::core::broker::testing {

using namespace std::chrono_literals;

std::shared_ptr<ManualClock> order_clock() {
  return std::make_shared<ManualClock>(std::chrono::time_point_cast<std::chrono::milliseconds>(kOrderTime));
}

// The number fills the last group, so 7 ends in 000000000007; it must not be negative, as a minus
// sign is no hex digit.
OrderId order_id(int n) { return *Uuid::parse(fmt::format("0000000d-0000-4000-8000-{:012d}", n)); }

// Negative n works too: minute(-1) is 23:59 on the day before.
Instant minute(int n) { return Instant(std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}) + n * 1min; }

OHLC bar(int n, double open, double high, double low, double close) {
  OHLC c;
  c.open_time = minute(n);
  // Ends 1 ms before the next bar opens, so neighbouring bars never share an instant.
  c.close_time = minute(n + 1) - 1ms;
  c.open = open;
  c.high = high;
  c.low = low;
  // A close of 0 stands for "same as open".
  c.close = close == 0.0 ? open : close;
  c.volume = 1.0;
  return c;
}

std::vector<sdk::market::Ticker> world_tickers() {
  std::vector<sdk::market::Ticker> tickers(2);
  tickers[0].id = kAQ;
  tickers[0].base = kA;
  tickers[0].quote = kQ;
  tickers[1].id = kBQ;
  tickers[1].base = kB;
  tickers[1].quote = kQ;
  return tickers;
}

SimulatorConfig spot_config(double quote, double base, double taker, double maker) {
  SimulatorConfig c;
  c.initial_holdings[kQ] = quote;
  // With no base, kA gets no entry at all rather than a zero one.
  if (base != 0.0) c.initial_holdings[kA] = base;
  c.primary_quote_asset = kQ;
  c.taker_fee = taker;
  c.maker_fee = maker;
  return c;
}

MarginConfig margin_rules(std::vector<double> levels) {
  MarginConfig m;
  m.leverage_levels = std::move(levels);
  m.margin_call_level = 1.2;
  m.normal_level = 1.5;
  m.liquidation_level = 1.1;
  m.hourly_interest_rate = 0.0;
  m.liquidation_fee = 0.01;
  return m;
}

SimWorld::SimWorld(const SimulatorConfig& config, std::uint64_t seed) {
  log::install(logs, log::Level::trace);
  auto s = sim.initialize(BrokerConfig::simulated(config), world_tickers(), {kMe}, seed, minute(-1), wall);
  // A constructor has no status to return, so a failed setup throws.
  if (!s) throw std::runtime_error(s.error().message());
}

Simulator::Status SimWorld::step(double open, double high, double low, std::optional<OHLC> b) {
  CandleMap candles;
  candles[kAQ] = bar(clock, open, high, low);
  if (b) candles[kBQ] = *b;
  // Moves on even if the step then fails.
  ++clock;
  return sim.step(candles);
}

Simulator::Status SimWorld::step_candles(const CandleMap& candles) {
  ++clock;
  return sim.step(candles);
}

Order limit(int id, sdk::quant::OrderSide side, double quantity, double price, sdk::quant::TimeInForce tif) {
  return Order::limit(kAQ, side, quantity, price, tif, minute(0), order_id(id));
}

Order market(int id, sdk::quant::OrderSide side, double quantity) {
  return Order::market(kAQ, side, quantity, sdk::quant::TimeInForce::good_till_canceled(), minute(0), order_id(id));
}

Order with_type(int id, sdk::quant::OrderSide side, double quantity, sdk::quant::OrderType type, sdk::quant::TimeInForce tif) {
  return Order::with_type(kAQ, side, quantity, type, tif, minute(0), order_id(id));
}

}  // namespace qv::engine::core::broker::testing

// The simulated broker's own cost per candle and account, as a run drives it every step:
// the step with its candles (`advance`, which hands out the account's state in place), the four
// drains, the views (`live_orders`, `account_view`), and the step's actions.
//
//   single: one ticker, 1,000,000 one-minute candles; every 50 candles the strategy cancels
//           its resting orders, trades at market and rests a stop-loss and a take-profit limit
//           (a one-cancels-other pair for what it holds when long).
//   multi50: 50 tickers, one year of one-minute candles (525,600 steps), rebalanced to equal
//            weights once a day with market orders.
//
// The last line is `single_ns_per_candle=... multi50_ns_per_candle=...`.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <string>
#include <vector>

#include "quarvelline/base/clock.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/core/broker/simulator.h"

namespace {

using namespace std::chrono_literals;
using qv::Instant;
using qv::Uuid;
using qv::engine::core::broker::Action;
using qv::engine::core::broker::AssetId;
using qv::engine::core::broker::BrokerConfig;
using qv::engine::core::broker::CandleMap;
using qv::engine::core::broker::OHLC;
using qv::engine::core::broker::Order;
using qv::engine::core::broker::Simulator;
using qv::engine::core::broker::SimulatorConfig;
using qv::engine::core::broker::TickerId;
using qv::sdk::quant::OrderSide;
using qv::sdk::quant::OrderType;
using qv::sdk::quant::TimeInForce;

Uuid id_of(std::uint64_t kind, std::uint64_t n) {
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(kind >> (8 * i));
  for (std::size_t i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return Uuid(b);
}

const Instant kStart = Instant(std::chrono::sys_days{std::chrono::year{2024} / 1 / 1});
const AssetId kQuote = id_of(1, 0);
const qv::sdk::quant::AlgorithmInstanceId kInstance = id_of(3, 0);

// A deterministic price path per ticker.
struct Walk {
  std::uint64_t state;
  double price = 100.0;
  double next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const double step = (static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5) * 0.004;
    price *= 1.0 + step;
    return price;
  }
};

void fill_candle(OHLC& c, Instant at, double open, double close) {
  c.open_time = at;
  c.close_time = at + 59999ms;
  c.open = open;
  c.close = close;
  c.high = std::max(open, close) * 1.0005;
  c.low = std::min(open, close) * 0.9995;
  c.volume = 1.0;
}

// CPU time of this thread, so that a busy machine stretches the figures less than wall time.
double thread_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The page faults and system time of this thread (fresh memory costs a fault per page).
struct Faults {
  long minor = 0;
  double system_ms = 0;
};
Faults faults_now() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return Faults{u.ru_minflt, static_cast<double>(u.ru_stime.tv_sec) * 1e3 + static_cast<double>(u.ru_stime.tv_usec) / 1e3};
}
Faults last_faults;

template <class F>
double timed_ns(F&& f) {
  const Faults f0 = faults_now();
  const double t0 = thread_ns();
  f();
  const double t = thread_ns() - t0;
  const Faults f1 = faults_now();
  last_faults = Faults{f1.minor - f0.minor, f1.system_ms - f0.system_ms};
  return t;
}

std::size_t sink = 0;

void drain(Simulator& sim) {
  sink += sim.take_round_trips().size();
  sink += sim.take_order_events().size();
  sink += sim.take_account_events().size();
  sink += sim.take_fills().size();
  sink += sim.live_orders(kInstance).size();
  sink += sim.account_view(kInstance).margin_call ? 1u : 0u;
}

double single_ticker(std::uint64_t count) {
  const AssetId base = id_of(1, 1);
  const TickerId ticker = id_of(2, 1);
  std::vector<qv::sdk::market::Ticker> tickers(1);
  tickers[0].id = ticker;
  tickers[0].base = base;
  tickers[0].quote = kQuote;
  SimulatorConfig config;
  config.initial_holdings = {{kQuote, 1'000'000.0}};
  config.primary_quote_asset = kQuote;
  config.taker_fee = 0.001;
  config.maker_fee = 0.0005;
  Simulator sim;
  // The orders' stamps read the machine's clock, as in a run.
  const std::shared_ptr<const qv::Clock> clock(std::shared_ptr<void>(), &qv::SystemClock::instance());
  if (!sim.initialize(BrokerConfig::simulated(config), tickers, {kInstance}, 1, kStart, clock)) return -1;

  Walk walk{7};
  CandleMap candles;
  OHLC& candle = candles[ticker];
  std::uint64_t next_id = 0;
  std::vector<qv::sdk::quant::OrderId> resting;
  bool long_side = false;
  double open = walk.price;
  const double ns = timed_ns([&] {
    for (std::uint64_t i = 0; i < count; ++i) {
      const double close = walk.next();
      fill_candle(candle, kStart + std::chrono::minutes(i), open, close);
      open = close;
      if (!sim.advance(candles)) return;
      drain(sim);
      if (i % 50 == 49) {
        std::vector<Action> actions;
        for (const auto& id : resting) actions.push_back(Action::cancel_order(kInstance, id));
        resting.clear();
        const Instant now = candle.open_time;
        long_side = !long_side;
        if (long_side) {
          constexpr double kBuy = 10;
          actions.push_back(Action::submit_order(
              kInstance, Order::market(ticker, OrderSide::buy, kBuy, TimeInForce::good_till_canceled(), now, id_of(4, ++next_id))));
          // The exits are sized to what will be held: what is held now (the cancels above come
          // first) plus the buy less its fee, paid in the base asset, computed as the account
          // computes it. Sized to the 10 bought they would never find their collateral.
          const double exit = sim.state().balances.at(base).free_collateral + (kBuy - config.taker_fee * kBuy);
          Order stop = Order::stop_loss(ticker, OrderSide::sell, exit, close * 0.97, TimeInForce::good_till_canceled(), now,
                                        id_of(4, ++next_id));
          Order take = Order::limit(ticker, OrderSide::sell, exit, close * 1.03, TimeInForce::good_till_canceled(), now,
                                    id_of(4, ++next_id));
          const Uuid group = id_of(5, next_id);
          stop.oco_group = group;
          take.oco_group = group;
          resting.push_back(stop.id);
          resting.push_back(take.id);
          actions.push_back(Action::submit_order(kInstance, std::move(stop)));
          actions.push_back(Action::submit_order(kInstance, std::move(take)));
        } else {
          // Flat again: sell what is held, rest a buy limit below and a buy stop above. What is
          // held is partly frozen by the exits until their cancels above release it.
          const qv::sdk::quant::Holding& holding = sim.state().balances.at(base);
          const double held = holding.free_collateral + holding.frozen_collateral;
          if (held > 0) {
            actions.push_back(Action::submit_order(
                kInstance, Order::market(ticker, OrderSide::sell, held, TimeInForce::good_till_canceled(), now, id_of(4, ++next_id))));
          }
          Order dip = Order::limit(ticker, OrderSide::buy, 1, close * 0.95, TimeInForce::good_till_canceled(), now,
                                   id_of(4, ++next_id));
          Order breakout = Order::stop_market(ticker, OrderSide::buy, 1, close * 1.05, TimeInForce::good_till_canceled(),
                                              now, id_of(4, ++next_id));
          resting.push_back(dip.id);
          resting.push_back(breakout.id);
          actions.push_back(Action::submit_order(kInstance, std::move(dip)));
          actions.push_back(Action::submit_order(kInstance, std::move(breakout)));
        }
        sim.handle_actions(std::move(actions));
      }
    }
  });
  std::fprintf(stderr, "single: %llu candles, %zu orders placed, %zu fills recorded, %ld page faults and %.1f ms of system time timed\n",
               static_cast<unsigned long long>(count), sim.order_count(), sink, last_faults.minor, last_faults.system_ms);
  // How the strategy's orders ended (not timed), to show that the exits rest and trade.
  std::array<std::size_t, 8> ended{};
  for (std::uint64_t n = 1; n <= next_id; ++n) {
    if (const Order* o = sim.find_order(id_of(4, n))) ++ended[static_cast<std::size_t>(o->status)];
  }
  std::fprintf(stderr, "single: orders filled %zu, triggered %zu, canceled %zu, rejected %zu, still live %zu\n",
               ended[static_cast<std::size_t>(qv::sdk::quant::OrderStatus::filled)],
               ended[static_cast<std::size_t>(qv::sdk::quant::OrderStatus::triggered)],
               ended[static_cast<std::size_t>(qv::sdk::quant::OrderStatus::canceled)],
               ended[static_cast<std::size_t>(qv::sdk::quant::OrderStatus::rejected)],
               ended[static_cast<std::size_t>(qv::sdk::quant::OrderStatus::pending)] +
                   ended[static_cast<std::size_t>(qv::sdk::quant::OrderStatus::open)] +
                   ended[static_cast<std::size_t>(qv::sdk::quant::OrderStatus::partially_filled)]);
  return ns / static_cast<double>(count);
}

double multi50(std::uint64_t steps) {
  constexpr std::size_t kTickers = 50;
  std::vector<qv::sdk::market::Ticker> tickers(kTickers);
  std::vector<Walk> walks;
  for (std::size_t t = 0; t < kTickers; ++t) {
    tickers[t].id = id_of(2, 100 + t);
    tickers[t].base = id_of(1, 100 + t);
    tickers[t].quote = kQuote;
    walks.push_back(Walk{1000 + t, 20.0 + static_cast<double>(t)});
  }
  SimulatorConfig config;
  config.initial_holdings = {{kQuote, 1'000'000.0}};
  config.primary_quote_asset = kQuote;
  config.taker_fee = 0.001;
  config.maker_fee = 0.0005;
  Simulator sim;
  // The orders' stamps read the machine's clock, as in a run.
  const std::shared_ptr<const qv::Clock> clock(std::shared_ptr<void>(), &qv::SystemClock::instance());
  if (!sim.initialize(BrokerConfig::simulated(config), tickers, {kInstance}, 1, kStart, clock)) return -1;

  CandleMap candles;
  std::vector<OHLC*> slots;
  std::vector<double> opens;
  for (std::size_t t = 0; t < kTickers; ++t) {
    slots.push_back(&candles[tickers[t].id]);
    opens.push_back(walks[t].price);
  }
  std::uint64_t next_id = 0;
  const double ns = timed_ns([&] {
    for (std::uint64_t i = 0; i < steps; ++i) {
      const Instant at = kStart + std::chrono::minutes(i);
      for (std::size_t t = 0; t < kTickers; ++t) {
        const double close = walks[t].next();
        fill_candle(*slots[t], at, opens[t], close);
        opens[t] = close;
      }
      if (!sim.advance(candles)) return;
      drain(sim);
      if (i % 1440 == 1439) {
        // Equal weights: every position to a fiftieth of the account's value.
        const double target = sim.state().assets() / static_cast<double>(kTickers) * 0.98;
        std::vector<Action> actions;
        for (std::size_t t = 0; t < kTickers; ++t) {
          const double price = opens[t];
          const double held = sim.state().balances.at(tickers[t].base).free_collateral;
          const double delta = target / price - held;
          if (std::fabs(delta) * price < 10.0) continue;
          const OrderSide side = delta > 0 ? OrderSide::buy : OrderSide::sell;
          actions.push_back(Action::submit_order(
              kInstance, Order::market(tickers[t].id, side, std::fabs(delta), TimeInForce::good_till_canceled(), at,
                                       id_of(4, ++next_id))));
        }
        sim.handle_actions(std::move(actions));
      }
    }
  });
  std::fprintf(stderr, "multi50: %llu steps of %zu candles, %zu orders placed\n", static_cast<unsigned long long>(steps),
               kTickers, sim.order_count());
  return ns / static_cast<double>(steps * kTickers);
}

}  // namespace

int main(int argc, char** argv) {
  qv::log::install(std::vector<std::shared_ptr<spdlog::sinks::sink>>{}, qv::log::Filter{qv::log::Level::warn, {}});
  std::uint64_t single = 1'000'000;
  std::uint64_t multi = 525'600;
  if (argc > 1) single = std::stoull(argv[1]);
  if (argc > 2) multi = std::stoull(argv[2]);
  const double single_ns = single_ticker(single);
  const double multi_ns = multi50(multi);
  std::printf("single_ns_per_candle=%.1f multi50_ns_per_candle=%.1f\n", single_ns, multi_ns);
  return 0;
}

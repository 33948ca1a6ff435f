#include "quarvelline/engine/quant/algorithm/order_source.h"

#include <chrono>
#include <cstdint>
#include <utility>

namespace qv::quant::algorithm {

namespace {
// The process-wide sources live until the process ends: shared without ownership.
std::shared_ptr<const Clock> system_clock() {
  return std::shared_ptr<const Clock>(&SystemClock::instance(), [](const Clock*) {});
}
std::shared_ptr<RandomSource> system_random() {
  if (auto system = SystemRandom::instance()) return std::shared_ptr<RandomSource>(*system, [](RandomSource*) {});
  // A kernel without getrandom: order ids need only differ within the process, which a
  // sequence seeded from the clock gives.
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::make_shared<SeededRandom>(static_cast<std::uint64_t>(ticks));
}
}  // namespace

OrderSource::OrderSource() : clock_(system_clock()), random_(system_random()) {}

OrderSource::OrderSource(std::shared_ptr<const Clock> clock, std::shared_ptr<RandomSource> random)
    : clock_(clock ? std::move(clock) : system_clock()), random_(random ? std::move(random) : system_random()) {}

qv::Instant OrderSource::now() const { return qv::Instant(clock_->now_utc()); }

Order OrderSource::market(const TickerId& ticker, OrderSide side, double quantity) const {
  return Order::market(ticker, side, quantity, TimeInForce::good_till_canceled(), now(), random_->uuid_v4());
}

Order OrderSource::take_profit(const TickerId& ticker, OrderSide side, double quantity, double trigger_price) const {
  return Order::take_profit(ticker, side, quantity, trigger_price, TimeInForce::good_till_canceled(), now(),
                            random_->uuid_v4());
}

Order OrderSource::stop_loss(const TickerId& ticker, OrderSide side, double quantity, double trigger_price) const {
  return Order::stop_loss(ticker, side, quantity, trigger_price, TimeInForce::good_till_canceled(), now(),
                          random_->uuid_v4());
}

Order OrderSource::stop_market(const TickerId& ticker, OrderSide side, double quantity, double stop_price) const {
  return Order::stop_market(ticker, side, quantity, stop_price, TimeInForce::good_till_canceled(), now(),
                            random_->uuid_v4());
}

Uuid OrderSource::new_id() const { return random_->uuid_v4(); }

}  // namespace qv::quant::algorithm

#include "quarvelline/engine/quant/algorithm/order_source.h"

#include <utility>

namespace qv::quant::algorithm {

OrderSource::OrderSource(std::shared_ptr<const Clock> clock, std::shared_ptr<RandomSource> random)
    : clock_(std::move(clock)), random_(std::move(random)) {}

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

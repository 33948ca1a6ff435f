/*
 * Creates the orders of the algorithms, stamping each with the current time of one clock and an id
 * from one random source. The strategies thus touch neither directly, and a test can supply both
 * to get repeatable orders. Copies of an `OrderSource` share the two objects, so instances built
 * from one source draw their ids from the same stream.
 */
#include "quarvelline/engine/quant/algorithm/order_source.h"

#include <utility>

namespace qv::engine::quant::algorithm {

// Both pointers are used without a null test, so they must be set.
OrderSource::OrderSource(std::shared_ptr<const Clock> clock, std::shared_ptr<RandomSource> random)
    : clock_(std::move(clock)), random_(std::move(random)) {}

qv::Instant OrderSource::now() const { return qv::Instant(clock_->now_utc()); }

// Like the other builders here, fixes the time in force to good till canceled.
sdk::quant::Order OrderSource::market(const sdk::quant::TickerId& ticker, sdk::quant::OrderSide side, double quantity) const {
  return sdk::quant::Order::market(ticker, side, quantity, sdk::quant::TimeInForce::good_till_canceled(), now(), random_->uuid_v4());
}

sdk::quant::Order OrderSource::take_profit(const sdk::quant::TickerId& ticker, sdk::quant::OrderSide side, double quantity, double trigger_price) const {
  return sdk::quant::Order::take_profit(ticker, side, quantity, trigger_price, sdk::quant::TimeInForce::good_till_canceled(), now(),
                            random_->uuid_v4());
}

sdk::quant::Order OrderSource::stop_loss(const sdk::quant::TickerId& ticker, sdk::quant::OrderSide side, double quantity, double trigger_price) const {
  return sdk::quant::Order::stop_loss(ticker, side, quantity, trigger_price, sdk::quant::TimeInForce::good_till_canceled(), now(),
                          random_->uuid_v4());
}

sdk::quant::Order OrderSource::stop_market(const sdk::quant::TickerId& ticker, sdk::quant::OrderSide side, double quantity, double stop_price) const {
  return sdk::quant::Order::stop_market(ticker, side, quantity, stop_price, sdk::quant::TimeInForce::good_till_canceled(), now(),
                            random_->uuid_v4());
}

Uuid OrderSource::new_id() const { return random_->uuid_v4(); }

// Here the request supplies the terms of the order; this source adds the time and the id.
sdk::quant::Order OrderSource::from_request(const sdk::quant::NewOrder& request) const {
  return request.to_order(now(), random_->uuid_v4());
}

}  // namespace qv::engine::quant::algorithm

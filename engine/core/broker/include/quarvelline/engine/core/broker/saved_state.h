#pragma once

// The saved broker state of one algorithm instance (what a paused run keeps of its account)
// and the stored forms of everything in it: the account state, positions and lots,
// reservations, orders and queued actions. Members are written in declaration order; on
// reading, unknown members are skipped, a repeated member fails, a missing required member
// fails naming it, and the defaulted ones take their defaults. A float that is not finite is
// written as null and read back as NaN, so that a paused run resumes with what it held.

#include <cstdint>
#include <functional>
#include <map>
#include <variant>
#include <vector>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/map_values.h"
#include "quarvelline/base/json/time_codec.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/engine/core/broker/account_state.h"
#include "quarvelline/engine/core/broker/order_json.h"
#include "quarvelline/engine/core/broker/positions.h"

namespace qv::sdk::quant {

inline auto json_description(json::type_t<Holding>) {
  return json::record<Holding>("Holding",
                               json::field("free_collateral", &Holding::free_collateral).with(json::nan_if_null),
                               json::field("frozen_collateral", &Holding::frozen_collateral).with(json::nan_if_null));
}

inline auto json_description(json::type_t<Liability>) {
  return json::record<Liability>("Liability", json::field("borrowed", &Liability::borrowed).with(json::nan_if_null),
                                 json::field("interest", &Liability::interest).with(json::nan_if_null));
}

}  // namespace qv::sdk::quant

namespace qv::engine::core::broker {

using sdk::quant::Action;
using sdk::quant::Order;

// What a collateral reservation is held for: one order, or one one-cancels-other group.
class ReservationKey : public std::variant<OrderId, Uuid> {
 public:
  using Base = std::variant<OrderId, Uuid>;
  ReservationKey() : Base(std::in_place_index<0>, Uuid{}) {}
  static ReservationKey order(const OrderId& id) { return ReservationKey(Base(std::in_place_index<0>, id)); }
  static ReservationKey group(const Uuid& id) { return ReservationKey(Base(std::in_place_index<1>, id)); }

  bool is_group() const { return index() == 1; }
  const Uuid& id() const { return index() == 0 ? std::get<0>(*this) : std::get<1>(*this); }

  friend bool operator==(const ReservationKey& a, const ReservationKey& b) {
    return a.index() == b.index() && a.id() == b.id();
  }
  friend auto operator<=>(const ReservationKey& a, const ReservationKey& b) {
    if (auto c = a.index() <=> b.index(); c != 0) return c;
    return a.id() <=> b.id();
  }

  // {"order": id} or {"group": id}; a plain string is refused.
  friend auto json_description(json::type_t<ReservationKey>) {
    return json::externally_tagged<ReservationKey>({"order", "group"});
  }

 private:
  explicit ReservationKey(Base base) : Base(std::move(base)) {}
};

// Collateral set aside for a key: `amount` of `asset`, frozen.
struct Reservation {
  AssetId asset;
  double amount = 0.0;

  friend bool operator==(const Reservation&, const Reservation&) = default;
  friend auto json_description(json::type_t<Reservation>) {
    return json::record<Reservation>("Reservation", json::field("asset", &Reservation::asset),
                                     json::field("amount", &Reservation::amount).with(json::nan_if_null));
  }
};

// One element of the snapshot's reservation list: [key, reservation].
struct ReservationEntry {
  ReservationKey key;
  Reservation reservation;

  friend bool operator==(const ReservationEntry&, const ReservationEntry&) = default;
};

// Everything a paused run keeps of one account.
struct SimulatedBrokerSnapshot {
  SimulatedBrokerState state;
  std::map<OrderId, Order> orders;  // every order, ended ones included
  std::vector<OrderId> pending;     // front first
  std::vector<OrderId> open;
  std::vector<ReservationEntry> reservations;
  std::vector<Action> actions;  // in the order the next update applies them
  std::uint64_t rng = 0;
  Positions positions;
  std::uint64_t steps = 0;
  std::vector<OrderId> liquidating;

  friend bool operator==(const SimulatedBrokerSnapshot&, const SimulatedBrokerSnapshot&) = default;
};

namespace stored {

// A candle of `conversions`: the candle record with floats that keep every value.
inline const auto& candle() {
  static const auto d = json::record<OHLC>(
      "OHLC", json::field("open_time", &OHLC::open_time), json::field("open", &OHLC::open).with(json::nan_if_null),
      json::field("high", &OHLC::high).with(json::nan_if_null), json::field("low", &OHLC::low).with(json::nan_if_null),
      json::field("close", &OHLC::close).with(json::nan_if_null),
      json::field("volume", &OHLC::volume).with(json::nan_if_null), json::field("close_time", &OHLC::close_time),
      json::field("quote_asset_volume", &OHLC::quote_asset_volume).with(json::nan_if_null),
      json::field("number_of_trades", &OHLC::number_of_trades),
      json::field("taker_buy_base_asset_volume", &OHLC::taker_buy_base_asset_volume).with(json::nan_if_null),
      json::field("taker_buy_quote_asset_volume", &OHLC::taker_buy_quote_asset_volume).with(json::nan_if_null));
  return d;
}

// Forwards to a description kept elsewhere, so that it can serve as a field codec.
template <const auto& (*Get)()>
struct By {
  template <class U>
  json::ReadStatus read(json::Reader& reader, U& value) const {
    return Get().read(reader, value);
  }
  template <class U>
  void write(json::Writer& writer, const U& value) const {
    Get().write(writer, value);
  }
};

}  // namespace stored

inline auto json_description(json::type_t<Bankruptcy>) {
  return json::record<Bankruptcy>("Bankruptcy", json::field("shortfall", &Bankruptcy::shortfall).with(json::nan_if_null),
                                  json::field("at", &Bankruptcy::at));
}

inline auto json_description(json::type_t<UsablePrices>) {
  return json::record<UsablePrices>("UsablePrices", json::field("open", &UsablePrices::open).with(json::nan_if_null),
                                    json::field("high", &UsablePrices::high).with(json::nan_if_null),
                                    json::field("low", &UsablePrices::low).with(json::nan_if_null));
}

inline auto json_description(json::type_t<SimulatedBrokerState>) {
  using S = SimulatedBrokerState;
  return json::record<S>(
      "SimulatedBrokerState", json::field("initiator", &S::initiator), json::field("timestamp", &S::timestamp),
      json::field("conversions", &S::conversions).with(json::values(stored::By<stored::candle>{})),
      json::field("balances", &S::balances), json::field("quote_asset", &S::quote_asset),
      json::field("net_worth", &S::net_worth), json::defaulted_field("liabilities", &S::liabilities),
      json::defaulted_field("total_liabilities", &S::total_liabilities).with(json::nan_if_null),
      json::defaulted_field("margin_account", &S::margin_account),
      json::defaulted_field("last_accrual", &S::last_accrual), json::defaulted_field("margin_call", &S::margin_call),
      json::defaulted_field("liquidations", &S::liquidations),
      json::defaulted_field("bankruptcy", &S::bankruptcy),
      json::defaulted_field("usable_prices", &S::usable_prices));
}

inline auto json_description(json::type_t<Lot>) {
  return json::record<Lot>("Lot", json::field("quantity", &Lot::quantity).with(json::nan_if_null),
                           json::optional_field("cost", &Lot::cost).with(json::nan_if_null),
                           json::field("opened_quantity", &Lot::opened_quantity).with(json::nan_if_null),
                           json::optional_field("opened_cost", &Lot::opened_cost).with(json::nan_if_null),
                           json::optional_field("proceeds", &Lot::proceeds).with(json::nan_if_null),
                           json::field("opened_at", &Lot::opened_at), json::field("opened_step", &Lot::opened_step),
                           json::optional_field("order", &Lot::order), json::defaulted_field("short", &Lot::short_lot));
}

inline auto json_description(json::type_t<Positions>) {
  return json::record<Positions>("Positions", json::field("lots", &Positions::lots),
                                 json::field("realized", &Positions::realized).with(json::nan_if_null),
                                 json::field("unpriced_reductions", &Positions::unpriced_reductions),
                                 json::field("trips_closed", &Positions::trips_closed));
}

inline auto json_description(json::type_t<SimulatedBrokerSnapshot>) {
  using S = SimulatedBrokerSnapshot;
  return json::record<S>("SimulatedBrokerSnapshot", json::field("state", &S::state), json::field("orders", &S::orders),
                         json::field("pending", &S::pending), json::field("open", &S::open),
                         json::field("reservations", &S::reservations), json::field("actions", &S::actions),
                         json::field("rng", &S::rng), json::defaulted_field("positions", &S::positions),
                         json::defaulted_field("steps", &S::steps),
                         json::defaulted_field("liquidating", &S::liquidating));
}

}  // namespace qv::engine::core::broker


namespace qv::json {

// [key, reservation], exactly two elements.
template <>
struct Codec<engine::core::broker::ReservationEntry> {
  static ReadStatus read(Reader& reader, engine::core::broker::ReservationEntry& entry) {
    auto token = reader.peek();
    if (!token) return detail::fail(std::move(token.error()));
    if (*token != Token::array) return detail::fail(reader.invalid_type("a tuple of size 2"));
    if (auto s = reader.begin_array(); !s) return s;
    bool first = true;
    for (std::size_t i = 0; i < 2; ++i) {
      auto more = reader.next_element(first);
      if (!more) return detail::fail(std::move(more.error()));
      if (!*more) return detail::fail(reader.error(fmt::format("invalid length {}, expected a tuple of size 2", i)));
      auto s = i == 0 ? Codec<engine::core::broker::ReservationKey>::read(reader, entry.key)
                      : Codec<engine::core::broker::Reservation>::read(reader, entry.reservation);
      if (!s) return s;
    }
    return reader.end_positional(first, 2, 2);
  }
  static void write(Writer& writer, const engine::core::broker::ReservationEntry& entry) {
    writer.begin_array();
    Codec<engine::core::broker::ReservationKey>::write(writer, entry.key);
    Codec<engine::core::broker::Reservation>::write(writer, entry.reservation);
    writer.end_array();
  }
};

}  // namespace qv::json

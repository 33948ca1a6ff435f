#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/engine/core/runner/records/prepared_record.h"
#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/map_values.h"
#include "quarvelline/base/json/time_codec.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/engine/core/broker/events.h"
#include "quarvelline/engine/core/runner/records/descriptions.h"
#include "quarvelline/sdk/quant/account.h"

namespace qv::engine::core::runner::records {

using sdk::market::AssetId;

// An account's bankruptcy as the broker reported it.
struct Bankruptcy {
  double shortfall = 0.0;
  Instant at{};
  friend bool operator==(const Bankruptcy&, const Bankruptcy&) = default;
};

// Equity statistics of one instance's account, in its quote asset. Equity is the valued
// holdings (free plus frozen) minus the liabilities.
struct NetWorthResult {
  sdk::quant::Holding starting;
  sdk::quant::Holding ending;
  double starting_equity = 0.0;
  double ending_equity = 0.0;
  double peak = 0.0;
  double return_absolute = 0.0;
  std::optional<double> return_percent;  // none while the starting equity is not positive
  double max_drawdown_percent = 0.0;
};

struct Activity {
  std::uint64_t decisions = 0;
  std::uint64_t orders_submitted = 0;
  std::uint64_t orders_filled = 0;
  std::uint64_t orders_canceled = 0;
  std::uint64_t orders_rejected = 0;
  std::uint64_t orders_expired = 0;
  std::uint64_t fills = 0;
  friend bool operator==(const Activity&, const Activity&) = default;
};

// Closed round trips; a scored one carries a realised profit.
struct Trades {
  std::uint64_t round_trips = 0;
  std::uint64_t scored = 0;
  std::uint64_t wins = 0;
  std::optional<double> win_rate;  // a fraction from 0 to 1
  double realized_pnl = 0.0;
  std::optional<double> best;
  std::optional<double> worst;
  std::optional<double> average_holding_steps;
  std::uint64_t holding_steps_total = 0;
};

struct MarginResult {
  double peak_leverage = 1.0;
  std::optional<double> lowest_margin_level;  // none while the account never had liabilities
  std::map<AssetId, double> interest_paid;
  std::uint64_t margin_calls = 0;
  std::uint64_t liquidations = 0;
  std::optional<Bankruptcy> bankruptcy;
};

// The broker's state sample of one instance's account after a step.
struct StateSample {
  sdk::quant::Holding net_worth;  // the holdings valued in the quote asset
  double total_liabilities = 0.0;
  bool margin_account = false;
  std::optional<Bankruptcy> bankruptcy;
};

// A closed round trip as the tallies see it: its profit when scored, and how long it was held.
struct ClosedTrip {
  std::optional<double> profit;
  std::uint64_t holding_steps = 0;
  static ClosedTrip of(const broker::RoundTrip& trip) {
    return {trip.scored ? std::optional<double>(trip.pnl) : std::nullopt, trip.holding_steps};
  }
};

// The figures of one algorithm instance during a run, brought up to date at every step by the
// tallies below (none fails).
struct AlgorithmResults {
  std::optional<NetWorthResult> net_worth;  // none until the first state sample
  Activity activity;
  std::map<AssetId, double> fees_paid;
  Trades trades;
  std::optional<MarginResult> margin;  // left out of JSON when none

  void record_order_event(const broker::OrderEvent& event);
  void record_account_event(const broker::AccountEvent& event);
  void record_state_sample(const StateSample& sample);
  void record_round_trip(const ClosedTrip& trip);
  void record_decisions(std::size_t actions);
};

// The record of results.json: every instance's figures with the run's identity.
struct RunResults {
  static constexpr std::uint32_t kSchemaVersion = 4;

  std::uint32_t schema_version = kSchemaVersion;
  Uuid id;      // the run's id
  Uuid runner;  // the runner's id
  std::map<AlgorithmInstanceId, AlgorithmResults> algorithms;
};

namespace detail {
// Plain numbers write a non-finite value as null and read null back as NaN, so that a NaN
// peak or profit never makes the record unreadable.
inline auto holding_description() {
  namespace json = qv::json;
  return json::record<sdk::quant::Holding>(
      "Holding", json::field("free_collateral", &sdk::quant::Holding::free_collateral).with(json::nan_if_null),
      json::field("frozen_collateral", &sdk::quant::Holding::frozen_collateral).with(json::nan_if_null));
}
}  // namespace detail

inline auto json_description(qv::json::type_t<Bankruptcy>) {
  namespace json = qv::json;
  return json::record<Bankruptcy>("Bankruptcy",
                                  json::field("shortfall", &Bankruptcy::shortfall).with(json::nan_if_null),
                                  json::field("at", &Bankruptcy::at));
}
inline auto json_description(qv::json::type_t<NetWorthResult>) {
  namespace json = qv::json;
  using N = NetWorthResult;
  return json::record<N>("NetWorthResult",                                                       //
                         json::field("starting", &N::starting).with(detail::holding_description()),  //
                         json::field("ending", &N::ending).with(detail::holding_description()),      //
                         json::defaulted_field("starting_equity", &N::starting_equity).with(json::nan_if_null),
                         json::defaulted_field("ending_equity", &N::ending_equity).with(json::nan_if_null),
                         json::field("peak", &N::peak).with(json::nan_if_null),
                         json::field("return_absolute", &N::return_absolute).with(json::nan_if_null),
                         json::optional_field("return_percent", &N::return_percent),
                         json::field("max_drawdown_percent", &N::max_drawdown_percent).with(json::nan_if_null));
}
inline auto json_description(qv::json::type_t<Activity>) {
  namespace json = qv::json;
  using A = Activity;
  return json::record<A>("Activity", json::field("decisions", &A::decisions),
                         json::field("orders_submitted", &A::orders_submitted),
                         json::field("orders_filled", &A::orders_filled),
                         json::field("orders_canceled", &A::orders_canceled),
                         json::field("orders_rejected", &A::orders_rejected),
                         json::field("orders_expired", &A::orders_expired), json::field("fills", &A::fills));
}
inline auto json_description(qv::json::type_t<Trades>) {
  namespace json = qv::json;
  using T = Trades;
  return json::record<T>("Trades", json::field("round_trips", &T::round_trips), json::field("scored", &T::scored),
                         json::field("wins", &T::wins), json::optional_field("win_rate", &T::win_rate),
                         json::field("realized_pnl", &T::realized_pnl).with(json::nan_if_null),
                         json::optional_field("best", &T::best), json::optional_field("worst", &T::worst),
                         json::optional_field("average_holding_steps", &T::average_holding_steps),
                         json::field("holding_steps_total", &T::holding_steps_total));
}
inline auto json_description(qv::json::type_t<MarginResult>) {
  namespace json = qv::json;
  using M = MarginResult;
  return json::record<M>("MarginResult", json::field("peak_leverage", &M::peak_leverage).with(json::nan_if_null),
                         json::optional_field("lowest_margin_level", &M::lowest_margin_level),
                         json::field("interest_paid", &M::interest_paid).with(json::values(json::nan_if_null)),
                         json::field("margin_calls", &M::margin_calls),
                         json::field("liquidations", &M::liquidations),
                         json::optional_field("bankruptcy", &M::bankruptcy).omitted_when_none());
}
inline auto json_description(qv::json::type_t<AlgorithmResults>) {
  namespace json = qv::json;
  using R = AlgorithmResults;
  return json::record<R>("AlgorithmResults", json::optional_field("net_worth", &R::net_worth),
                         json::field("activity", &R::activity),
                         json::field("fees_paid", &R::fees_paid).with(json::values(json::nan_if_null)),
                         json::defaulted_field("trades", &R::trades),
                         json::optional_field("margin", &R::margin).omitted_when_none());
}
inline auto json_description(qv::json::type_t<RunResults>) {
  namespace json = qv::json;
  using R = RunResults;
  return json::record<R>("RunResults", json::field("schema_version", &R::schema_version), json::field("id", &R::id),
                         json::field("runner", &R::runner), json::field("algorithms", &R::algorithms));
}

Result<RunResults> run_results_from_json(std::string_view text);

// Writes results.json into the run directory (created with its parents), atomically, pretty,
// through `fs`. Fails with
// "Failed to create run directory: {}" or "Failed to create results.json: {}".
Status<> save_run_results(files::FileSystem& fs, const RunResults& results, const std::filesystem::path& run_directory);
// The same written and synced under a temporary name (PreparedRecord), with the same failures
// once committed.
Result<PreparedRecord> prepare_run_results(files::FileSystem& fs, const RunResults& results,
                                           const std::filesystem::path& run_directory);

}  // namespace qv::engine::core::runner::records

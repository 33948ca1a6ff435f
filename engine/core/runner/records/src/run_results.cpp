/*
 * Gathers the result figures of an algorithm while events and samples come in, and reads and
 * writes the results.json record. Each record method folds its input into running totals without
 * keeping a history, so figures such as the drawdown depend on samples arriving in time order. The
 * margin part is created at first need, by an account event or by a sample of a margin account.
 */
#include "quarvelline/engine/core/runner/records/run_results.h"

#include <cmath>
#include <limits>

#include "record_file.h"

namespace qv::engine::core::runner::records {

void AlgorithmResults::record_order_event(const broker::OrderEvent& event) {
  if (event.cause == broker::Cause::traded) {
    ++activity.fills;
    if (event.fee && event.fee_asset) fees_paid[*event.fee_asset] += *event.fee;
  } else if (event.cause == broker::Cause::submitted) {
    ++activity.orders_submitted;
  }
  // The status is counted apart from the cause. If an order fills in three trades and only the
  // last event has the status filled, fills grows by 3 and orders_filled by 1.
  switch (event.status) {
    case sdk::quant::OrderStatus::filled: ++activity.orders_filled; break;
    case sdk::quant::OrderStatus::canceled: ++activity.orders_canceled; break;
    case sdk::quant::OrderStatus::rejected: ++activity.orders_rejected; break;
    case sdk::quant::OrderStatus::expired: ++activity.orders_expired; break;
    default: break;
  }
}

void AlgorithmResults::record_account_event(const broker::AccountEvent& event) {
  if (!margin) margin.emplace();
  switch (event.kind) {
    case broker::AccountEventKind::interest_charged:
      if (event.asset && event.amount) margin->interest_paid[*event.asset] += *event.amount;
      break;
    case broker::AccountEventKind::margin_call: ++margin->margin_calls; break;
    case broker::AccountEventKind::liquidation: ++margin->liquidations; break;
    default: break;
  }
}

void AlgorithmResults::record_state_sample(const StateSample& sample) {
  const double gross = sample.net_worth.free_collateral + sample.net_worth.frozen_collateral;
  // With 800 free, 200 frozen and 400 owed, gross is 1000 and equity is 600.
  const double equity = gross - sample.total_liabilities;
  // The first sample is the baseline: it sets start, end and peak alike, and later ones leave the
  // start alone.
  if (!net_worth) {
    NetWorthResult& n = net_worth.emplace();
    n.starting = sample.net_worth;
    n.ending = sample.net_worth;
    n.starting_equity = equity;
    n.ending_equity = equity;
    n.peak = equity;
    n.return_absolute = 0.0;
    n.max_drawdown_percent = 0.0;
    if (equity > 0.0) n.return_percent = 0.0;
  } else {
    NetWorthResult& n = *net_worth;
    n.ending = sample.net_worth;
    n.ending_equity = equity;
    if (equity > n.peak) {
      n.peak = equity;
    } else if (n.peak > 0.0) {
      // A peak of 1000 and an equity of 900 give (0.9 - 1) * -100, a drawdown of 10 percent.
      // Nothing is measured while the peak is not positive, as the ratio would mean nothing.
      const double drawdown = (equity / n.peak - 1.0) * -100.0;
      if (drawdown > n.max_drawdown_percent) n.max_drawdown_percent = drawdown;
    }
    n.return_absolute = equity - n.starting_equity;
    if (n.starting_equity > 0.0) {
      n.return_percent = (equity / n.starting_equity - 1.0) * 100.0;
    } else {
      n.return_percent.reset();
    }
  }
  if (!sample.margin_account) return;
  if (!margin) margin.emplace();
  // Zero or negative equity gives no usable ratio and is left out. A gross of 1000 on an equity of
  // 500 is a leverage of 2.
  if (equity > 0.0 && std::isfinite(gross)) {
    const double leverage = gross / equity;
    if (leverage > margin->peak_leverage) margin->peak_leverage = leverage;
  }
  // Without liabilities the level is infinite, and the finite test below then keeps it out of the
  // lowest level.
  const double level =
      sample.total_liabilities > 0.0 ? gross / sample.total_liabilities : std::numeric_limits<double>::infinity();
  if (std::isfinite(level)) {
    if (!margin->lowest_margin_level || level < *margin->lowest_margin_level) margin->lowest_margin_level = level;
  }
  // A later sample without a bankruptcy does not erase one already recorded.
  if (sample.bankruptcy) margin->bankruptcy = sample.bankruptcy;
}

void AlgorithmResults::record_round_trip(const ClosedTrip& trip) {
  ++trades.round_trips;
  trades.holding_steps_total += trip.holding_steps;
  trades.average_holding_steps =
      static_cast<double>(trades.holding_steps_total) / static_cast<double>(trades.round_trips);
  // A trip without a profit counts towards the trips and holding steps but not the score. Four
  // trips, three of them scored and two won, give a win rate of 2/3. A profit of exactly zero is
  // scored but is no win.
  if (!trip.profit) return;
  const double p = *trip.profit;
  ++trades.scored;
  if (p > 0.0) ++trades.wins;
  trades.win_rate = static_cast<double>(trades.wins) / static_cast<double>(trades.scored);
  trades.realized_pnl += p;
  // A comparison with NaN is false: a NaN profit never replaces a stored best or worst.
  if (!trades.best || p > *trades.best) trades.best = p;
  if (!trades.worst || p < *trades.worst) trades.worst = p;
}

void AlgorithmResults::record_decisions(std::size_t actions) { activity.decisions += actions; }

Result<RunResults> run_results_from_json(std::string_view text) { return json::from_text<RunResults>(text); }

Status<> save_run_results(files::FileSystem& fs, const RunResults& results, const std::filesystem::path& run_directory) {
  return write_run_record(fs, run_directory, "results.json", json::to_text(results, json::Layout::pretty));
}

Result<PreparedRecord> prepare_run_results(files::FileSystem& fs, const RunResults& results,
                                           const std::filesystem::path& run_directory) {
  return prepare_run_record(fs, run_directory, "results.json", json::to_text(results, json::Layout::pretty));
}

}  // namespace qv::engine::core::runner::records

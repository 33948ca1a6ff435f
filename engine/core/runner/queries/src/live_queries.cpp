/*
 * Answers order and performance queries from the history that a running runner keeps in memory.
 * The work is split in two: a copy function takes one instance's rows out of a LiveHistoryState
 * and refuses a poisoned one, and a later fold builds the page from that copy alone. Orders are
 * turned into a journal table and go through build_order_actions and pair_round_trips. Performance
 * pages have two paths, either all samples through live_performance_page or just the page's
 * samples through copy_live_page and copied_performance_page, and both end in fold_kept.
 */
#include "quarvelline/engine/core/runner/queries/live_queries.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "columns.h"
#include "query_json.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/core/journal/table.h"

namespace qv::engine::core::runner::queries {
namespace {

using records::RunnerError;

constexpr log::Target kRunner("RUNNER");

RunnerError poisoned() { return RunnerError::io("the live history is poisoned"); }

}  // namespace

Result<LiveOrders, RunnerError> copy_live_orders(const run::LiveHistoryState& history, const Uuid& instance) {
  if (history.poisoned) return std::unexpected(poisoned());
  LiveOrders out;
  for (const auto& event : history.order_events) {
    if (event.algorithm == instance) out.events.push_back(event);
  }
  // The span comes from the history's steps and not from the instance's events, so an instance
  // without orders still gets its bounds. With no span both stay unset, which fold_live_orders
  // answers with an empty page.
  if (const auto span = history.step_span()) {
    out.earliest_ms = span->first;
    out.latest_ms = span->second;
  }
  return out;
}

Result<ActionsPage, RunnerError> fold_live_orders(const Uuid& runner, LiveOrders orders,
                                                         const RunActionsQuery& query,
                                                         const market_data::MarketCatalog& catalog) {
  const auto empty = [&] { return actions_page(query.algorithm, query.ticker, {}); };
  if (!orders.earliest_ms || !orders.latest_ms) return empty();
  // Checked before the conversion, because an Instant counts nanoseconds and a millisecond value
  // beyond its range would overflow there.
  if (!detail::millis_in_range(*orders.earliest_ms) || !detail::millis_in_range(*orders.latest_ms + 1)) {
    return std::unexpected(RunnerError::io("the history's span is not a timestamp"));
  }
  const Instant earliest = detail::instant_of_ms(*orders.earliest_ms);
  // The window excludes its end, so one millisecond is added to keep orders of the newest step:
  // with a last step at 5000 the window ends at 5001.
  const Instant latest = detail::instant_of_ms(*orders.latest_ms + 1);
  // The query can only narrow the history's span. With steps from 1000 to 5000, a query for [0,
  // 3000) folds [1000, 3000), and one for [6000, 9000) leaves from above to and gives an empty
  // page.
  const Instant from = query.from ? std::max(*query.from, earliest) : earliest;
  const Instant to = query.to ? std::min(*query.to, latest) : latest;
  if (!(from < to) || orders.events.empty()) return empty();
  kRunner.debug("{}: folding {} live order event(s) of algorithm {} on {} over [{}, {}).", runner.to_string(),
                orders.events.size(), query.algorithm.to_string(), query.ticker.to_string(),
                detail::log_time_text(from), detail::log_time_text(to));
  // The table holds all copied events, not just those inside the window. FIFO pairing depends on
  // earlier fills: if they were cut away here, a sell would be matched with the wrong tranche.
  // Each fold is given the window instead.
  const journal::Table table = journal::orders_table(orders.events);
  const ActionWindow window{from, to};
  // No arena is passed, so this fold runs on the calling thread.
  auto actions = build_order_actions(table, query.algorithm, query.ticker, window);
  if (!actions) return std::unexpected(std::move(actions.error()));
  auto trips = pair_round_trips(table, query.algorithm, query.ticker, window, catalog);
  if (!trips) return std::unexpected(std::move(trips.error()));
  return actions_page(query.algorithm, query.ticker, FoldedActions{std::move(*actions), std::move(*trips)});
}

boost::asio::awaitable<Result<ActionsPage, RunnerError>> live_actions(const Uuid& runner,
                                                                             std::vector<Uuid> instances,
                                                                             const run::LiveHistory& history,
                                                                             RunActionsQuery query,
                                                                             const market_data::MarketCatalog& catalog) {
  // An unknown instance is an error, while a known one without orders gets an empty page; without
  // this check the two would look the same.
  if (std::ranges::find(instances, query.algorithm) == instances.end()) {
    co_return std::unexpected(RunnerError::not_found(
        fmt::format("Runner {} has no algorithm instance {}", runner.to_string(), query.algorithm.to_string())));
  }
  // The snapshot shares the history's steps and events; the lock is held for its pointers.
  Result<LiveOrders, RunnerError> copied = copy_live_orders(history.snapshot(), query.algorithm);
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  co_return fold_live_orders(runner, std::move(*copied), query, catalog);
}

Result<std::vector<broker::AccountEvent>, RunnerError> copy_live_account_events(
    const run::LiveHistoryState& history, const Uuid& instance) {
  if (history.poisoned) return std::unexpected(poisoned());
  std::vector<broker::AccountEvent> out;
  for (const auto& event : history.account_events) {
    if (event.algorithm == instance) out.push_back(event);
  }
  return out;
}

Result<std::vector<LiveSample>, RunnerError> copy_live_samples(const run::LiveHistoryState& history,
                                                                     const Uuid& instance) {
  if (history.poisoned) return std::unexpected(poisoned());
  std::vector<LiveSample> out;
  out.reserve(history.steps.size());
  for (const auto& step : history.steps) {
    const auto found = step.algorithms.find(instance);
    // A step without the instance or without its account yields no sample, so a position in the
    // result is not a position in history.steps.
    if (found == step.algorithms.end() || !found->second.account) continue;
    const run::AccountPoint& a = *found->second.account;
    out.emplace_back(step.timestamp_ms, LiveAccountFigures{a.total, a.percent, a.liabilities, a.margin_level});
  }
  return out;
}

namespace {

// The points of the kept buckets, each folded from its rows of `samples`; the page's span from
// the first and last point.
void fold_kept(PerformancePage& page, const PerformancePager::Page& kept, std::span<const LiveSample> samples,
               const LivePerformanceQuery& query) {
  page.prev_cursor_ms = kept.prev_cursor;
  page.next_cursor_ms = kept.next_cursor;
  // The values of a point follow `reductions` (column order), as the recorded curve's do.
  const std::vector<SeriesSpec> series = column_selection(query.types);
  // The rows of a bucket are an inclusive range of positions in `samples`, so `kept` must have
  // been built over the same samples.
  for (const PagerBucket& bucket : kept.buckets) {
    BucketAccumulator accumulator;
    for (std::uint64_t row = bucket.first_row; row <= bucket.last_row; ++row) {
      fold_live_point(accumulator, series, samples[static_cast<std::size_t>(row)].second);
    }
    // A bucket whose values cannot be shown gives no point. The page's from and to therefore come
    // from the points that remain, while the cursors still come from the pager.
    if (auto point = point_values(accumulator, series, bucket.start_ms)) page.points.push_back(std::move(*point));
  }
  if (!page.points.empty()) {
    page.from_ms = page.points.front().bucket_ms;
    page.to_ms = page.points.back().bucket_ms;
  }
}

// Null when the instance is not in the step or has no account there. The pointer leads into the
// step, so it is valid only as long as the step is.
const run::AccountPoint* account_of(const run::LiveStep& step, const Uuid& instance) {
  const auto found = step.algorithms.find(instance);
  if (found == step.algorithms.end() || !found->second.account) return nullptr;
  return &*found->second.account;
}

}  // namespace

PerformancePage live_performance_page(std::span<const LiveSample> samples, const LivePerformanceQuery& query) {
  PerformancePage page = PerformancePage::make(query.resolution, query.algorithm_id, query.asset_id, query.types);
  if (samples.empty()) return page;
  PerformancePager pager = PerformancePager::window_new(query.direction, query.cursor_ms, query.width_ms, query.limit);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The sample's index serves as its row, which lets fold_kept find it again. The pager returns
    // false once the page is complete, and the remaining samples need not be seen.
    if (!pager.add_point(samples[i].first, i)) break;
  }
  fold_kept(page, pager.finish(), samples, query);
  return page;
}

Result<LivePageCopy, RunnerError> copy_live_page(const run::LiveHistoryState& history,
                                                        const LivePerformanceQuery& query) {
  if (history.poisoned) return std::unexpected(poisoned());
  const run::SharedRing<run::LiveStep>& steps = history.steps;
  const Uuid& instance = query.algorithm_id;
  PerformancePager pager = PerformancePager::window_new(query.direction, query.cursor_ms, query.width_ms, query.limit);
  // The buckets' rows are step positions here: the pager sees the steps that have the
  // instance's account in order, as it sees the samples, so its runs are the same.
  PerformancePager::Page kept;
  // Forward pages are scanned from the oldest step, and the scan ends once the pager has seen the
  // bucket that follows a full page.
  if (query.direction == Direction::forward) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (account_of(steps[i], instance) == nullptr) continue;
      if (!pager.add_point(steps[i].timestamp_ms, i)) break;
    }
    kept = pager.finish();
  } else {
    // The page ends before the first step whose bucket starts after the cursor's (its start
    // is the next cursor), else at the newest step; its buckets are the last `limit` runs
    // before that end, and the run before them gives the previous cursor.
    std::size_t end = steps.size();
    if (query.cursor_ms) {
      // Cursor and steps are floored by the same pager, so a cursor anywhere inside a bucket
      // stands for that whole bucket, which stays on the page.
      const std::int64_t cursor_bucket = pager.floor(*query.cursor_ms);
      for (std::size_t i = 0; i < steps.size(); ++i) {
        if (account_of(steps[i], instance) == nullptr) continue;
        const std::int64_t start = pager.floor(steps[i].timestamp_ms);
        if (start > cursor_bucket) {
          end = i;
          kept.next_cursor = start;
          break;
        }
      }
    }
    // A limit of 0 counts as 1, as in window_new. With 0 the size test below would stop at the
    // first step and leave the page without buckets.
    const std::uint64_t limit = query.limit == 0 ? 1 : query.limit;
    std::vector<PagerBucket> runs;  // newest first
    // Walks from end - 1 down to 0; the decrement happens inside the test because an unsigned
    // index cannot go below zero.
    for (std::size_t i = end; i-- > 0;) {
      if (account_of(steps[i], instance) == nullptr) continue;
      const std::int64_t start = pager.floor(steps[i].timestamp_ms);
      // Going backwards, a run's last row is fixed when it is opened and its first row moves down.
      // For steps at 1000, 1500, 2000 and 2500 with width 1000 and limit 1, row 3 opens the run of
      // 2000, row 2 extends it to rows 2..3, and row 1 makes 1000 the previous cursor.
      if (!runs.empty() && runs.back().start_ms == start) {
        runs.back().first_row = i;
        continue;
      }
      if (runs.size() == limit) {
        kept.prev_cursor = start;
        break;
      }
      runs.push_back(PagerBucket{start, i, i});
    }
    // The runs were gathered newest first; reversing them gives the oldest-first order that the
    // pager's pages have.
    kept.buckets.assign(runs.rbegin(), runs.rend());
  }
  // Only the kept buckets' samples are copied; their rows become positions in the copy.
  LivePageCopy copy;
  for (PagerBucket& bucket : kept.buckets) {
    const std::uint64_t first = copy.samples.size();
    for (std::uint64_t i = bucket.first_row; i <= bucket.last_row; ++i) {
      const run::LiveStep& step = steps[static_cast<std::size_t>(i)];
      const run::AccountPoint* a = account_of(step, instance);
      // Steps without the account can lie inside a run and are skipped. Rows 4..7 with no account
      // at step 5 become three samples, at positions 0..2 if this is the first bucket.
      if (a == nullptr) continue;
      copy.samples.emplace_back(step.timestamp_ms, LiveAccountFigures{a->total, a->percent, a->liabilities, a->margin_level});
    }
    bucket.first_row = first;
    // Cannot wrap below zero: a run is opened at a step that has the account, so each kept bucket
    // adds at least one sample.
    bucket.last_row = copy.samples.size() - 1;
  }
  copy.kept = std::move(kept);
  return copy;
}

// Expects the query that the copy was made for, since the kept buckets already reflect its
// direction, cursor, width and limit. Here it supplies the page's header and the columns to fold.
PerformancePage copied_performance_page(const LivePageCopy& copy, const LivePerformanceQuery& query) {
  PerformancePage page = PerformancePage::make(query.resolution, query.algorithm_id, query.asset_id, query.types);
  fold_kept(page, copy.kept, copy.samples, query);
  return page;
}

}  // namespace qv::engine::core::runner::queries

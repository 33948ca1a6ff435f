#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/broker/events.h"
#include "quarvelline/engine/core/journal/table.h"
#include "quarvelline/engine/core/runner/queries/performance.h"
#include "quarvelline/engine/core/runner/queries/run_actions.h"
#include "quarvelline/engine/core/runner/records/runner_error.h"
#include "quarvelline/engine/core/runner/run/live_history.h"
#include "quarvelline/market_data/market_catalog.h"

namespace qv::engine::core::runner::queries {

// The views of a live run read its in-memory history: take a snapshot of it (a few pointers,
// copied under the history's lock), then copy what a view needs from the snapshot (the copy_*
// functions) and fold that, with no lock held. A poisoned history is refused with the IO error "the live history is
// poisoned".

// The order events of one instance and the span of the history's steps.
struct LiveOrders {
  std::vector<broker::OrderEvent> events;
  std::optional<std::int64_t> earliest_ms;
  std::optional<std::int64_t> latest_ms;
};
Result<LiveOrders, records::RunnerError> copy_live_orders(const run::LiveHistoryState& history,
                                                                const Uuid& instance);


// The actions page of the copy: the window is [later of `from` and the earliest step, earlier
// of `to` and the latest step + 1 ms); an empty history or window gives the empty page.
Result<ActionsPage, records::RunnerError> fold_live_orders(const Uuid& runner, LiveOrders orders,
                                                                 const RunActionsQuery& query,
                                                                 const market_data::MarketCatalog& catalog);

// The whole live actions query: the instance must be one of `instances` ("Runner {} has no
// algorithm instance {}"); the history's lock is held only for the snapshot.
boost::asio::awaitable<Result<ActionsPage, records::RunnerError>> live_actions(
    const Uuid& runner, std::vector<Uuid> instances, const run::LiveHistory& history, RunActionsQuery query,
    const market_data::MarketCatalog& catalog);

// The account events of one instance held by the history, oldest first.
Result<std::vector<broker::AccountEvent>, records::RunnerError> copy_live_account_events(
    const run::LiveHistoryState& history, const Uuid& instance);

// The (step time, account figures) of one instance, one per held step that has them.
using LiveSample = std::pair<std::int64_t, LiveAccountFigures>;
Result<std::vector<LiveSample>, records::RunnerError> copy_live_samples(const run::LiveHistoryState& history,
                                                                             const Uuid& instance);

// One page of the live performance curve from the samples, with the pager and folds of the
// recorded curve (fixed-width buckets of `width_ms` from the epoch).
struct LivePerformanceQuery {
  Uuid algorithm_id;
  Uuid asset_id;
  std::vector<PerformanceType> types;
  sdk::quant::Interval resolution;
  std::int64_t width_ms = 0;
  std::optional<std::int64_t> cursor_ms;
  Direction direction = Direction::forward;
  std::uint64_t limit = 0;
};
PerformancePage live_performance_page(std::span<const LiveSample> samples, const LivePerformanceQuery& query);

// What one page needs of the history: the pager's cursors, the kept buckets (rows into
// `samples`) and the samples of those buckets alone. Finding them reads the step times only
// (from the newest step back for a backward page, stopping once the page is known), so a
// poll costs about one page's worth of steps, however many steps the history holds.
struct LivePageCopy {
  PerformancePager::Page kept;
  std::vector<LiveSample> samples;
};
Result<LivePageCopy, records::RunnerError> copy_live_page(const run::LiveHistoryState& history,
                                                                const LivePerformanceQuery& query);
// The page of the copy: the same page live_performance_page gives of every sample.
PerformancePage copied_performance_page(const LivePageCopy& copy, const LivePerformanceQuery& query);

}  // namespace qv::engine::core::runner::queries

// The live routes: what a runner's live run is doing, and its candles, actions, account
// events and performance curve from the history it keeps in memory.
//
// The run writes that history at every step. A route takes a snapshot of it, which shares its
// steps and events and costs a few pointers under the history's lock, and builds its reply
// from the snapshot with no lock held, so a reader never holds the run up for longer than
// that copy of pointers, however large the reply.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/engine/api/runners/live_run_info.h"
#include "quarvelline/engine/core/runner/queries/live_queries.h"
#include "quarvelline/engine/core/runner/queries/query_sources.h"
#include "quarvelline/engine/core/runner/queries/run_account.h"
#include "quarvelline/engine/core/runner/queries/run_data.h"
#include "quarvelline/sdk/quant/indicators/indicator_set.h"
#include "run_route_support.h"
#include "run_window.h"

namespace qv::engine::api::runners {

namespace detail {
namespace {

namespace asio = boost::asio;
using records::RunnerError;

constexpr log::Target kRunnerLog("RUNNER");

// The texts stand in the order cannot_report, not_found, failed. The first two are equal here, so
// a 400 and a 404 of this route differ in status but not in message.
constexpr HistoryReplies kInfoReplies{"No live run", "No live run", "Failed to read the live run"};
constexpr HistoryReplies kDataReplies{"Cannot report live data for this request", "Live data not found",
                                      "Failed to read live data"};
constexpr HistoryReplies kActionsReplies{"Cannot report live actions for this request", "Live actions not found",
                                         "Failed to read live actions"};
constexpr HistoryReplies kAccountReplies{"Cannot report the live account journal for this request",
                                         "Live account journal not found", "Failed to read the live account journal"};
constexpr HistoryReplies kPerformanceReplies{"Cannot report live performance for this request",
                                             "Live performance not found", "Failed to read live performance"};

// An IO error is neither a validation nor a not-found error, so history_failure answers it with
// 500 and the route's `failed` text.
RunnerError poisoned() { return RunnerError::io("the live history is poisoned"); }
RunnerError span_error() { return RunnerError::io("the history's span is not a timestamp"); }

RunnerError no_instance(const RunnerId& runner, const Uuid& algorithm) {
  return RunnerError::not_found(
      fmt::format("Runner {} has no algorithm instance {}", runner.to_string(), algorithm.to_string()));
}

std::vector<std::pair<std::string, json::Value>> runner_ids(const RunnerId& runner) {
  return {{"runner_id", id_value(runner)}};
}

// The window [from, to) of the live actions and account routes: the held span [earliest,
// latest + 1 ms) narrowed by the query's bounds. None: an empty ring (an empty page).
struct LiveWindow {
  Instant from{};
  Instant to{};
};
// Yields three outcomes the caller must tell apart: an error when the span cannot be expressed as
// instants, an empty optional when nothing is held yet, and otherwise a window. That window may
// itself be empty or reversed, because the bounds are clamped one by one and not compared with
// each other.
Result<std::optional<LiveWindow>, RunnerError> live_window(std::optional<std::int64_t> earliest,
                                                           std::optional<std::int64_t> latest,
                                                           const std::optional<Instant>& from,
                                                           const std::optional<Instant>& to) {
  if (!earliest || !latest) return std::optional<LiveWindow>{};
  const auto lo = instant_of_ms(*earliest);
  // The maximum is refused before 1 is added below, since signed overflow would be undefined.
  if (!lo || *latest == std::numeric_limits<std::int64_t>::max()) return std::unexpected(span_error());
  // The extra millisecond makes the exclusive end still cover the latest step: a span of 1000 to
  // 5000 ms becomes [1000, 5001).
  const auto hi = instant_of_ms(*latest + 1);
  if (!hi) return std::unexpected(span_error());
  // The query can narrow the held span but not widen it. With [1000, 5001) held, a `from` of 0
  // gives 1000 and a `to` of 9000 gives 5001, while a `from` of 6000 gives the reversed window
  // [6000, 5001).
  LiveWindow w{from ? std::max(*from, *lo) : *lo, to ? std::min(*to, *hi) : *hi};
  return std::optional<LiveWindow>{w};
}

// ----- GET live/{id}
asio::awaitable<service::ApiReply> get_live_run(const Services& s, service::ApiRequest request) {
  const RunnerId runner = request.id("id");
  kApiLog.trace("GET /live/{}", runner.to_string());
  // Captures by reference, which holds because the lambda lives in the same coroutine frame as `s`
  // and `runner` and is called only from this handler.
  const auto failed = [&](const RunnerError& e) { return history_failure(s, e, kInfoReplies, runner_ids(runner)); };
  auto live = co_await s->controller->live_run(runner);
  if (!live) co_return failed(live.error());
  LiveRunInfo info;
  info.run_id = live->run_id;
  info.runner_id = runner;
  {
    // One snapshot supplies the start, the step count, the warm-up and the span, so they agree
    // with each other even while the run goes on. The block drops the snapshot, and its share of
    // the steps, before the reply is serialised.
    const core::runner::run::LiveHistoryState h = live->history.snapshot();
    // Checked before any field is read, so a poisoned history yields an error and not a partly
    // filled reply.
    if (h.poisoned) co_return failed(poisoned());
    info.started_at = h.started_at;
    info.steps = h.steps_recorded;
    info.warm_up = h.warm_up;
    // Both ends stay empty when the history has no step span yet.
    std::tie(info.history_from, info.history_to) = history_span(h);
  }
  // The setup's maps are moved, not copied, so `live->runner` must not be read for them after this
  // point.
  info.data = std::move(live->runner.data);
  info.algorithms = std::move(live->runner.algorithms);
  co_return net::ServerResponse::json(200, json::to_text(info));
}

// ----- GET live/{id}/data

// One series the instance computes on the queried ticker.
struct SeriesEntry {
  // The key under which a step's indicator values are looked up in copy_data_rows.
  std::string id;
  std::string label;
  std::string placement;
};

// The instance's series on `ticker`, in the order of its indicator set; none (with a warning)
// when the instance cannot be made or its declaration does not resolve.
asio::awaitable<std::vector<SeriesEntry>> live_series(const Services& s, const records::Runner& setup,
                                                      const Uuid& algorithm, const Uuid& ticker) {
  std::vector<SeriesEntry> out;
  const auto found = setup.algorithms.find(algorithm);
  // An instance missing from the setup gives an empty list without a warning; the candles can
  // still be served.
  if (found == setup.algorithms.end()) co_return out;
  // A reference into the caller's setup, held across the co_await below. The caller must keep the
  // setup alive until this coroutine ends, as get_live_data does through its own `live`.
  const records::AlgorithmDescription& description = found->second;
  std::optional<std::string> declaration;
  {
    // The instance is created only to ask for its declaration. The enclosing block releases both
    // the instance and the factory's read guard before the indicator set is built; the declaration
    // survives because it is held in a string outside the block.
    auto factory = co_await s->factory.read();
    if (!factory) co_return out;
    auto created = (*factory)->create(description.id, description.parameters);
    if (!created) {
      kRunnerLog.warn("{}: Cannot describe the indicators of algorithm {}: {}", setup.id.to_string(),
                      algorithm.to_string(), created.error().message());
      co_return out;
    }
    declaration = (*created)->indicators();
  }
  // An algorithm may declare no indicators at all; that is not a failure, so nothing is logged.
  if (!declaration) co_return out;
  std::vector<sdk::market::Ticker> tickers;
  // Collects the catalogue tickers behind the instance's data sources, in the order the
  // description lists them. A source that is missing from the setup, or whose ticker the catalogue
  // does not know, is passed over.
  for (const auto& id : description.data_sources) {
    const auto source = setup.data.find(id);
    if (source == setup.data.end()) continue;
    const sdk::market::Ticker* known = s->catalog->ticker(source->second.ticker());
    if (known == nullptr) continue;
    // Two sources on the same ticker, say at 1 minute and at 1 hour, must add that ticker once
    // only.
    if (std::ranges::any_of(tickers, [&](const sdk::market::Ticker& t) { return t.id == known->id; })) continue;
    tickers.push_back(*known);
  }
  // Resolved against all the instance's tickers, not just the queried one, since the declaration
  // covers the whole instance. The filter by ticker comes afterwards.
  auto set = sdk::quant::indicators::IndicatorSet::from_declaration(*declaration, tickers);
  if (!set) {
    kRunnerLog.warn("{}: Algorithm {} declares indicators that do not resolve: {}", setup.id.to_string(),
                    algorithm.to_string(), set.error().message());
    co_return out;
  }
  for (const auto& d : set->series_descriptions()) {
    if (d.ticker != ticker) continue;
    // Id and label are copied into strings of their own because the entries outlive `set`, which
    // ends with this coroutine.
    out.push_back({std::string(d.id), std::string(d.label),
                   d.placement == sdk::quant::indicators::Placement::pane ? "pane" : "overlay"});
  }
  co_return out;
}

// What one step gives the data window: its time, the ticker's candle, the series values.
struct DataRow {
  std::int64_t time_ms = 0;
  std::optional<sdk::quant::OHLC> candle;
  std::vector<std::optional<double>> values;  // one per series entry
};

// Makes one row for each held step, in the history's order, including steps without a candle for
// the ticker. The rows own their data: the caller passes a temporary snapshot that is gone once
// the call's statement ends.
Result<std::vector<DataRow>, RunnerError> copy_data_rows(const core::runner::run::LiveHistoryState& history,
                                                               const Uuid& algorithm, const Uuid& ticker,
                                                               const std::vector<SeriesEntry>& series) {
  if (history.poisoned) return std::unexpected(poisoned());
  std::vector<DataRow> rows;
  rows.reserve(history.steps.size());
  for (const core::runner::run::LiveStep& step : history.steps) {
    DataRow& row = rows.emplace_back();
    row.time_ms = step.timestamp_ms;
    // A step that has no candle for this ticker leaves the field empty, and the fold then skips it
    // for candles but still reads its series values.
    if (auto c = step.candles.find(ticker); c != step.candles.end()) row.candle = c->second;
    if (series.empty()) continue;
    // Sized before the instance is looked up, so a step without that instance, or without one of
    // its series, holds an empty optional in the right slot. Position i in `values` must match
    // position i in `series`.
    row.values.resize(series.size());
    const auto snapshot = step.algorithms.find(algorithm);
    if (snapshot == step.algorithms.end()) continue;
    for (std::size_t i = 0; i < series.size(); ++i) {
      if (auto v = snapshot->second.indicators.find(series[i].id); v != snapshot->second.indicators.end()) {
        row.values[i] = v->second;
      }
    }
  }
  return rows;
}

// Folds the rows of [start, end) into candles and series points of the interval's buckets,
// then bounds the reply by the limit or by the one-reply cap. A row's candle counts at the
// step's time; the candles fold as a recorded run's do.
Result<core::runner::queries::RunDataWindow, RunnerError> fold_live_window(core::runner::queries::RunDataWindow reply,
                                                                     const std::vector<DataRow>& rows,
                                                                     const std::vector<SeriesEntry>& series,
                                                                     const LiveDataQuery& q) {
  const sdk::quant::Bucketing bucketing = q.interval.bucketing();
  std::vector<std::int64_t> times;
  times.reserve(rows.size());
  // The alignment works on bare times, so they are pulled out of the rows in the same order.
  for (const DataRow& row : rows) times.push_back(row.time_ms);
  std::optional<std::int64_t> from_ms;
  std::optional<std::int64_t> to_ms;
  if (q.from) from_ms = millis_of(*q.from);
  if (q.to) to_ms = millis_of(*q.to);
  // Works out the millisecond window the loop below filters by, from the held times, the bucketing
  // and whichever bounds were given.
  const auto window = core::runner::queries::align_window_to_buckets(times, bucketing, from_ms, to_ms);
  // With no window the reply goes back as it came: the header fields are set, but there are no
  // candles and no series entries, even if the instance computes some.
  if (!window) return reply;

  // Every bucket is kept here: the limit and the cap apply to the whole count below.
  core::runner::queries::CandleFolder folder(bucketing, std::numeric_limits<std::uint64_t>::max());
  std::vector<std::vector<std::pair<std::int64_t, double>>> points(series.size());
  for (const DataRow& row : rows) {
    // The window is half-open: a row exactly at start_ms counts, one exactly at end_ms does not.
    if (row.time_ms < window->start_ms || row.time_ms >= window->end_ms) continue;
    // Series points are stamped with the start of their bucket, not with the step's time. At 1
    // minute, a step at 125000 ms goes to 120000.
    const std::int64_t bucket = bucketing.floor(row.time_ms);
    if (row.candle) {
      const auto step_time = instant_of_ms(row.time_ms);
      if (!step_time) return std::unexpected(span_error());
      sdk::quant::OHLC candle = *row.candle;
      // Changed on the copy, so the row keeps the candle as the step recorded it.
      candle.open_time = *step_time;
      folder.push(candle);
    }
    for (std::size_t i = 0; i < series.size() && i < row.values.size(); ++i) {
      if (!row.values[i]) continue;
      auto& list = points[i];
      // The last value in a bucket wins. Steps at 120000 and 150000 ms with values 1.5 and 1.7
      // leave one 1-minute point, (120000, 1.7). Comparing with the last entry alone is enough as
      // long as the rows come in time order; out of order, a bucket could appear twice.
      if (!list.empty() && list.back().first == bucket) {
        list.back().second = *row.values[i];
      } else {
        list.emplace_back(bucket, *row.values[i]);
      }
    }
  }
  // Without a cap the folder refuses nothing.
  const std::vector<sdk::quant::OHLC> folded = std::move(folder).finish().value_or(std::vector<sdk::quant::OHLC>{});
  std::vector<core::runner::queries::CandleBar>& candles = reply.candles;
  candles.reserve(folded.size());
  for (const sdk::quant::OHLC& c : folded) candles.push_back({millis_of(c.open_time), c.open, c.high, c.low, c.close, c.volume});

  std::optional<std::int64_t> cutoff;
  if (q.limit) {
    // A limit keeps the newest candles. With 10 candles and a limit of 3, the cutoff is the open
    // time of index 7, so 7, 8 and 9 stay. The limit must be at least 1, since 0 would index one
    // past the end; get_live_data refuses 0 beforehand.
    if (candles.size() > *q.limit) {
      cutoff = candles[candles.size() - static_cast<std::size_t>(*q.limit)].open_ms;
    }
  } else if (candles.size() > core::runner::queries::kResponseCap) {
    // Without a limit an overlarge window is refused and not cut, so a client does not mistake
    // part of its window for the whole.
    return std::unexpected(RunnerError::validation(fmt::format(
        "That window holds {} candle(s) at {}, more than the {} one response may carry. Ask for a shorter window, "
        "a coarser interval, or a limit.",
        candles.size(), q.interval.as_str(), core::runner::queries::kResponseCap)));
  }
  // Candles and series points share this one cutoff, so a series does not reach back before the
  // first candle kept. With no cutoff everything stays.
  const auto kept = [&](std::int64_t bucket) { return !cutoff || bucket >= *cutoff; };
  if (cutoff) std::erase_if(candles, [&](const core::runner::queries::CandleBar& c) { return !kept(c.open_ms); });
  for (std::size_t i = 0; i < series.size(); ++i) {
    // Each series gets its entry even when no point is left in it, so the reply still names it
    // with its label and placement.
    core::runner::queries::IndicatorSeriesView view{series[i].id, series[i].label, series[i].placement, {}};
    for (const auto& point : points[i]) {
      if (kept(point.first)) view.points.push_back(point);
    }
    reply.indicators.push_back(std::move(view));
  }
  bound_to_candles(reply);
  return reply;
}

asio::awaitable<service::ApiReply> get_live_data(const Services& s, service::ApiRequest request) {
  const RunnerId runner = request.id("id");
  kApiLog.trace("GET /live/{}/data", runner.to_string());
  auto query = decode_query<LiveDataQuery>(request.query());
  if (!query) co_return invalid_query(s, query.error(), LiveDataQuery::kUsage);
  const LiveDataQuery& q = *query;
  const auto failed = [&](const RunnerError& e) { return history_failure(s, e, kDataReplies, runner_ids(runner)); };
  // Refused before the controller is asked. The fold relies on this when it counts back from the
  // end of the candles.
  if (q.limit && *q.limit == 0) {
    co_return failed(RunnerError::validation("`limit` must be at least 1; omit it to ask for the whole window."));
  }
  auto live = co_await s->controller->live_run(runner);
  if (!live) co_return failed(live.error());
  // Settles whether the queried algorithm, ticker and interval can be served from this setup
  // before any history is copied. Its description later supplies the source interval.
  auto source = core::runner::queries::resolve_query_data_source(live->runner, q.algorithm, q.ticker, q.interval);
  if (!source) co_return failed(source.error());
  // Awaited before the snapshot is taken, because the rows are sized by the series. It also means
  // no snapshot is kept alive while the factory is waited for.
  const std::vector<SeriesEntry> series = co_await live_series(s, live->runner, q.algorithm, q.ticker);

  Result<std::vector<DataRow>, RunnerError> rows =
      copy_data_rows(live->history.snapshot(), q.algorithm, q.ticker, series);
  if (!rows) co_return failed(rows.error());

  // The header is filled in before the fold, so a reply with nothing in the window still says
  // which interval, algorithm and ticker it answers.
  core::runner::queries::RunDataWindow reply;
  reply.interval = q.interval;
  reply.source_interval = source->description.interval();
  reply.algorithm_id = q.algorithm;
  reply.ticker_id = q.ticker;
  auto window = fold_live_window(std::move(reply), *rows, series, q);
  if (!window) co_return failed(window.error());
  co_return net::ServerResponse::json(200, core::runner::queries::to_json(*window));
}

// ----- GET live/{id}/actions
asio::awaitable<service::ApiReply> get_live_actions(const Services& s, service::ApiRequest request) {
  const RunnerId runner = request.id("id");
  kApiLog.trace("GET /live/{}/actions", runner.to_string());
  auto query = decode_query<RunActionsQuery>(request.query());
  if (!query) co_return invalid_query(s, query.error(), RunActionsQuery::kUsage);
  const auto failed = [&](const RunnerError& e) { return history_failure(s, e, kActionsReplies, runner_ids(runner)); };
  auto live = co_await s->controller->live_run(runner);
  if (!live) co_return failed(live.error());
  // The ids of all configured instances go along with the query, in the order of the setup's map.
  std::vector<Uuid> instances;
  for (const auto& [id, description] : live->runner.algorithms) instances.push_back(id);
  // Converts the route's decoded query into the core type of the same name; the fields are given
  // by position, so their order has to follow the core type's.
  const core::runner::queries::RunActionsQuery q{query->algorithm, query->ticker, query->from, query->to};
  auto page = co_await core::runner::queries::live_actions(runner, std::move(instances), live->history, q, *s->catalog);
  if (!page) co_return failed(page.error());
  co_return net::ServerResponse::json(200, core::runner::queries::to_json(*page));
}

// ----- GET live/{id}/account
asio::awaitable<service::ApiReply> get_live_account(const Services& s, service::ApiRequest request) {
  const RunnerId runner = request.id("id");
  kApiLog.trace("GET /live/{}/account", runner.to_string());
  auto query = decode_query<AccountJournalQuery>(request.query());
  if (!query) co_return invalid_query(s, query.error(), AccountJournalQuery::kUsage);
  const AccountJournalQuery& q = *query;
  const auto failed = [&](const RunnerError& e) { return history_failure(s, e, kAccountReplies, runner_ids(runner)); };
  auto live = co_await s->controller->live_run(runner);
  if (!live) co_return failed(live.error());
  // Tested against the run's setup and not its history, so a configured instance without events
  // gets an empty page while an unknown one gets a 404.
  if (!live->runner.algorithms.contains(q.algorithm)) co_return failed(no_instance(runner, q.algorithm));

  std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> span;
  // Events and span come from this same snapshot. Taking a second one for the span could include a
  // step the events do not know of.
  const core::runner::run::LiveHistoryState history = live->history.snapshot();
  Result<std::vector<core::broker::AccountEvent>, RunnerError> events =
      core::runner::queries::copy_live_account_events(history, q.algorithm);
  // Read only when the events could be copied; on failure the span stays empty and the error is
  // returned on the next line.
  if (events) span = history_span_ms(history);
  if (!events) co_return failed(events.error());

  const Uuid asset = live->runner.config.settings().primary_quote_asset;
  // Prepared as the complete answer for an empty ring or an empty window. It is replaced only when
  // there is a real window to report, so both cases reply 200 with an empty page.
  core::runner::queries::AccountEventPage page;
  page.algorithm_id = q.algorithm;
  page.asset_id = asset;
  page.kinds = q.kind;
  auto window = live_window(span.first, span.second, q.from, q.to);
  if (!window) co_return failed(window.error());
  // The first test looks at the optional inside the result, the second rejects an empty or
  // reversed window such as [6000, 5001), which live_window may return.
  if (*window && (*window)->from < (*window)->to) {
    page = core::runner::queries::build_account_journal_reply(q.algorithm, asset, std::move(*events), (*window)->from, (*window)->to,
                                                q.kind);
  }
  co_return net::ServerResponse::json(200, core::runner::queries::to_json(page));
}

// ----- GET live/{id}/performance
asio::awaitable<service::ApiReply> get_live_performance(const Services& s, service::ApiRequest request) {
  const RunnerId runner = request.id("id");
  kApiLog.trace("GET /live/{}/performance", runner.to_string());
  auto query = decode_query<RunPerformanceQuery>(request.query());
  if (!query) co_return invalid_query(s, query.error(), RunPerformanceQuery::kUsage);
  const RunPerformanceQuery& q = *query;
  const auto failed = [&](const RunnerError& e) {
    return history_failure(s, e, kPerformanceReplies, runner_ids(runner));
  };
  // Settled first because the margin check below and the page query must work from the same list
  // of types.
  const std::vector<PerformanceType> types = effective_types(q.type);
  auto live = co_await s->controller->live_run(runner);
  if (!live) co_return failed(live.error());
  const records::Runner& setup = live->runner;
  if (!setup.algorithms.contains(q.algorithm)) co_return failed(no_instance(runner, q.algorithm));
  const core::broker::SimulatorConfig& account = setup.config.settings();
  // Asked only when one of the wanted series needs margin, so a spot account can still be read for
  // the others.
  if (needs_margin(types) && !account.margin) {
    co_return failed(RunnerError::validation(fmt::format(
        "Runner {} runs a spot account; the liabilities and margin_level series exist on a margin account only",
        runner.to_string())));
  }
  // The finest interval among the setup's data sources is taken as the run's step; without a
  // source there is nothing to compare the resolution with.
  const auto step = finest_data_source_interval(setup);
  if (!step) {
    co_return failed(RunnerError::validation(
        fmt::format("Runner {} has no data sources, so its resolution is unknown", runner.to_string())));
  }
  // Equal is allowed. For a run stepping at 5 minutes (300000 ms), a resolution of 1 minute (60000
  // ms) is refused and 5 minutes passes.
  if (q.resolution.millis() < step->millis()) {
    co_return failed(RunnerError::validation(fmt::format("Resolution {} is finer than the {} step this run steps at",
                                                         q.resolution.as_str(), step->as_str())));
  }

  core::runner::queries::LivePerformanceQuery page_query;
  page_query.algorithm_id = q.algorithm;
  page_query.asset_id = account.primary_quote_asset;
  page_query.types = types;
  page_query.resolution = q.resolution;
  page_query.width_ms = q.resolution.millis();
  // Set only when the query has a `from`; otherwise the cursor keeps its default. The direction
  // falls back to forward.
  if (q.from) page_query.cursor_ms = millis_of(*q.from);
  page_query.direction = q.direction.value_or(QueryDirection::forward);
  page_query.limit = effective_limit(q.limit);

  // From the snapshot: the page's buckets and their samples only, not the whole history.
  Result<core::runner::queries::LivePageCopy, RunnerError> copy = core::runner::queries::copy_live_page(live->history.snapshot(), page_query);
  if (!copy) co_return failed(copy.error());
  // The page is computed from the copy with the same query that selected it, after the temporary
  // snapshot is gone.
  co_return net::ServerResponse::json(200, core::runner::queries::to_json(core::runner::queries::copied_performance_page(*copy, page_query)));
}

}  // namespace

// Each bind call copies the shared pointer, so every handler keeps the services alive by itself.
void bind_live_handlers(RunHandlers& handlers, const Services& services) {
  handlers.live_run = bind(services, &get_live_run);
  handlers.live_data = bind(services, &get_live_data);
  handlers.live_actions = bind(services, &get_live_actions);
  handlers.live_account = bind(services, &get_live_account);
  handlers.live_performance = bind(services, &get_live_performance);
}

}  // namespace detail

}  // namespace qv::engine::api::runners

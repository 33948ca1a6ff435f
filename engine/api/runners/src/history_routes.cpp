// The history routes of a recorded run: its candles with indicator series, its order actions,
// its account journal and its performance curve, each over a window that the query string
// chooses. The reads run on the blocking pool; the runner map is read-locked for the runner's
// look-up only.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarvelline/engine/core/runner/queries/finished_run.h"
#include "quarvelline/engine/core/runner/queries/performance_query.h"
#include "quarvelline/engine/core/runner/queries/run_account.h"
#include "quarvelline/engine/core/runner/queries/run_actions.h"
#include "quarvelline/engine/core/runner/queries/run_data.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "run_route_support.h"
#include "run_window.h"

namespace qv::engine::api::runners {

namespace detail {
namespace {

namespace asio = boost::asio;
using records::RunnerError;

// Filled by position, here and in the three sets below, so the order of the texts matters. Each
// handler passes its own set to history_failure together with the error.
constexpr HistoryReplies kDataReplies{"Cannot report data for this request", "Run data not found",
                                      "Failed to read run data"};
constexpr HistoryReplies kActionsReplies{"Cannot report actions for this request", "Run actions not found",
                                         "Failed to read run actions"};
constexpr HistoryReplies kAccountReplies{"Cannot report the account journal for this request",
                                         "Account journal not found", "Failed to read the account journal"};
constexpr HistoryReplies kPerformanceReplies{"Cannot report performance for this request", "Performance data not found",
                                             "Failed to read performance"};

// Shared by the four handlers, so an unknown runner is reported alike on each route.
RunnerError unknown_runner(const RunnerId& runner) {
  return RunnerError::not_found(fmt::format("Runner with id {} not found", runner.to_string()));
}

// A reply's JSON text. The blocking job that reads a page writes it too: a page can be tens
// of megabytes of text, which is no work for the runtime's threads.
template <class Page>
Result<std::string, RunnerError> as_json(const Result<Page, RunnerError>& page) {
  // An error passes through unchanged, so one check in the handler covers both a failed read and a
  // successful one.
  if (!page) return std::unexpected(page.error());
  return core::runner::queries::to_json(*page);
}

// What every history route reads first: the two ids and the decoded query.
template <class Query>
struct Request {
  RunnerId runner;
  RunId run;
  // Kept as a Result, so a query that fails to decode still yields a Request; each handler must
  // test it before using the value.
  Result<Query, QueryDecodeError> query;

  // The ids that accompany a failure reply, so that it names the run and the runner it concerns.
  std::vector<std::pair<std::string, json::Value>> ids() const {
    return {{"run_id", id_value(run)}, {"runner_id", id_value(runner)}};
  }
  // Dereferences the controller and the file system, so both services must be set. The pool jobs
  // capture the RunRef by value and need nothing from the Request.
  core::runner::queries::RunRef ref(const Services& s) const { return {s->controller->storage(), runner, run, *s->file_system}; }
};

template <class Query>
Request<Query> read_request(const service::ApiRequest& request, std::string_view route) {
  // The two names must match the placeholders in the route's path. The trace line below is written
  // even when the query did not decode.
  Request<Query> out{request.id("id"), request.id("run_id"), decode_query<Query>(request.query())};
  kApiLog.trace("GET /runner/{}/run/{}/{}", out.runner.to_string(), out.run.to_string(), route);
  return out;
}

// ----- GET runner/{id}/run/{run_id}/data
asio::awaitable<service::ApiReply> get_run_data(const Services& s, service::ApiRequest request) {
  // Cheap checks come first: no pool job starts until the query has decoded, the limit is usable
  // and the runner is known. Two jobs follow, with the making of the algorithm instance between
  // them, because awaiting the factory's lock belongs in the coroutine and not in a blocking job.
  auto r = read_request<RunDataQuery>(request, "data");
  if (!r.query) co_return invalid_query(s, r.query.error(), RunDataQuery::kUsage);
  const RunDataQuery& q = *r.query;
  // Refers to s and r in the coroutine, so it may be called here but must not be handed to a pool
  // job.
  const auto failed = [&](const RunnerError& e) { return history_failure(s, e, kDataReplies, r.ids()); };
  // Only an explicit zero is refused; an absent limit goes on to the read as absent.
  if (q.limit && *q.limit == 0) {
    co_return failed(RunnerError::validation("`limit` must be at least 1; omit it to ask for the whole window."));
  }
  const bool known = co_await runner_known(s, r.runner);
  if (!known) co_return failed(unknown_runner(r.runner));
  const core::runner::queries::RunRef ref = r.ref(s);

  // The instance that tells the indicator series is made here, under the factory's read lock,
  // from the set-up recorded with the run; the read itself then runs on the blocking pool.
  auto info_job = s->blocking->spawn([ref] { return core::runner::queries::finished_run_info(ref, "its data is"); });
  auto info_joined = co_await info_job.join();
  // settle folds the outcome of the join and the job's own result into one, so the single check
  // below covers both.
  auto info = settle(std::move(info_joined), "Run data read");
  if (!info) co_return failed(info.error());
  // Holds one of three states: empty when the run has no such instance, an error text when making
  // it failed, or the instance itself. Behind a shared pointer, the callback below can move the
  // instance out even though its call operator is const.
  auto made = std::make_shared<std::optional<Result<quant::algorithm::AlgorithmBox, std::string>>>();
  // An unknown algorithm is not refused here. The slot stays empty, and the read learns of it only
  // if it asks for the instance.
  if (auto found = info->runner.algorithms.find(q.algorithm); found != info->runner.algorithms.end()) {
    // The guard lives to the end of this block, so the factory is unlocked again before the long
    // read starts.
    auto factory = co_await s->factory.read();
    if (factory) {
      auto created = (*factory)->create(found->second.id, found->second.parameters);
      if (created) {
        *made = std::move(*created);
      } else {
        *made = std::unexpected(created.error().message());
      }
    } else {
      *made = std::unexpected(std::string("the algorithm factory is not available"));
    }
  }

  // Filled by position, in the order of the core query's members. Without a direction the window
  // is read forward.
  core::runner::queries::RunDataQuery query{q.algorithm, q.ticker, q.interval, q.from, q.to,
                              q.direction.value_or(QueryDirection::forward), q.limit};
  core::runner::queries::RunDataServices services;
  services.catalog = s->catalog;
  services.repository = s->repository;
  // The description argument is ignored, because the instance was already made from the recorded
  // set-up.
  services.create_algorithm =
      [made](const records::AlgorithmDescription&) -> Result<quant::algorithm::AlgorithmBox, std::string> {
    if (!made->has_value()) return std::unexpected(std::string("the run has no such algorithm instance"));
    // The instance can be handed out once: it is moved out and the slot is emptied, so a second
    // call would get the error above.
    auto out = std::move(**made);
    made->reset();
    return out;
  };
  // Reading, bounding and writing the JSON happen in one job, so only the finished text comes back
  // to the coroutine.
  auto window_job = s->blocking->spawn([ref, query, services = std::move(services)] {
    auto window = core::runner::queries::run_data(ref, query, services);
    // Works on the window in place, so it has to come before the text is written.
    if (window) bound_to_candles(*window);
    return as_json(window);
  });
  auto window_joined = co_await window_job.join();
  auto window = settle(std::move(window_joined), "Run data read");
  if (!window) co_return failed(window.error());
  co_return net::ServerResponse::json(200, std::move(*window));
}

// ----- GET runner/{id}/run/{run_id}/actions
asio::awaitable<service::ApiReply> get_run_actions(const Services& s, service::ApiRequest request) {
  auto r = read_request<RunActionsQuery>(request, "actions");
  if (!r.query) co_return invalid_query(s, r.query.error(), RunActionsQuery::kUsage);
  const auto failed = [&](const RunnerError& e) { return history_failure(s, e, kActionsReplies, r.ids()); };
  const bool known = co_await runner_known(s, r.runner);
  if (!known) co_return failed(unknown_runner(r.runner));
  // The web query and the core query are separate types with the same four fields, copied over by
  // position.
  const core::runner::queries::RunActionsQuery query{r.query->algorithm, r.query->ticker, r.query->from, r.query->to};
  // Copied as a raw pointer and dereferenced in the job, so the catalogue must be set and must
  // outlive the job.
  const market_data::MarketCatalog* catalog = s->catalog;
  // The arena belongs to the controller, which the services keep alive while this coroutine waits
  // for the job. It serves both the read and the writing of the text.
  compute::ComputeArena* arena = &s->controller->compute_arena();
  // The return type is spelled out because the two return statements have different types, which a
  // lambda cannot deduce. The job calls to_json directly instead of as_json in order to pass the
  // arena.
  auto page_job = s->blocking->spawn([ref = r.ref(s), query, catalog, arena]() -> Result<std::string, RunnerError> {
    auto page = core::runner::queries::run_actions(ref, query, *catalog, arena);
    if (!page) return std::unexpected(page.error());
    return core::runner::queries::to_json(*page, arena);
  });
  auto page_joined = co_await page_job.join();
  auto page = settle(std::move(page_joined), "Order journal read");
  if (!page) co_return failed(page.error());
  co_return net::ServerResponse::json(200, std::move(*page));
}

// ----- GET runner/{id}/run/{run_id}/account
asio::awaitable<service::ApiReply> get_run_account(const Services& s, service::ApiRequest request) {
  auto r = read_request<AccountJournalQuery>(request, "account");
  if (!r.query) co_return invalid_query(s, r.query.error(), AccountJournalQuery::kUsage);
  const auto failed = [&](const RunnerError& e) { return history_failure(s, e, kAccountReplies, r.ids()); };
  const bool known = co_await runner_known(s, r.runner);
  if (!known) co_return failed(unknown_runner(r.runner));
  // An absent kind is passed on as absent; this handler sets no default for it.
  const core::runner::queries::AccountJournalQuery query{r.query->algorithm, r.query->from, r.query->to, r.query->kind};
  auto page_job = s->blocking->spawn([ref = r.ref(s), query] {
    return as_json(core::runner::queries::run_account_events(ref, query));
  });
  auto page_joined = co_await page_job.join();
  auto page = settle(std::move(page_joined), "Account journal read");
  if (!page) co_return failed(page.error());
  co_return net::ServerResponse::json(200, std::move(*page));
}

// The checks that decide whether a recorded run can report the curve, then the read.
Result<core::runner::queries::PerformancePage, RunnerError> read_performance(const core::runner::queries::RunRef& ref,
                                                                      const RunPerformanceQuery& q) {
  // Runs on the blocking pool, since it reads files from the first line on. The order counts: the
  // recorded set-up must be loaded before the account, the step and the schema can be checked, and
  // the series is read only after every check has passed. A run that cannot give the curve is a
  // validation error; a missing timeline is not found.
  auto info = core::runner::queries::finished_run_info(ref, "its timeline is");
  if (!info) return std::unexpected(std::move(info.error()));
  const std::string run_text = ref.run.to_string();
  // Version 3 is the first one accepted; version 2 is refused.
  if (info->schema_version < 3) {
    return std::unexpected(RunnerError::validation(fmt::format(
        "Run {} was recorded with schema version {}; its timeline predates the single-quote-asset layout, so a "
        "performance curve cannot be derived from it. Re-run the runner to get one.",
        run_text, info->schema_version)));
  }
  // The margin check and the read use this same list, so what was checked is exactly what is read.
  const std::vector<PerformanceType> types = effective_types(q.type);
  const core::broker::SimulatorConfig& account = info->runner.config.settings();
  // A configuration without margin settings is what counts as a spot account here.
  if (needs_margin(types) && !account.margin) {
    return std::unexpected(RunnerError::validation(fmt::format(
        "Run {} was made on a spot account; the liabilities and margin_level series exist on a margin account only",
        run_text)));
  }
  // The finest interval among the runner's data sources stands for the step at which the run was
  // recorded. With no source there is nothing to compare the resolution with.
  const auto step = finest_data_source_interval(info->runner);
  if (!step) {
    return std::unexpected(
        RunnerError::validation(fmt::format("Run {} has no data sources, so its resolution is unknown", run_text)));
  }
  // An equal resolution passes. With a 5m step (300000 ms), 1m (60000 ms) is refused, while 5m and
  // 1h are accepted.
  if (q.resolution.millis() < step->millis()) {
    return std::unexpected(RunnerError::validation(fmt::format(
        "Resolution {} is finer than the {} step this run was recorded at", q.resolution.as_str(), step->as_str())));
  }
  const auto timeline = records::algorithm_file_path(ref.storage, ref.runner, q.algorithm, ref.run);
  // A check that fails is answered like a missing file. Nothing earlier compares the algorithm
  // with the run's instances, so an id without a timeline also ends here.
  if (auto there = files::exists(ref.fs, timeline); !there || !*there) {
    return std::unexpected(RunnerError::not_found(
        fmt::format("Run {} has no recorded timeline for algorithm {}", run_text, q.algorithm.to_string())));
  }
  core::runner::queries::PerformanceQuery query;
  // Points into ref, which must therefore outlive the read; it does, since the series is read
  // before this function returns.
  query.fs = &ref.fs;
  query.timeline = timeline;
  query.algorithm_id = q.algorithm;
  // The series are asked for in the account's primary quote asset; the client cannot choose
  // another.
  query.asset_id = account.primary_quote_asset;
  query.types = types;
  query.resolution = q.resolution;
  query.width_ms = q.resolution.millis();
  // Without "from" the cursor keeps its default, and the direction and limit alone shape the page.
  if (q.from) query.cursor_ms = millis_of(*q.from);
  query.direction = q.direction.value_or(QueryDirection::forward);
  // Unlike the data route, which passes an absent limit on, this one settles a definite number
  // first.
  query.limit = effective_limit(q.limit);
  return core::runner::queries::performance_series(query);
}

// ----- GET runner/{id}/run/{run_id}/performance
asio::awaitable<service::ApiReply> get_run_performance(const Services& s, service::ApiRequest request) {
  auto r = read_request<RunPerformanceQuery>(request, "performance");
  if (!r.query) co_return invalid_query(s, r.query.error(), RunPerformanceQuery::kUsage);
  const auto failed = [&](const RunnerError& e) { return history_failure(s, e, kPerformanceReplies, r.ids()); };
  const bool known = co_await runner_known(s, r.runner);
  if (!known) co_return failed(unknown_runner(r.runner));
  // The job gets its own copies of the ref and the query. One job is enough here, because nothing
  // between the checks and the read has to be awaited.
  auto page_job = s->blocking->spawn([ref = r.ref(s), q = *r.query] {
    return as_json(read_performance(ref, q));
  });
  auto page_joined = co_await page_job.join();
  auto page = settle(std::move(page_joined), "Performance read");
  if (!page) co_return failed(page.error());
  co_return net::ServerResponse::json(200, std::move(*page));
}

}  // namespace

// Fills the four handlers of a recorded run's history and leaves the other members of RunHandlers
// untouched, so they have to be set elsewhere.
void bind_history_handlers(RunHandlers& handlers, const Services& services) {
  handlers.run_data = bind(services, &get_run_data);
  handlers.run_actions = bind(services, &get_run_actions);
  handlers.run_account = bind(services, &get_run_account);
  handlers.run_performance = bind(services, &get_run_performance);
}

}  // namespace detail

}  // namespace qv::engine::api::runners

// The history routes of a recorded run, called through the router as the API serves them
// (handler, JSON reply and all; no socket): the data window of 5,000 one-hour candles folded
// from one-minute candles, a 5,000-point performance page of a one-million-step timeline, and
// the actions of a run with 100,000 orders. The files are generated first (not timed); each
// request then runs `repeats` times and the median is reported. Then a live run's steps are
// timed, first alone and then while 50 clients poll its performance route. The last line is
// `window_ms=… performance_ms=… actions_ms=…`.
//
//   qv_bench_history [folder] [repeats]      (default: a fresh folder under /tmp, 7)
#include "quarvelline/engine/quant/algorithm/order_source.h"
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/random.h"
#include "quarvelline/engine/api/routes/route_table.h"
#include "quarvelline/engine/api/runners/run_routes.h"
#include "quarvelline/engine/core/journal/algorithm_journal.h"
#include "quarvelline/engine/core/runner/controller/runner_controller.h"
#include "quarvelline/engine/core/runner/queries/finished_run.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/run_inputs.h"
#include "quarvelline/engine/core/runner/records/runner_store.h"
#include "quarvelline/engine/core/runner/run/live_history.h"
#include "quarvelline/engine/quant/algorithm/builtin/buy_and_hold.h"
#include "run_fixture.h"

namespace {

using namespace qv;
using namespace qv::bench::run_fixture;
using qv::engine::core::runner::queries::RunRef;

// Ends the process at once, so the code after a failed test may dereference the result without an
// else branch.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "qv_bench_history: %s\n", what.c_str());
  std::exit(1);
}

void check(const Status<>& done) {
  if (!done) die(done.error().message());
}


namespace asio = boost::asio;

// The live run of the poller measurement: a paper runner whose run (the controller's executor
// here) fills its history with a full ring of one-minute steps and then times its own steps,
// each built and pushed into the history under the write lock as the run loop does, first
// with nobody reading and then while the pollers read.
constexpr std::size_t kPollers = 50;
// 50 pollers at this pause ask for at most 2,500 polls a second; the time each reply takes comes
// on top of the pause and lowers the rate.
constexpr std::chrono::milliseconds kPollEvery{20};
constexpr std::size_t kTimedSteps = 4000;

struct StepTimes {
  double median_us = 0.0;
  double p99_us = 0.0;
  double max_us = 0.0;
};

// Sorts its own copy, so the caller's list keeps its order. The list must not be empty. For 4,000
// values the median is element 2000 and the 99th percentile element 3960, counted from zero; the
// min keeps the index inside the list.
StepTimes summary(std::vector<double> us) {
  std::ranges::sort(us);
  const auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))]; };
  return {at(0.5), at(0.99), us.back()};
}

// Shared by main, the run and the pollers. main fills in the ids, the start time, the runtime and
// the poll before starting the runner; run then writes the results and sets done, after which main
// reads them. The counters and the flag are atomic because pollers use them while run does too.
// The object has to outlive the pollers, which hold a pointer to it.
struct LiveBench {
  Uuid algorithm;
  Uuid ticker;
  // Moves on by a minute with every step made and is never set back, so timestamps keep rising
  // from the filling of the ring through both timed stretches.
  std::int64_t next_ms = 0;
  // Set by main before the run starts: one poll of the route, as a client's request.
  std::function<asio::awaitable<bool>()> poll;
  async::Runtime* runtime = nullptr;
  std::atomic<bool> polling{false};
  std::atomic<std::size_t> pollers_running{0};
  std::atomic<std::uint64_t> polls{0};
  std::atomic<std::uint64_t> failed_polls{0};
  StepTimes quiet;
  StepTimes polled;
  // Set as the last act of a run that has a history. A promise can be set once, so one object
  // serves one live run.
  std::promise<void> done;

  // Builds a one-minute candle and one algorithm snapshot for next_ms, then moves next_ms on.
  // Called both with the lock held, when filling the ring, and without it, when timing.
  engine::core::runner::run::LiveStep make_step() {
    engine::core::runner::run::LiveStep step;
    step.timestamp_ms = next_ms;
    const double p = 100.0 + static_cast<double>(next_ms / kMinute % 997) * 0.01;
    sdk::quant::OHLC candle;
    candle.open_time = at(next_ms);
    candle.close_time = at(next_ms + kMinute - 1);
    candle.open = p;
    candle.high = p + 0.5;
    candle.low = p - 0.5;
    candle.close = p + 0.1;
    candle.volume = 3.0;
    step.candles[ticker] = candle;
    engine::core::runner::run::AlgorithmSnapshot snapshot;
    snapshot.account = engine::core::runner::run::AccountPoint{1000.0, 0.0, 1000.0 + p, p / 10.0, 0.0, std::nullopt};
    snapshot.indicators["sma"] = p;
    step.algorithms[algorithm] = std::move(snapshot);
    next_ms += kMinute;
    return step;
  }

  // The steps' times, and the part of each spent waiting for the history's write lock.
  std::vector<double> lock_waits;

  // Returns the time of each step in microseconds and leaves the lock waits in lock_waits, which
  // the next call empties. A caller has to summarise them in between. The history is held by
  // reference, so it must live until the coroutine has finished.
  asio::awaitable<std::vector<double>> timed_steps(engine::core::runner::run::LiveHistory& history, std::size_t count) {
    std::vector<double> us;
    us.reserve(count);
    lock_waits.clear();
    for (std::size_t i = 0; i < count; ++i) {
      // The clock covers building the step, waiting for the lock, the push and the release of the
      // lock. The sleep comes after the time is taken and is not counted.
      const auto t0 = std::chrono::steady_clock::now();
      engine::core::runner::run::LiveStep step = make_step();
      {
        const auto asked = std::chrono::steady_clock::now();
        auto guard = history.write();
        lock_waits.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - asked).count());
        if (!guard->poisoned) guard->push(std::move(step));
      }
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      // A live run waits for its next candle between steps; a short wait lets the pollers in.
      // Nothing cancels the bench's tasks: the sleep always runs its course.
      if (i % 16 == 15) (void)co_await async::SystemTimers::instance().sleep_for(std::chrono::milliseconds(1));
    }
    co_return us;
  }

  // Polls, counts the outcome, pauses and looks at the flag again. Once the flag is cleared a
  // poller still finishes its current poll and pause before it ends, so whoever clears it has to
  // wait for pollers_running to reach zero.
  asio::awaitable<void> poller() {
    while (polling.load()) {
      const bool ok = co_await poll();
      (ok ? polls : failed_polls).fetch_add(1);
      (void)co_await async::SystemTimers::instance().sleep_for(kPollEvery);  // never cancelled
    }
    // Must stay the last use of this object, as run may finish as soon as the count reaches zero.
    pollers_running.fetch_sub(1);
  }

  asio::awaitable<Status<engine::core::runner::records::RunnerError>> run(engine::core::runner::run::LiveHistory history) {
    {
      // Fills the ring to max_steps first, so both timed stretches push into a full history. The
      // scope releases the lock before timed_steps asks for it; holding on to it would leave the
      // run waiting for itself.
      auto guard = history.write();
      while (guard->steps.size() < guard->max_steps) guard->push(make_step());
    }
    quiet = summary(co_await timed_steps(history, kTimedSteps));
    quiet_wait = summary(lock_waits);
    // Set before the pollers are spawned, since one that found the flag cleared would end at once
    // without polling.
    polling = true;
    // Set to the full number before the first spawn, so that the count cannot reach zero while
    // pollers are still being started.
    pollers_running = kPollers;
    for (std::size_t i = 0; i < kPollers; ++i) (void)runtime->spawn(poller());
    // Every poller in its loop before the steps are timed again.
    while (polls.load() + failed_polls.load() < kPollers) {
      (void)co_await async::SystemTimers::instance().sleep_for(std::chrono::milliseconds(1));  // never cancelled
    }
    // Counted from here, so polls made while the pollers were starting do not raise the rate.
    const std::uint64_t polls_before = polls.load();
    const auto t0 = std::chrono::steady_clock::now();
    polled = summary(co_await timed_steps(history, kTimedSteps));
    polled_wait = summary(lock_waits);
    // Includes the pauses between steps: 4,000 steps with a pause after every 16th make 250 pauses
    // of 1 ms or more, at least a quarter of a second.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    polls_per_s = static_cast<double>(polls.load() - polls_before) / seconds;
    polling = false;
    while (pollers_running.load() != 0) {
      (void)co_await async::SystemTimers::instance().sleep_for(std::chrono::milliseconds(1));  // never cancelled
    }
    done.set_value();
    co_return Status<engine::core::runner::records::RunnerError>{};
  }

  double polls_per_s = 0.0;
  StepTimes quiet_wait;
  StepTimes polled_wait;
};

}  // namespace

int main(int argc, char** argv) {
  auto setup = bench_setup("qv_bench_history", argc, argv);
  if (!setup) die(setup.error().message());
  const std::filesystem::path& folder = setup->folder;
  const int repeats = setup->repeats;
  const auto& catalog = market_data::MarketCatalog::instance();
  if (!catalog) die(catalog.error().message());
  const sdk::market::Ticker& ticker = catalog->tickers().front();
  const Uuid algo = make_id(0x33);
  const Uuid runner_id = make_id(0x01);
  const auto storage = folder / "storage";
  const auto repository = folder / "repository";

  std::printf("generating the recordings in %s ...\n", folder.c_str());
  // The three recordings belong to one runner and differ in the run id, so each route is asked
  // about the run generated for it.
  const RunRef data_run{storage, runner_id, make_id(0x02), qv::files::real_file_system()};
  check(write_candles(repository, ticker));
  check(write_run(storage, data_run, algo, ticker.id, kStart + kCandleMinutes * kMinute));
  const RunRef timeline_run{storage, runner_id, make_id(0x04), qv::files::real_file_system()};
  // The last argument lies 1,000,000 minutes after kStart, as many as the timeline written next
  // has steps.
  check(write_run(storage, timeline_run, algo, ticker.id, kStart + 1'000'000 * kMinute));
  check(write_timeline(engine::core::journal::algorithm_file_path(storage, runner_id, timeline_run.run, algo), 1'000'000));
  const RunRef actions_run{storage, runner_id, make_id(0x03), qv::files::real_file_system()};
  check(write_run(storage, actions_run, algo, ticker.id, kStart + 200'000 * kMinute));
  check(write_orders(engine::core::journal::journal_path(
                         engine::core::journal::algorithm_file_path(storage, actions_run.runner, actions_run.run, algo), "orders"),
                     algo, ticker.id, 100'000));
  // The runner itself, registered with the controller.
  engine::core::runner::records::Runner bench_runner;
  bench_runner.id = runner_id;
  bench_runner.name = "bench";
  if (auto saved = engine::core::runner::records::save_runner(qv::files::real_file_system(), bench_runner, engine::core::runner::records::runner_file_path(storage, runner_id)); !saved) {
    die(saved.error().fmt());
  }

  // The paper runner of the live measurement: one live one-minute source, one instance.
  const Uuid live_runner_id = make_id(0x05);
  {
    engine::core::runner::records::Runner paper;
    paper.id = live_runner_id;
    paper.name = "live bench";
    paper.type = engine::core::runner::records::RunnerMode::paper;
    // The algorithm below names its source by this same id, so both have to change together.
    paper.data[make_id(0x10)] =
        engine::core::runner::records::LiveDataDescription{ticker.id, sdk::quant::Interval::OneMinute, engine::quant::data::LiveVenue::Binance};
    paper.algorithms[algo] = engine::core::runner::records::AlgorithmDescription{
        engine::quant::algorithm::builtin::BuyAndHoldAlgorithm::build_definition().id, std::nullopt, std::nullopt, {make_id(0x10)}};
    engine::core::broker::SimulatorConfig account;
    account.primary_quote_asset = ticker.quote;
    account.initial_holdings[ticker.quote] = 1000.0;
    paper.config = engine::core::broker::BrokerConfig::simulated(account);
    const auto path = engine::core::runner::records::runner_file_path(storage, live_runner_id);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (auto saved = engine::core::runner::records::save_runner(qv::files::real_file_system(), paper, path); !saved) {
      die(saved.error().fmt());
    }
  }

  auto runtime = async::Runtime::create({4, 4});
  if (!runtime) die(runtime.error().message());
  engine::core::runner::controller::ControllerServices services;
  services.storage = storage;
  services.runtime = runtime->get();
  services.pool = engine::core::runner::controller::WorkerPool::create(compute::ComputeArena::create(1));
  // The empty owner makes a pointer that never deletes: the clock is a singleton that the services
  // only borrow. The timers below and the clock of the routes are passed in the same way.
  services.clock = std::shared_ptr<const qv::Clock>(std::shared_ptr<void>(), &SystemClock::instance());
  services.timers = std::shared_ptr<async::Timers>(std::shared_ptr<void>(), &async::SystemTimers::instance());
  services.random = std::make_shared<SeededRandom>(1);
  services.file_system = &qv::files::real_file_system();
  LiveBench live;
  live.algorithm = algo;
  live.ticker = ticker.id;
  live.next_ms = kStart;
  live.runtime = runtime->get();
  services.factory =
      async::RwLock<engine::quant::algorithm::AlgorithmFactory>(engine::quant::algorithm::AlgorithmFactory::with_builtins(engine::quant::algorithm::OrderSource(std::make_shared<ManualClock>(UtcMillis{std::chrono::milliseconds{1'704'067'200'000}}), std::make_shared<SeededRandom>(7))));
  services.tickers = engine::core::runner::records::catalog_tickers(*catalog);
  // Starting the live runner leads here and on into live.run. Without a history it reports success
  // at once. live is captured by reference and must outlive the run.
  services.execute = [&live](engine::core::runner::run::ExecutionContext&, engine::core::runner::run::RunControl,
                             std::shared_ptr<engine::core::runner::run::RunEventSink>,
                             std::optional<engine::core::runner::run::LiveHistory> history,
                             qv::files::FileSystem&) -> asio::awaitable<Status<engine::core::runner::records::RunnerError>> {
    if (!history) co_return Status<engine::core::runner::records::RunnerError>{};
    co_return co_await live.run(*history);
  };
  auto controller = engine::core::runner::controller::RunnerController::load(std::move(services));
  if (!controller) die(controller.error().message());

  engine::api::service::Router router;
  engine::api::runners::RunRouteServices routes;
  routes.controller = *controller;
  routes.blocking = &(*runtime)->blocking();
  routes.clock = std::shared_ptr<const qv::Clock>(std::shared_ptr<void>(), &SystemClock::instance());
  routes.catalog = &*catalog;
  routes.file_system = &qv::files::real_file_system();
  routes.repository = repository;
  routes.factory =
      async::RwLock<engine::quant::algorithm::AlgorithmFactory>(engine::quant::algorithm::AlgorithmFactory::with_builtins(engine::quant::algorithm::OrderSource(std::make_shared<ManualClock>(UtcMillis{std::chrono::milliseconds{1'704'067'200'000}}), std::make_shared<SeededRandom>(7))));
  auto handlers = engine::api::runners::run_handlers(std::move(routes));
  if (!handlers) die(handlers.error().message());
  if (auto added = engine::api::routes::mount(router, engine::api::routes::route_table({.runs = std::move(*handlers)})); !added) {
    die(added.error().message());
  }

  // One GET through the router: the handler's reply, which must be 200.
  const auto get = [&](const std::string& target) -> std::string {
    // Routes are matched on the path alone, while the handler gets the whole target with its
    // query. With no question mark in the target, substr keeps all of it.
    const std::string path = target.substr(0, target.find('?'));
    auto match = router.match("GET", path);
    if (match.kind != engine::api::service::Router::Match::Kind::found) die("no route for " + target);
    engine::api::service::ApiRequest request;
    request.head.method = "GET";
    request.head.target = target;
    request.ids = match.ids;
    // Blocks the calling thread until the handler has finished, so a timed request lasts from the
    // routing to the complete reply. The outer test is for a handler that did not complete, the
    // ones below for the kind and status of its reply.
    auto reply = (*runtime)->block_on((*match.handler)(std::move(request)));
    if (!reply) die("the handler did not complete: " + reply.error().message());
    auto* response = std::get_if<net::ServerResponse>(&*reply);
    if (response == nullptr) die("no response");
    if (response->status != 200) die(fmt::format("{} answered {}: {}", target, response->status, response->body));
    // The move is needed because the body is a member reached through a pointer; without it the
    // whole text would be copied inside the timed request.
    return std::move(response->body);
  };
  // The path already ends in a query, so callers add further parameters with an ampersand.
  const auto run_path = [&](const RunRef& run, std::string_view route) {
    return fmt::format("/v1/runner/{}/run/{}/{}?algorithm={}", runner_id.to_string(), run.run.to_string(), route,
                       algo.to_string());
  };

  // Overwritten by each repeat, so the printed size is that of the latest reply. Of the three
  // performance pages just the backward one stores it.
  std::size_t bytes = 0;
  const std::string window_target = run_path(data_run, "data") + "&ticker=" + ticker.id.to_string() + "&interval=1h";
  const Timing window = median_ms(repeats, [&] { bytes = get(window_target).size(); });
  std::printf("data window: 5000 one-hour candles from %lld one-minute candles (%zu bytes), median %.2f ms (cpu %.2f)\n",
              static_cast<long long>(kCandleMinutes), bytes, window.wall_ms, window.cpu_ms);

  const std::string page = run_path(timeline_run, "performance") + "&resolution=1m&limit=5000&type=both";
  const Timing last_page = median_ms(repeats, [&] { bytes = get(page + "&direction=backward").size(); });
  // Starts 500,000 minutes in, halfway through the timeline.
  const Timing middle_page = median_ms(repeats, [&] {
    get(page + "&direction=forward&from=" +
        time_text::format_rfc3339(at(kStart + 500'000 * kMinute), time_text::Fraction::millis));
  });
  const Timing first_page = median_ms(repeats, [&] { get(page); });
  std::printf("performance: 5000-point pages of 1,000,000 steps (%zu bytes): last (backward) %.2f ms (cpu %.2f), "
              "middle (forward) %.2f ms (cpu %.2f), first %.2f ms (cpu %.2f)\n",
              bytes, last_page.wall_ms, last_page.cpu_ms, middle_page.wall_ms, middle_page.cpu_ms, first_page.wall_ms,
              first_page.cpu_ms);
  const double performance_ms = std::max({last_page.wall_ms, middle_page.wall_ms, first_page.wall_ms});

  const std::string actions_target = run_path(actions_run, "actions") + "&ticker=" + ticker.id.to_string();
  const Timing actions = median_ms(repeats, [&] { bytes = get(actions_target).size(); });
  std::printf("actions: 100000 orders of one ticker (%zu bytes), median %.2f ms (cpu %.2f)\n", bytes, actions.wall_ms,
              actions.cpu_ms);

  // The live run's steps, alone and with 50 clients polling its latest performance page.
  const std::string live_target = fmt::format("/v1/live/{}/performance?algorithm={}&resolution=1m&type=both&direction=backward",
                                              live_runner_id.to_string(), algo.to_string());
  {
    // Routed once in advance, so pollers repeat the handler and not the lookup. get cannot serve
    // here: it blocks its thread and ends the process on a bad reply, while a poller has to
    // suspend and count the failure.
    const std::string path = live_target.substr(0, live_target.find('?'));
    auto match = router.match("GET", path);
    if (match.kind != engine::api::service::Router::Match::Kind::found) die("no route for " + live_target);
    const auto handler = match.handler;
    const auto ids = match.ids;
    // The handler and ids are copied because match goes away with this block; live_target is
    // declared outside it and outlives the polls. The coroutine reads its captures from the lambda
    // object stored in live.poll, so that member must not be replaced while polls are running.
    live.poll = [handler, ids, &live_target]() -> asio::awaitable<bool> {
      engine::api::service::ApiRequest request;
      request.head.method = "GET";
      request.head.target = live_target;
      request.ids = ids;
      auto reply = co_await (*handler)(std::move(request));
      const auto* response = std::get_if<net::ServerResponse>(&reply);
      co_return response != nullptr && response->status == 200;
    };
  }
  auto finished = live.done.get_future();
  auto started = (*runtime)->block_on((*controller)->start_runner(live_runner_id, std::nullopt));
  if (!started || !*started) die("the live runner did not start");
  // Holds main until run sets done; the results in live are complete from then on.
  finished.wait();
  // A single failed poll voids the measurement: the load would not have been the one reported.
  if (live.failed_polls.load() != 0) die(fmt::format("{} polls of {} failed", live.failed_polls.load(), live_target));
  std::printf("live steps (history of %zu steps, %zu timed): alone median %.2f us, p99 %.2f us, max %.1f us; with %zu "
              "clients polling every %lld ms (%.0f polls/s) median %.2f us, p99 %.2f us, max %.1f us\n",
              engine::core::runner::controller::kLiveHistorySteps, kTimedSteps, live.quiet.median_us, live.quiet.p99_us,
              live.quiet.max_us, kPollers, static_cast<long long>(kPollEvery.count()), live.polls_per_s,
              live.polled.median_us, live.polled.p99_us, live.polled.max_us);
  std::printf("live steps' wait for the history's write lock: alone median %.2f us, p99 %.2f us; polled median %.2f "
              "us, p99 %.2f us, max %.1f us\n",
              live.quiet_wait.median_us, live.quiet_wait.p99_us, live.polled_wait.median_us, live.polled_wait.p99_us,
              live.polled_wait.max_us);
  std::printf("live_step_us alone=%.2f polled=%.2f p99_alone=%.2f p99_polled=%.2f\n", live.quiet.median_us,
              live.polled.median_us, live.quiet.p99_us, live.polled.p99_us);

  (*runtime)->shutdown();
  std::filesystem::remove_all(folder);
  std::printf("window_ms=%.1f performance_ms=%.1f actions_ms=%.1f\n", window.wall_ms, performance_ms, actions.wall_ms);
  return 0;
}

// The history routes of a recorded run, called through the router as the API serves them
// (handler, JSON reply and all; no socket): the data window of 5,000 one-hour candles folded
// from one-minute candles, a 5,000-point performance page of a one-million-step timeline, and
// the actions of a run with 100,000 orders. The files are generated first (not timed); each
// request then runs `repeats` times and the median is reported. The last line is
// `window_ms=… performance_ms=… actions_ms=…`.
//
//   qv_bench_history [folder] [repeats]      (default: a fresh folder under /tmp, 7)
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/random.h"
#include "quarvelline/engine/api/runners/run_routes.h"
#include "quarvelline/engine/core/journal/algorithm_journal.h"
#include "quarvelline/engine/core/runner/controller/runner_controller.h"
#include "quarvelline/engine/core/runner/queries/finished_run.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/runner_store.h"
#include "run_fixture.h"

namespace {

using namespace qv;
using namespace qv::bench::run_fixture;
using qv::engine::queries::RunRef;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "qv_bench_history: %s\n", what.c_str());
  std::exit(1);
}

void check(const Status<>& done) {
  if (!done) die(done.error().message());
}

}  // namespace

int main(int argc, char** argv) {
  auto setup = bench_setup("qv_bench_history", argc, argv);
  if (!setup) die(setup.error().message());
  const std::filesystem::path& folder = setup->folder;
  const int repeats = setup->repeats;
  const auto& catalog = market_data::MarketCatalog::instance();
  if (!catalog) die(catalog.error().message());
  const market::Ticker& ticker = catalog->tickers().front();
  const Uuid algo = make_id(0x33);
  const Uuid runner_id = make_id(0x01);
  const auto storage = folder / "storage";
  const auto repository = folder / "repository";

  std::printf("generating the recordings in %s ...\n", folder.c_str());
  const RunRef data_run{storage, runner_id, make_id(0x02)};
  check(write_candles(repository, ticker));
  check(write_run(storage, data_run, algo, ticker.id, kStart + kCandleMinutes * kMinute));
  const RunRef timeline_run{storage, runner_id, make_id(0x04)};
  check(write_run(storage, timeline_run, algo, ticker.id, kStart + 1'000'000 * kMinute));
  check(write_timeline(engine::journal::algorithm_file_path(storage, runner_id, timeline_run.run, algo), 1'000'000));
  const RunRef actions_run{storage, runner_id, make_id(0x03)};
  check(write_run(storage, actions_run, algo, ticker.id, kStart + 200'000 * kMinute));
  check(write_orders(engine::journal::journal_path(
                         engine::journal::algorithm_file_path(storage, actions_run.runner, actions_run.run, algo), "orders"),
                     algo, ticker.id, 100'000));
  // The runner itself, registered with the controller.
  runner::Runner bench_runner;
  bench_runner.id = runner_id;
  bench_runner.name = "bench";
  if (auto saved = runner::save_runner(bench_runner, runner::runner_file_path(storage, runner_id)); !saved) {
    die(saved.error().fmt());
  }

  auto runtime = async::Runtime::create({4, 4});
  if (!runtime) die(runtime.error().message());
  engine::controller::ControllerServices services;
  services.storage = storage;
  services.runtime = runtime->get();
  services.pool = engine::controller::WorkerPool::create(1);
  services.clock = std::shared_ptr<const qv::Clock>(std::shared_ptr<void>(), &SystemClock::instance());
  services.timers = std::shared_ptr<async::Timers>(std::shared_ptr<void>(), &async::SystemTimers::instance());
  services.random = std::make_shared<SeededRandom>(1);
  services.execute = [](engine::run::ExecutionContext&, engine::run::RunControl, std::shared_ptr<engine::run::RunEventSink>,
                        std::optional<engine::run::LiveHistory>) -> boost::asio::awaitable<Status<runner::RunnerError>> {
    co_return Status<runner::RunnerError>{};
  };
  auto controller = engine::controller::RunnerController::load(std::move(services));
  if (!controller) die(controller.error().message());

  engine::api::Router router;
  engine::api::runners::RunRouteServices routes;
  routes.controller = *controller;
  routes.blocking = &(*runtime)->blocking();
  routes.clock = std::shared_ptr<const qv::Clock>(std::shared_ptr<void>(), &SystemClock::instance());
  routes.catalog = &*catalog;
  routes.repository = repository;
  routes.factory =
      async::RwLock<quant::algorithm::AlgorithmFactory>(quant::algorithm::AlgorithmFactory::with_builtins());
  if (auto added = engine::api::runners::add_run_routes(router, std::move(routes)); !added) die(added.error().message());

  // One GET through the router: the handler's reply, which must be 200.
  const auto get = [&](const std::string& target) -> std::string {
    const std::string path = target.substr(0, target.find('?'));
    auto match = router.match("GET", path);
    if (match.kind != engine::api::Router::Match::Kind::found) die("no route for " + target);
    engine::api::ApiRequest request;
    request.head.method = "GET";
    request.head.target = target;
    request.ids = match.ids;
    auto reply = (*runtime)->block_on((*match.handler)(std::move(request)));
    if (!reply) die("the handler did not complete: " + reply.error().message());
    auto* response = std::get_if<net::ServerResponse>(&*reply);
    if (response == nullptr) die("no response");
    if (response->status != 200) die(fmt::format("{} answered {}: {}", target, response->status, response->body));
    return std::move(response->body);
  };
  const auto run_path = [&](const RunRef& run, std::string_view route) {
    return fmt::format("/v1/runner/{}/run/{}/{}?algorithm={}", runner_id.to_string(), run.run.to_string(), route,
                       algo.to_string());
  };

  std::size_t bytes = 0;
  const std::string window_target = run_path(data_run, "data") + "&ticker=" + ticker.id.to_string() + "&interval=1h";
  const Timing window = median_ms(repeats, [&] { bytes = get(window_target).size(); });
  std::printf("data window: 5000 one-hour candles from %lld one-minute candles (%zu bytes), median %.2f ms (cpu %.2f)\n",
              static_cast<long long>(kCandleMinutes), bytes, window.wall_ms, window.cpu_ms);

  const std::string page = run_path(timeline_run, "performance") + "&resolution=1m&limit=5000&type=both";
  const Timing last_page = median_ms(repeats, [&] { bytes = get(page + "&direction=backward").size(); });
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

  (*runtime)->shutdown();
  std::filesystem::remove_all(folder);
  std::printf("window_ms=%.1f performance_ms=%.1f actions_ms=%.1f\n", window.wall_ms, performance_ms, actions.wall_ms);
  return 0;
}

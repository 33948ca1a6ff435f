// The application's run phase and ordered shutdown over the real application state and runner
// controller, with stand-in runs and API servers, and time that moves only when the test says.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/log.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/engine/app/application.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/runner_store.h"
#include "quarvelline/engine/quant/algorithm/builtin/buy_and_hold.h"
#include "quarvelline/market_data/market_catalog.h"
#include "support/controller_fixture.h"

namespace qv::engine::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::runner::controller::fixture::Behaviour;
using core::runner::controller::fixture::StandInRuns;
using core::runner::controller::fixture::TestTimers;

// Servers that serve until they are asked to stop gracefully.
class IdleServers final : public Servers {
 public:
  IdleServers() {
    auto [tx, rx] = async::make_watch<bool>(false);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  boost::asio::awaitable<Status<ApplicationError>> run() override {
    (void)co_await rx_->wait_for([](bool stop) { return stop; });
    log::Target("API").info("All servers exited without errors. Stopping the process.");
    co_return Status<ApplicationError>{};
  }
  void begin_graceful_stop(std::chrono::milliseconds) override { (void)tx_->send(true); }
  boost::asio::awaitable<void> listening() override { co_return; }

 private:
  std::optional<async::WatchSender<bool>> tx_;
  std::optional<async::WatchReceiver<bool>> rx_;
};

// The console's interrupt, pressed by the test.
class TestInterrupt final : public StopWait {
 public:
  explicit TestInterrupt(async::WatchReceiver<bool> pressed) : pressed_(std::move(pressed)) {}
  boost::asio::awaitable<bool> wait() override {
    auto got = co_await pressed_.wait_for([](bool p) { return p; });
    if (!got) co_return false;
    log::Target("APPLICATION").info("Interrupted");
    co_return true;
  }

 private:
  async::WatchReceiver<bool> pressed_;
};

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) /
            ("application_" + std::to_string(::getpid()) + "_" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    log_ = std::make_shared<log::CapturingSink>();
    log::install(log_, log::Level::debug);
    runtime_ = std::move(*async::Runtime::create({.workers = 2, .blocking_threads = 2}));
    timers_ = std::make_shared<TestTimers>();
    steps_ = std::make_shared<TestTimers>();
    runs_ = std::make_shared<StandInRuns>(steps_, root_ / "storage");
    auto [tx, rx] = async::make_watch<bool>(false);
    press_.emplace(std::move(tx));
    pressed_.emplace(std::move(rx));
  }
  void TearDown() override {
    runtime_->shutdown();
    log::install(std::make_shared<log::CapturingSink>(), log::Level::off);
    fs::remove_all(root_);
  }

  // A stored backtest runner over the first ticker of the catalogue.
  Uuid store_runner(std::string_view id_text, Behaviour behaviour) {
    const auto& catalog = market_data::MarketCatalog::instance();
    EXPECT_TRUE(catalog.has_value());
    const sdk::market::Ticker& ticker = catalog->tickers().front();
    core::runner::records::Runner r = core::runner::records::fixture::simulation_runner(id_text);
    core::broker::SimulatorConfig settings;
    settings.primary_quote_asset = ticker.quote;
    settings.initial_holdings[ticker.quote] = 1000.0;
    r.config = core::broker::BrokerConfig::simulated(settings);
    const Uuid source = core::runner::records::fixture::id("00000000-0000-4000-8000-0000000000c1");
    r.data[source] = core::runner::records::DataSetDescription{ticker.id, sdk::quant::Interval::OneHour,
                                                core::runner::records::fixture::at("2024-01-01T00:00:00Z"),
                                                core::runner::records::fixture::at("2024-02-01T00:00:00Z")};
    r.algorithms[core::runner::records::fixture::id("00000000-0000-4000-8000-0000000000d1")] = core::runner::records::AlgorithmDescription{
        quant::algorithm::builtin::BuyAndHoldAlgorithm::build_definition().id, std::nullopt, std::nullopt, {source}};
    const fs::path path = core::runner::records::runner_file_path(root_ / "storage", r.id);
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(core::runner::records::save_runner(qv::files::real_file_system(), r, path));
    runs_->behave(r.id, behaviour);
    return r.id;
  }

  ApplicationParts parts() {
    ApplicationParts p;
    p.environment = Environment();
    const fs::path root = root_;
    p.load_config = [root](const Environment&) -> Result<core::config::Config, core::config::ConfigError> {
      core::config::Config c;
      c.core.storage_dir = (root / "storage").string();
      c.provider.catalog_dir = (root / "data").string();
      return c;
    };
    p.init_logging = [](const core::config::LoggerConfig&, const Environment&) { return Status<std::string>{}; };
    p.seams.clock = std::make_shared<ManualClock>(UtcMillis{std::chrono::milliseconds{1'767'225'600'000}});
    p.seams.timers = timers_;
    p.seams.random = std::make_shared<SeededRandom>(7);
    p.seams.file_system = &files::real_file_system();
    p.seams.key_store = std::make_shared<const secrets::KeyStore>(secrets::KeyStore::memory());
    p.build_state = [this, seams = p.seams](std::shared_ptr<const core::config::Config> config, async::Runtime& runtime) {
      core::state::StateParts sp;
      sp.seams = seams;
      sp.executor = [runs = runs_](const core::state::RunWiring&) { return runs->executor(); };
      return core::state::build_app_state(std::move(config), runtime, std::move(sp));
    };
    p.make_servers = [](std::shared_ptr<const AppState>, async::Runtime&) -> std::unique_ptr<Servers> {
      return std::make_unique<IdleServers>();
    };
    p.wait_for_interrupt = [this](boost::asio::any_io_executor) -> std::unique_ptr<StopWait> {
      return std::make_unique<TestInterrupt>(*pressed_);
    };
    p.random = &random_;
    return p;
  }

  // Moves the time on in steps of 250 ms whenever something sleeps, until `done` holds. Time
  // stands still while a stand-in run is between two steps, while a run's supervisor is
  // finishing it (its stand-in has returned, its supervisor has not ended), and during the
  // shutdown's wait while its poll is awake (it may be about to end the wait), so that the waits
  // measure the runs, not the speed of the test. No bound in real time: what happens, and in
  // which order, depends on the injected time only, however slowly a loaded machine runs the
  // threads waited for (a wait that never ends is ended by the test's own time limit in ctest).
  void drive_until(const std::function<bool()>& done) {
    while (!done()) {
      const std::size_t stepping = steps_->pending();
      // Nothing asleep, nothing to move on.
      const bool asleep = timers_->pending() + stepping > 0;
      const bool settled = asleep && stepping == static_cast<std::size_t>(runs_->active()) &&
                           (stepping > 0 || !finishing()) && (!shutting_down_ || timers_->a_poll_sleeps_undisturbed());
      if (settled) {
        timers_->advance(250ms);
        steps_->advance(250ms);
        if (after_advance_) after_advance_();
      }
      std::this_thread::yield();
    }
  }

  // Whether a run's supervisor is still finishing it: its stand-in has returned, but the
  // supervisor has not ended (the records, the runner's status and its save are its last steps).
  bool finishing() const {
    return state_ && runs_->active() == 0 && state_->runner_controller->supervising() > 0;
  }

  // The log's messages of the application and the runner controller, in order.
  std::vector<std::string> shutdown_lines() const {
    std::vector<std::string> out;
    bool after = false;
    for (const auto& line : log_->lines()) {
      if (line.message == "Interrupted") after = true;
      if (after && (line.target == "APPLICATION" || line.target == "RUNNER")) {
        out.push_back(line.message);
      }
    }
    return out;
  }

  fs::path root_;
  std::shared_ptr<log::CapturingSink> log_;
  std::unique_ptr<async::Runtime> runtime_;
  std::shared_ptr<TestTimers> timers_;  // the controller's
  std::shared_ptr<TestTimers> steps_;   // the stand-in runs', moved on with the controller's
  std::shared_ptr<StandInRuns> runs_;
  SeededRandom random_{11};
  std::shared_ptr<const AppState> state_;
  std::vector<Uuid> started_;
  std::function<void()> after_advance_;
  // Set while the shutdown waits for the runs: time moves only while its poll sleeps.
  bool shutting_down_ = false;
  std::optional<async::WatchSender<bool>> press_;
  std::optional<async::WatchReceiver<bool>> pressed_;
};

TEST_F(ApplicationTest, TheOrderedShutdownStopsTheRunsInFlightWithinItsBoundedWait) {
  const std::string stopped_runs = "Stopping 2 run(s) still in flight";
  struct Case {
    std::string name;
    std::vector<Behaviour> runs;
    // The shutdown's lines after "Interrupted", with "run" standing for each "Stopping run {} of
    // runner {}" and "kill" for each "Run {} did not stop within 30s; killing it".
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"no run in flight", {}, {"Interrupted", "Shutting down", "Stopped"}},
      {"two runs that stop",
       {Behaviour::honour, Behaviour::honour},
       {"Interrupted", "Shutting down", stopped_runs, "run", "run", "Every run has wound down", "Stopped"}},
      {"a run that never winds down",
       {Behaviour::stuck_finish},
       {"Interrupted", "Shutting down", "Stopping 1 run(s) still in flight", "run", "kill",
        "1 run(s) had not wound down after 35s; exiting anyway, and their part files will be left unmerged",
        "Stopped"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    log::install(log_ = std::make_shared<log::CapturingSink>(), log::Level::debug);
    (void)press_->send(false);
    fs::remove_all(root_);
    // Fresh time for each case: the sleeps of the one before are no one's business here.
    timers_ = std::make_shared<TestTimers>();
    steps_ = std::make_shared<TestTimers>();
    runs_ = std::make_shared<StandInRuns>(steps_, root_ / "storage");
    std::vector<Uuid> runners;
    for (std::size_t k = 0; k < c.runs.size(); ++k) {
      runners.push_back(store_runner(fmt::format("00000000-0000-4000-8000-{:06}{:06}", round, k + 1), c.runs[k]));
    }
    state_.reset();
    started_.clear();
    // Built on a runtime thread, read here: handed over under a lock.
    std::mutex built_mutex;
    std::shared_ptr<const AppState> built_state;
    ApplicationParts p = parts();
    p.build_state = [inner = p.build_state, &built_mutex, &built_state](std::shared_ptr<const core::config::Config> config,
                                                                         async::Runtime& rt)
        -> boost::asio::awaitable<Result<std::shared_ptr<const AppState>, ApplicationError>> {
      auto built = co_await inner(std::move(config), rt);
      if (built) {
        std::lock_guard lock(built_mutex);
        built_state = *built;
      }
      co_return built;
    };
    auto state_built = [&] {
      std::lock_guard lock(built_mutex);
      return built_state;
    };
    Application application(*runtime_, std::move(p));
    auto ran = runtime_->spawn(application.run());
    drive_until([&] { return log_->contains("RUNNER", log::Level::info, "Loaded "); });
    drive_until([&] { return state_built() != nullptr; });

    const std::shared_ptr<const AppState> state = state_built();
    state_ = state;
    auto receiver = std::make_shared<core::events::EventReceiver>(state->events.subscribe());
    for (const Uuid& r : runners) {
      auto run = runtime_->block_on(state->runner_controller->start_runner(r, std::nullopt));
      ASSERT_TRUE(run.has_value() && run->has_value()) << (run && !*run ? run->error().message() : "");
      started_.push_back(**run);
    }
    drive_until([&] { return runs_->active() == static_cast<int>(c.runs.size()); });

    (void)press_->send(true);
    // Time stands still until the shutdown has asked every run to stop and waits: its poll, the
    // stand-ins' steps and one escalation per run all sleep.
    while (!ran.is_finished() && !(timers_->polls() > 0 && timers_->pending() >= 1 + started_.size())) {
      std::this_thread::yield();
    }
    shutting_down_ = !ran.is_finished();
    // The escalation's warning is logged by a task of its own once its sleep has ended: time
    // stands still until it has been, for each run still in flight then.
    const auto grace_at = timers_->now() + 30s;
    bool graced = false;
    after_advance_ = [&] {
      if (graced || timers_->now() < grace_at) return;
      graced = true;
      std::size_t in_flight = 0;
      for (const Uuid& run : started_) {
        auto flying = runtime_->block_on(state_->runner_controller->is_in_flight(run));
        if (flying && *flying) ++in_flight;
      }
      const auto kills = [&] {
        std::size_t n = 0;
        for (const auto& l : log_->lines()) n += l.message.find(" did not stop within 30s; killing it") != std::string::npos;
        return n;
      };
      while (kills() < in_flight) std::this_thread::yield();
    };
    drive_until([&] { return ran.is_finished(); });
    after_advance_ = nullptr;
    shutting_down_ = false;
    auto outcome = runtime_->block_on(ran.join());
    ASSERT_TRUE(outcome.has_value() && outcome->has_value());

    std::vector<std::string> lines = shutdown_lines();
    std::erase_if(lines, [](const std::string& m) {
      // The runs' own ends and their runners' status lines.
      return m.rfind("Runner ", 0) == 0 || (m.rfind("Run ", 0) == 0 && m.ends_with(" was cancelled"));
    });
    for (auto& m : lines) {
      if (m.rfind("Stopping run ", 0) == 0) m = "run";
      if (m.rfind("Run ", 0) == 0 && m.find(" did not stop within 30s; killing it") != std::string::npos) m = "kill";
    }
    EXPECT_EQ(lines, c.lines) << [&] {
      std::string all;
      for (;;) {
        auto e = receiver->try_recv();
        if (!e) break;
        all += (*e)->topic.to_string() + " " + json::dump((*e)->payload) + "\n";
      }
      for (const auto& l : log_->lines()) all += l.target + ": " + l.message + "\n";
      return all;
    }();
    for (const Uuid& run : started_) {
      const bool named = log_->contains("RUNNER", log::Level::info, "Stopping run " + run.to_string() + " of runner ");
      EXPECT_TRUE(named) << run.to_string();
    }

    // The runs left behind are driven to their end before the next case.
    drive_until([&] { return runs_->active() == 0; });
    auto quiet = runtime_->spawn(state->runner_controller->shutdown());
    drive_until([&] { return quiet.is_finished(); });
  }
}

}  // namespace
}  // namespace qv::engine::app

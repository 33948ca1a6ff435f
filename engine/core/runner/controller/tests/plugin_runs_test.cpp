// Runs of plug-in and remote strategies through the run loop, from the controller's start to the
// recorded end: the seed an instance is made with, and a plug-in step that never returns.
#include "quarvelline/engine/core/runner/controller/runner_controller.h"
#include "quarvelline/base/async/asio.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/files.h"
#include "quarvelline/engine/core/journal/journal_files.h"
#include "quarvelline/engine/core/journal/table.h"
#include "quarvelline/engine/core/runner/records/execution_info.h"
#include "quarvelline/engine/core/runner/records/run_checkpoint.h"
#include "quarvelline/engine/core/runner/records/run_listing.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/data/repository/repository_layout.h"
#include "quarvelline/engine/quant/algorithm/plugin/algorithm.h"
#include "quarvelline/engine/quant/algorithm/plugin/library.h"
#include "quarvelline/engine/quant/remote/remote_algorithm.h"
#include "quarvelline/testing/strategy_server.h"
#include "support/candle_fixture.h"
#include "support/controller_fixture.h"
#include "support/fake_services.h"

namespace qv::engine::core::runner::controller {
namespace {

namespace fs = std::filesystem;
namespace data_fixture = quant::data::fixture;
using namespace std::chrono_literals;
using fixture::ControllerFixture;
using records::fixture::id;
using sdk::quant::algorithm::AlgorithmId;

const Uuid kRunner = id("bbbbbbbb-0000-4000-8000-000000000001");
const AlgorithmId kStuck("c0ffee00-0000-4000-8000-000000000004");
const AlgorithmId kSeeded("c0ffee00-0000-4000-8000-000000000005");
// The stuck library's step that never returns: after the first part of the run's timeline.
constexpr std::uint64_t kStuckStep = 2100;

fs::path variant(std::string_view name) { return fs::path(QV_TEST_PLUGINS) / ("libvariant_" + std::string(name) + ".so"); }

// A second handle on a test library the run has loaded, for its probes.
class Probe {
 public:
  explicit Probe(const fs::path& path) : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    if (handle_ == nullptr) throw std::runtime_error("the library is not loaded: " + path.string());
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() { ::dlclose(handle_); }

  template <class F>
  F fn(const char* name) const {
    void* found = ::dlsym(handle_, name);
    if (found == nullptr) throw std::runtime_error(std::string("no ") + name);
    F f = nullptr;
    std::memcpy(&f, &found, sizeof f);
    return f;
  }

 private:
  void* handle_;
};

// SplitMix64, as the seeded library draws its values.
double draw(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1p-53;
}

class PluginRunsTest : public ::testing::Test {
 protected:
  ~PluginRunsTest() override {
    // A stuck step is let go before the fixture ends, and its supervisor waited for.
    if (stuck_) {
      stuck_->fn<void (*)()>("qvt_release")();
      EXPECT_TRUE(f_.eventually([&] { return f_.controller().supervising() == 0; }))
          << "the abandoned run's supervisor did not end once its step returned";
    }
  }

  // `months` month files of hourly candles from January 2024 on.
  void write_months(int months) {
    const std::int64_t starts[] = {1'704'067'200'000, 1'706'745'600'000, 1'709'251'200'000, 1'711'929'600'000};
    const std::size_t days[] = {31, 29, 31, 30};
    for (int m = 0; m < months; ++m) {
      const data::repository::Month month{std::chrono::year{2024}, std::chrono::month{static_cast<unsigned>(m + 1)},
                                          std::chrono::day{1}};
      data_fixture::write_candle_file(
          data::repository::month_file_path(data_, ControllerFixture::ticker(), sdk::quant::Interval::OneHour, month),
          data_fixture::candles_from(starts[m], days[m] * 24, 3'600'000));
    }
    end_ = records::fixture::at(months == 1 ? "2024-02-01T00:00:00Z" : "2024-04-01T00:00:00Z");
  }

  // Stores the runner: one instance of `algorithm` over the hourly candles written.
  void store(const AlgorithmId& algorithm, std::optional<json::Value> parameters = std::nullopt) {
    records::Runner r = records::fixture::simulation_runner(kRunner.to_string());
    broker::SimulatorConfig settings;
    settings.primary_quote_asset = ControllerFixture::ticker().quote;
    settings.initial_holdings[settings.primary_quote_asset] = 1000.0;
    r.config = broker::BrokerConfig::simulated(settings);
    r.data[ControllerFixture::kSource] = records::DataSetDescription{
        ControllerFixture::ticker().id, sdk::quant::Interval::OneHour, records::fixture::at("2024-01-01T00:00:00Z"), end_};
    r.algorithms[ControllerFixture::kInstance] =
        records::AlgorithmDescription{algorithm, std::nullopt, std::move(parameters), {ControllerFixture::kSource}};
    f_.store(r);
  }

  // The controller over the run loop, with the test libraries named and the Remote kind.
  void load(const std::vector<std::string>& libraries) {
    f_.load([&](ControllerServices& s) {
      auto orders = quant::algorithm::OrderSource(s.clock, std::make_shared<SeededRandom>(5));
      auto factory = quant::algorithm::AlgorithmFactory::with_builtins(orders);
      for (const std::string& name : libraries) {
        auto library = quant::algorithm::plugin::PluginLibrary::load(variant(name));
        ASSERT_TRUE(library) << library.error().message();
        (*library)->install_log_sink();
        for (const auto& definition : (*library)->algorithms()) {
          ASSERT_TRUE(quant::algorithm::plugin::register_plugin(factory, definition, *library, orders));
        }
      }
      remote_threads_ = std::make_shared<quant::remote::RemoteSessions>(f_.runtime());
      auto remote = std::make_shared<quant::remote::RemoteServices>(quant::remote::RemoteServices{
          orders, std::make_shared<SeededRandom>(6),
          quant::remote::SessionSeams{
              std::shared_ptr<async::Timers>(&async::SystemTimers::instance(), [](async::Timers*) {}), remote_threads_,
              nullptr},
          "0.1.0-alpha.1"});
      ASSERT_TRUE(quant::remote::register_remote_algorithm(factory, remote));
      s.factory = async::RwLock<quant::algorithm::AlgorithmFactory>(std::move(factory));

      auto catalog = std::make_shared<data_fixture::FakeCatalog>();
      catalog->add(ControllerFixture::ticker());
      run::RunServices r;
      r.storage = f_.storage();
      r.file_system = &files::real_file_system();
      r.sources.data.catalog = catalog;
      r.sources.data.repository_root = data_;
      r.sources.data.bus = std::make_shared<data_fixture::FakeBus>();
      r.sources.data.downloads = std::make_shared<data_fixture::FakeDownloads>(data_, ControllerFixture::ticker());
      r.sources.data.clock = s.clock;
      r.sources.data.blocking = &f_.runtime().blocking();
      r.sources.data.file_system = &files::real_file_system();
      r.blocking = &f_.runtime().blocking();
      r.clock = s.clock;
      r.start_time = records::fixture::at("2024-01-01T00:00:00Z");
      // The run's clock stands still: a checkpoint at every part's steps, not once a second.
      r.checkpoint_interval = std::chrono::milliseconds(0);
      s.execute = loop_executor(std::move(r));
    });
    for (const std::string& name : libraries) {
      if (name == "stuck") stuck_.emplace(variant(name));
    }
  }

  RunId start() {
    auto started = f_.block(f_.controller().start_runner(kRunner, std::nullopt));
    EXPECT_TRUE(started) << started.error().message();
    return started ? *started : RunId{};
  }
  // Waits until the run has left the runs in flight and its runner's status is recorded.
  void wait_ended(const RunId& run) {
    ASSERT_TRUE(f_.eventually([&] { return !f_.in_flight(run); })) << "the run did not end";
    ASSERT_TRUE(f_.eventually([&] {
      auto r = f_.registered(kRunner);
      const auto events = f_.events().under(kRunner);
      return r && r->status != RunnerStatus::running && !events.empty() &&
             events.back().starts_with(R"({"kind":"state_change")") && !events.back().ends_with(R"("running"})");
    })) << "the runner's status was not recorded";
  }
  records::ExecutionInfo info_of(const RunId& run) {
    auto info = records::read_run_info(files::real_file_system(), f_.storage(), kRunner, run);
    EXPECT_TRUE(info) << info.error().fmt();
    return info ? *info : records::ExecutionInfo{};
  }
  fs::path instance_file(const RunId& run) const {
    return journal::algorithm_file_path(f_.storage(), kRunner, run, ControllerFixture::kInstance);
  }
  // The stuck library's step, reached, and the first part of the run's timeline written with the
  // checkpoint that counts it.
  void wait_stuck(const RunId& run) {
    ASSERT_TRUE(f_.eventually([&] { return stuck_->fn<int (*)()>("qvt_stuck")() == 1; }))
        << "the plug-in never reached its stuck step";
    EXPECT_TRUE(f_.log().has(log::Level::info, "stuck: stuck in step " + std::to_string(kStuckStep) + " (stuck step 1)"));
    const fs::path folder = f_.run_directory_of(kRunner, run);
    const std::string part = ControllerFixture::kInstance.to_string() + ".part-";
    ASSERT_TRUE(f_.eventually([&] {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().filename().string().starts_with(part)) return true;
      }
      return false;
    })) << "the timeline's first part was not written";
    ASSERT_TRUE(f_.eventually([&] {
      auto checkpoint = records::load_run_checkpoint(files::real_file_system(), folder);
      return checkpoint && *checkpoint && (*checkpoint)->steps == 2000;
    })) << "the run's checkpoint after the timeline's first part was not written";
  }
  // What a stuck run leaves once it is recorded as abandoned: its end as cancelled at the steps
  // its recovered timeline covers, every recording merged, nothing half written, the runner
  // ready and free to start again, no run binding the plug-in.
  void expect_abandoned(const RunId& run, std::string_view asked) {
    const std::string id = run.to_string();
    EXPECT_TRUE(f_.log().has(log::Level::warn, "Run " + id + " did not " + std::string(asked) + " within 30s; killing it"));
    EXPECT_TRUE(f_.log().has(log::Level::warn, "Run " + id + " of runner " + kRunner.to_string() +
                                                  " ignored a stop for 30s and was killed; its broker timeline was "
                                                  "not flushed"));
    const records::ExecutionInfo info = info_of(run);
    EXPECT_EQ(info.outcome, records::RunOutcome(records::Cancelled{}));
    EXPECT_EQ(info.steps_completed, 2000U) << "the steps of the timeline's part written before the stuck step";
    const auto registered = f_.registered(kRunner);
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->status, RunnerStatus::ready);
    EXPECT_FALSE(registered->paused_run);
    EXPECT_EQ(f_.stored(kRunner).status, RunnerStatus::ready);
    const fs::path folder = f_.run_directory_of(kRunner, run);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
      EXPECT_FALSE(files::is_temporary_sibling_name(name)) << name;
    }
    EXPECT_TRUE(fs::exists(folder / "results.json"));
    auto timeline = journal::read_table(files::real_file_system(), instance_file(run), std::vector<std::string>{"free"},
                                        "Failed to open");
    ASSERT_TRUE(timeline) << timeline.error().message();
    EXPECT_EQ(timeline->rows, 2000U);
    EXPECT_TRUE(f_.block(f_.controller().runs_binding_plugin({kStuck})).empty());
    EXPECT_EQ(f_.controller().left_behind(), 1U);
    EXPECT_EQ(f_.controller().supervising(), 1U);
  }
  // A run started and ended as completed, with its recorded seed.
  std::pair<RunId, records::ExecutionInfo> completed_run() {
    const RunId run = start();
    wait_ended(run);
    records::ExecutionInfo info = info_of(run);
    if (info.outcome != records::RunOutcome(records::Completed{}) || !info.seed) {
      [] { FAIL() << "the run did not complete with a seed"; }();
    }
    return {run, std::move(info)};
  }
  // Three months of candles, a runner of the stuck library, and its run started and stuck.
  RunId start_stuck() {
    write_months(3);
    store(kStuck);
    load({"stuck"});
    stuck_->fn<void (*)(std::uint64_t)>("qvt_set_stuck_step")(kStuckStep);
    const RunId run = start();
    wait_stuck(run);
    return run;
  }
  // Lets the stuck step go; the abandoned run's supervisor then ends by itself.
  void release() {
    stuck_->fn<void (*)()>("qvt_release")();
    EXPECT_TRUE(f_.eventually([&] { return f_.controller().left_behind() == 0; }));
  }

  ControllerFixture f_{"plugin-runs"};
  fs::path data_ = f_.storage().parent_path() / (f_.storage().filename().string() + "-data");
  Instant end_{};
  std::optional<Probe> stuck_;
  std::shared_ptr<quant::remote::RemoteSessions> remote_threads_;
};

// The case of the outside check: a step (here one after the first timeline part) never returns,
// the run is stopped, and 30 s later it is recorded as cancelled and its runner starts again,
// while its thread stays where it is.
TEST_F(PluginRunsTest, AStepThatNeverReturnsIsAbandonedAfterTheStopsGracePeriod) {
  const RunId run = start_stuck();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(f_.block(f_.controller().stop_run(run)));
  f_.advance_when(1, 29s);
  EXPECT_TRUE(f_.in_flight(run));
  f_.advance_when(1, 1s);
  wait_ended(run);
  expect_abandoned(run, "stop");

  // A new start is accepted and runs on the other pool worker; the step stuck before goes on
  // once let go, and nothing of it reaches the abandoned run's folder or its events.
  const auto events_before = f_.events().under(kRunner).size();
  const RunId next = start();
  EXPECT_NE(next, run);
  release();
  wait_ended(next);
  const records::ExecutionInfo again = info_of(next);
  EXPECT_EQ(again.outcome, records::RunOutcome(records::Completed{}));
  EXPECT_EQ(again.steps_completed, 2184U);
  EXPECT_EQ(info_of(run).outcome, records::RunOutcome(records::Cancelled{}));
  const auto events = f_.events().under(kRunner);
  for (std::size_t i = events_before; i < events.size(); ++i) {
    EXPECT_EQ(events[i].find(run.to_string()), std::string::npos) << events[i];
  }
  for (const auto& entry : fs::recursive_directory_iterator(f_.run_directory_of(kRunner, run))) {
    EXPECT_EQ(entry.path().filename().string().find(".part-"), std::string::npos) << entry.path();
  }
}

TEST_F(PluginRunsTest, AStepThatNeverReturnsIsAbandonedAfterThePausesGracePeriod) {
  const RunId run = start_stuck();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(f_.block(f_.controller().pause_run(run)));
  f_.advance_when(1, 30s);
  wait_ended(run);
  expect_abandoned(run, "pause");
  EXPECT_FALSE(fs::exists(records::run_directory(f_.storage(), kRunner, run) / "state.json"));
  release();
}

TEST_F(PluginRunsTest, ShutdownAbandonsAStuckRunAndEndsBeforeItsDeadline) {
  const RunId run = start_stuck();
  if (HasFatalFailure()) return;
  std::atomic<bool> done{false};
  std::thread driver([&, controller = f_.shared()] {
    f_.block([](std::shared_ptr<RunnerController> c, std::atomic<bool>* d) -> boost::asio::awaitable<void> {
      co_await c->shutdown();
      *d = true;
    }(controller, &done));
  });
  ASSERT_TRUE(f_.eventually(
      [&] { return f_.log().sink().contains("RUNNER", log::Level::info, "Stopping 1 run(s) still in flight"); }));
  // Time moves on while the shutdown's poll sleeps (never again before it has looked) and the
  // run's grace timer is asleep; once that is due, only after the run is recorded and its
  // supervisor left behind, however long a loaded machine takes for that.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done && std::chrono::steady_clock::now() < limit) {
    if (f_.timers().a_poll_sleeps_undisturbed() &&
        (f_.timers().a_grace_sleeps_undisturbed() || f_.controller().left_behind() == 1)) {
      f_.timers().advance(250ms);
    }
    std::this_thread::yield();
  }
  driver.join();
  ASSERT_TRUE(done) << "the shutdown did not end";
  EXPECT_TRUE(f_.log().has(log::Level::info, "Every run has wound down"));
  EXPECT_FALSE(f_.log().sink().contains("RUNNER", log::Level::warn, "had not wound down"));
  expect_abandoned(run, "stop");
  release();
}

// An instance is made once, with its run's seed (and a run's seed is its own): no check before
// the run makes it with another, and the run logs no fault for seeding it.
TEST_F(PluginRunsTest, APluginInstanceIsMadeWithItsRunsSeed) {
  write_months(1);
  store(kSeeded);
  load({"seeded"});
  const Probe seeded(variant("seeded"));
  std::vector<std::uint64_t> seeds;
  std::vector<std::vector<double>> values;
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const auto [run, info] = completed_run();
    if (HasFatalFailure()) return;
    const std::uint64_t seed = run::instance_seed(*info.seed, ControllerFixture::kInstance);
    EXPECT_EQ(seeded.fn<std::uint64_t (*)()>("qvt_last_seed")(), seed);
    EXPECT_EQ(seeded.fn<std::uint64_t (*)(std::uint32_t)>("qvt_calls")(0), static_cast<std::uint64_t>(k + 1))
        << "one instance per run";
    auto table = journal::read_table(files::real_file_system(), journal::journal_path(instance_file(run), "indicators"),
                                     std::vector<std::string>{"draw"}, "Failed to open");
    ASSERT_TRUE(table) << table.error().message();
    ASSERT_EQ(table->rows, 744U);
    const auto& drawn = std::get<std::vector<double>>(table->find("draw")->values);
    // The values are those of the run's seed, step by step: the same seed gives the same run.
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < drawn.size(); ++i) ASSERT_EQ(drawn[i], draw(state)) << "step " << i;
    seeds.push_back(*info.seed);
    values.push_back(drawn);
  }
  EXPECT_NE(seeds[0], seeds[1]);
  EXPECT_NE(values[0], values[1]);
  EXPECT_FALSE(f_.log().mentions("seeded after"));
}

// The same for a remote program: its one session per run opens with the run's seed.
TEST_F(PluginRunsTest, ARemoteSessionOpensWithItsRunsSeed) {
  auto server = testing::StrategyServer::start();
  ASSERT_TRUE(server) << server.error().message();
  write_months(1);
  store(quant::remote::remote_algorithm_definition().id, *json::parse_value(R"({"url":")" + (*server)->http_url() + R"("})"));
  load({});
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const auto [run, info] = completed_run();
    if (HasFatalFailure()) return;
    const auto opened = (*server)->received("initialize");
    ASSERT_EQ(opened.size(), static_cast<std::size_t>(k + 1)) << "one session per run";
    EXPECT_EQ(json::parse_value(opened.back().params)->find("seed")->as_unsigned(),
              run::instance_seed(*info.seed, ControllerFixture::kInstance));
  }
  EXPECT_FALSE(f_.log().mentions("seeded after"));
  EXPECT_EQ(remote_threads_->join_all(std::chrono::seconds(20)), 0U);
}

}  // namespace
}  // namespace qv::engine::core::runner::controller

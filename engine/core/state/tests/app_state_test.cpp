/*
 * Checks start-up as a whole by running build_app_state on a real runtime against a storage tree
 * in a temporary folder, then looking at the state, the folders and the captured log. The fixture
 * makes a new root folder, log sink and runtime for each test. Tests that need earlier data put it
 * on disk first, since start-up reads the stored runners and plug-ins while it builds. Clock,
 * timers and random source are replaced by controllable ones, but files are real. Failures are
 * compared by error kind and by the start of the displayed message.
 */
#include "quarvelline/engine/core/state/app_state.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/log.h"
#include "quarvelline/base/threads.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/runner_store.h"

namespace qv::engine::core::state {
namespace {

namespace fs = std::filesystem;

// Owns what one test shares with the state it builds: the root folder, the log sink and the
// runtime. The helpers wait for coroutines through runtime_->block_on, so test bodies stay
// ordinary blocking code.
class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart and the test's name keeps the tests of
    // one process apart.
    root_ = fs::path(::testing::TempDir()) /
            ("app_state_" + std::to_string(::getpid()) + "_" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Process ids are reused, so a folder left by a run that ended early could otherwise pass for
    // stored runners or plug-ins.
    fs::remove_all(root_);
    fs::create_directories(root_);
    log_ = std::make_shared<log::CapturingSink>();
    // Installed at trace level before anything is built, because several tests compare lines that
    // start-up itself logs.
    log::install(log_, log::Level::trace);
    auto made = async::Runtime::create({.workers = 2, .blocking_threads = 2});
    // A fatal failure in SetUp keeps the test body from running, so runtime_ is not used while it
    // is null.
    ASSERT_TRUE(made.has_value());
    runtime_ = std::move(*made);
  }
  void TearDown() override {
    // The runtime goes first, while the sink and the folder that its work may still use are there.
    runtime_.reset();
    log::install(std::make_shared<log::CapturingSink>(), log::Level::off);
    fs::remove_all(root_);
  }

  // A new configuration on each call, which a test may change before it hands it to build. Both
  // folders lie under root_ and neither exists yet; "data/deep" has two missing levels, so
  // start-up has to create parents as well.
  std::shared_ptr<config::Config> config() {
    auto c = std::make_shared<config::Config>();
    c->core.storage_dir = (root_ / "storage").string();
    c->provider.catalog_dir = (root_ / "data" / "deep").string();
    return c;
  }

  // The parts of a start-up on manual time and a seeded random source.
  static StateParts test_parts() {
    // Everything is made anew on each call, so two builds share no clock or random state. The
    // fixed seed makes the random source repeat the same sequence from one run to the next.
    StateParts parts;
    parts.seams.clock = std::make_shared<ManualClock>(UtcMillis{std::chrono::milliseconds{1'767'225'600'000}});
    parts.seams.timers = std::make_shared<async::ManualTimers>();
    parts.seams.random = std::make_shared<SeededRandom>(3);
    parts.seams.file_system = &files::real_file_system();
    parts.seams.key_store = std::make_shared<const secrets::KeyStore>(secrets::KeyStore::memory());
    return parts;
  }

  // Two results are nested here: the outer one tells whether block_on ran the coroutine to its
  // end, and the inner one, which is returned, whether start-up succeeded. Tests of failing
  // start-ups therefore look only at the returned error. The default argument is evaluated on each
  // call, so every build without explicit parts gets its own.
  Result<std::shared_ptr<const AppState>, ApplicationError> build(std::shared_ptr<const config::Config> c,
                                                                  StateParts parts = test_parts()) {
    auto done = runtime_->block_on(build_app_state(std::move(c), *runtime_, std::move(parts)));
    EXPECT_TRUE(done.has_value());
    return std::move(*done);
  }

  // The runners the controller holds.
  std::size_t runner_count(const AppState& state) {
    // The controller is passed as a parameter rather than captured, so the coroutine's own frame
    // keeps it alive across the suspension. A failed read counts as 0.
    auto counted = runtime_->block_on([](std::shared_ptr<runner::controller::RunnerController> c) -> boost::asio::awaitable<std::size_t> {
      auto runners = co_await c->read_runners();
      co_return runners ? (*runners)->size() : 0U;
    }(state.runner_controller));
    EXPECT_TRUE(counted.has_value());
    return counted ? *counted : 0U;
  }

  // Creates missing parent folders first, as a stream does not. The temporary stream is closed at
  // the end of the statement, so the file is complete when this returns.
  static void write(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  // A store as an earlier run left it: the libraries uploaded as plug-ins, in order. The files
  // the store keeps them in.
  std::vector<fs::path> install_plugins(const std::vector<fs::path>& libraries) {
    StateParts seams = test_parts();
    quant::algorithm::AlgorithmFactory factory;
    plugins::CatalogParts parts;
    parts.file_system = &files::real_file_system();
    parts.clock = seams.seams.clock;
    parts.random = seams.seams.random;
    parts.orders.emplace(seams.seams.clock, seams.seams.random);
    // The same folder that config() names, so that a later build finds the plug-ins.
    const fs::path storage = root_ / "storage";
    plugins::PluginCatalog catalog = plugins::PluginCatalog::open(storage, factory, std::move(parts));
    std::vector<fs::path> stored;
    for (const fs::path& library : libraries) {
      auto loaded = quant::algorithm::plugin::PluginLibrary::load(library);
      EXPECT_TRUE(loaded) << loaded.error().message();
      if (!loaded) return stored;
      // Takes the place of a validation's report, filled from the library itself, so no check in a
      // child process is needed here.
      const quant::algorithm::plugin::Validated report{(*loaded)->name(), 2, (*loaded)->sdk_version(), "x86_64-linux",
                                                       (*loaded)->algorithms()};
      auto id = catalog.install(factory, report, library, true, plugins::UploadedSource{}, std::nullopt);
      EXPECT_TRUE(id) << id.error().message();
      if (!id) return stored;
      const quant::algorithm::plugin::PluginStore store(files::real_file_system(),
                                                       quant::algorithm::plugin::PluginStore::root_of(storage));
      // The path is worked out from the catalogue's entry, so a test can remove the stored copy
      // and leave the built test library alone.
      stored.push_back(store.library_path(*catalog.find(*id)));
    }
    return stored;
  }

  // The messages logged under one target since SetUp, oldest first and at any level. Lines logged
  // by install_plugins count too, so a test that wants start-up's lines alone has to note where
  // they begin.
  std::vector<std::string> messages(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& line : log_->lines()) {
      if (line.target == target) out.push_back(line.message);
    }
    return out;
  }

  fs::path root_;
  std::shared_ptr<log::CapturingSink> log_;
  std::unique_ptr<async::Runtime> runtime_;
};

// The baseline for the other tests: default settings and empty storage. Later tests change one
// setting or stored item and look for the difference.
TEST_F(AppStateTest, FirstStartCreatesTheFoldersAndHasNoRunnersNorSubscribers) {
  auto state = build(config());
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_TRUE(fs::is_directory(root_ / "storage" / "runners"));
  EXPECT_TRUE(fs::is_directory(root_ / "data" / "deep"));
  EXPECT_EQ((*state)->events.subscriber_count(), 0U);
  // No runners is an ordinary outcome: the build succeeds and still reports a count of 0 below.
  EXPECT_EQ(runner_count(**state), 0U);
  EXPECT_FALSE((*state)->data_plane.has_value());
  ASSERT_NE((*state)->compute, nullptr);  // one thread per core unless configured
  EXPECT_EQ((*state)->compute->threads(), usable_cores());
  // The blocking pool follows the cores too: as many threads, a quarter more kept for the jobs
  // spawned first, four times as many for the jobs that wait for the device.
  EXPECT_EQ(runtime_->blocking().most_threads(),
            usable_cores() + ThreadBudget::first_for(usable_cores()) + 4 * usable_cores());
  ASSERT_NE((*state)->plugins, nullptr);  // a plug-in's check in a child may take a minute
  EXPECT_EQ((*state)->plugins->validation_deadline, std::chrono::seconds(60));
  const auto runner_lines = messages("RUNNER");
  // The exact count matters, since an extra line for an empty store would fail here. It also
  // guards the two indexed reads that follow.
  ASSERT_EQ(runner_lines.size(), 2U);
  EXPECT_EQ(runner_lines[0], "Loading runners from storage directory: " + (root_ / "storage").string());
  EXPECT_EQ(runner_lines[1], "Loaded 0 runners from storage");
  // The configuration names no data plane, and start-up logs its addresses under this target only
  // when there is one.
  EXPECT_TRUE(messages("REPOSITORY").empty());
}

// Puts three unusable entries in the runners folder: JSON cut off after a key, a plain file where
// a folder belongs, and a folder without a runner.json. None of them may stop start-up or count as
// a runner.
TEST_F(AppStateTest, ABrokenRunnerFileIsSkippedAndTheOthersLoad) {
  write(root_ / "storage" / "runners" / "broken" / "runner.json", "{\"id\": ");
  write(root_ / "storage" / "runners" / "not-a-folder", "x");
  fs::create_directories(root_ / "storage" / "runners" / "empty-folder");
  auto state = build(config());
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(runner_count(**state), 0U);
  EXPECT_TRUE(log_->contains("RUNNER", log::Level::error, "Failed to parse runner file: "));
  EXPECT_TRUE(fs::exists(root_ / "storage" / "runners" / "broken" / "runner.json"));  // left as it was
}

// Follows one runner from its file through start-up to an event on the bus, which shows that the
// controller and the state share the same storage folder and the same bus.
TEST_F(AppStateTest, TheControllerHoldsTheStoredRunnersAndAnnouncesOnTheBus) {
  runner::records::Runner stored;
  stored.id = *Uuid::parse("5c1e0000-0000-4000-8000-000000000001");
  stored.name = "stored";
  stored.status = runner::records::RunnerStatus::error;  // comes back ready
  const fs::path file = runner::records::runner_file_path(root_ / "storage", stored.id);
  fs::create_directories(file.parent_path());
  // Has to be saved before build, because the store is read during start-up.
  ASSERT_TRUE(runner::records::save_runner(qv::files::real_file_system(), stored, file));

  auto state = build(config());
  ASSERT_TRUE(state.has_value()) << state.error().message();
  std::shared_ptr<runner::controller::RunnerController> controller = (*state)->runner_controller;
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(runner_count(**state), 1U);
  EXPECT_EQ(controller->storage(), root_ / "storage");
  EXPECT_EQ(messages("RUNNER").back(), "Loaded 1 runners from storage");

  // A status change of the controller reaches a subscriber of the state's bus, under the
  // runner's id, stamped by the state's clock.
  events::EventReceiver receiver = (*state)->events.subscribe();
  // The receiver can be passed by reference because block_on returns only once the coroutine has
  // finished, and the local outlives that call.
  auto got = runtime_->block_on(
      [](std::shared_ptr<runner::controller::RunnerController> c, events::EventReceiver& r, Uuid id)
          -> boost::asio::awaitable<Result<events::SharedEvent, async::WaitError>> {
        co_await c->set_runner_status(id, runner::records::RunnerStatus::ready, std::nullopt);
        co_return co_await r.recv();
      }(controller, receiver, stored.id));
  ASSERT_TRUE(got.has_value() && got->has_value());
  // Three layers come off: block_on's result, recv's result and the shared event pointer. The
  // assertion above covers the first two.
  const events::Event& event = ***got;
  EXPECT_EQ(event.topic, events::Topic(stored.id));
  // Compared as dumped text, which fixes the key names, their order and the explicit null for a
  // runner without a run.
  EXPECT_EQ(json::dump(event.payload), R"({"kind":"state_change","run_id":null,"state":"ready"})");
}

// Each case starts from a configuration and parts that would succeed and spoils one thing, so the
// error can come only from that. Missing parts are reported as InvalidOperation, numbers out of
// range as Config.
TEST_F(AppStateTest, StartUpFailuresAndTheirErrors) {
  struct Case {
    std::string name;
    std::function<void(config::Config&, StateParts&)> arrange;
    ApplicationError::Kind kind;
    // Only the beginning is compared, since the rest may hold temporary paths or the system's own
    // wording. A case may also leave off a message's tail.
    std::string prefix;  // of the displayed error
  };
  const std::vector<Case> cases = {
      {"catalogue",
       [](config::Config&, StateParts& p) { p.load_catalog = [] { return std::optional<std::string>("venues.json: bad"); }; },
       ApplicationError::Kind::InvalidOperation, "Invalid operation: Failed to load asset catalog: venues.json: bad"},
      {"storage is a file",
       [this](config::Config& c, StateParts&) {
         write(root_ / "file", "x");
         // The folder for runners has to be created below this path, which a regular file makes
         // impossible.
         c.core.storage_dir = (root_ / "file").string();
       },
       ApplicationError::Kind::Io, "IO error: "},
      {"data folder is a file",
       [this](config::Config& c, StateParts&) {
         write(root_ / "datafile", "x");
         // The parent is a regular file, so the folder cannot be created. The failure passes
         // through the repository's error first, hence the two prefixes in the expected text.
         c.provider.catalog_dir = (root_ / "datafile" / "x").string();
       },
       ApplicationError::Kind::Repository, "Repository error: IO Error: "},
      {"no clock", [](config::Config&, StateParts& p) { p.seams.clock = nullptr; }, ApplicationError::Kind::InvalidOperation,
       "Invalid operation: The application state needs a clock, timers, a random source and a file system"},
      {"no timers", [](config::Config&, StateParts& p) { p.seams.timers = nullptr; }, ApplicationError::Kind::InvalidOperation,
       "Invalid operation: The application state needs a clock, timers, a random source and a file system"},
      {"no random source", [](config::Config&, StateParts& p) { p.seams.random = nullptr; },
       ApplicationError::Kind::InvalidOperation,
       "Invalid operation: The application state needs a clock, timers, a random source and a file system"},
      {"no file system", [](config::Config&, StateParts& p) { p.seams.file_system = nullptr; },
       ApplicationError::Kind::InvalidOperation,
       "Invalid operation: The application state needs a clock, timers, a random source and a file system"},
      {"no key store", [](config::Config&, StateParts& p) { p.seams.key_store = nullptr; },
       ApplicationError::Kind::InvalidOperation, "Invalid operation: The application state needs a key store"},
      {"too many compute threads", [](config::Config& c, StateParts&) { c.core.compute_threads = 4097; },
       ApplicationError::Kind::Config,
       "Configuration error: core.compute_threads is 4097, more than the 4096 compute threads the engine allows"},
      {"too many blocking threads", [](config::Config& c, StateParts&) { c.core.blocking_threads = 4097; },
       ApplicationError::Kind::Config,
       "Configuration error: core.blocking_threads is 4097, more than the 4096 blocking threads the engine allows"},
      {"no time to validate a plug-in", [](config::Config& c, StateParts&) { c.plugins.validation_timeout_ms = 0; },
       ApplicationError::Kind::Config,
       "Configuration error: plugins.validation_timeout_ms is 0; it must be at least 1 and at most 86400000 (a day)"},
      {"more than a day to validate a plug-in",
       [](config::Config& c, StateParts&) { c.plugins.validation_timeout_ms = 86'400'001; },
       ApplicationError::Kind::Config,
       "Configuration error: plugins.validation_timeout_ms is 86400001; it must be at least 1 and at most 86400000"},
      {"no grace for a run", [](config::Config& c, StateParts&) { c.core.run_grace_ms = 0; },
       ApplicationError::Kind::Config,
       "Configuration error: core.run_grace_ms is 0; it must be at least 1 and at most 86400000 (a day)"},
      {"more than a day of grace", [](config::Config& c, StateParts&) { c.core.run_grace_ms = 86'400'001; },
       ApplicationError::Kind::Config,
       "Configuration error: core.run_grace_ms is 86400001; it must be at least 1 and at most 86400000"},
      {"backtests checkpointed less than once a day",
       [](config::Config& c, StateParts&) { c.core.checkpoint_interval_ms = 86'400'001; },
       ApplicationError::Kind::Config,
       "Configuration error: core.checkpoint_interval_ms is 86400001; it must be at most 86400000 (a day)"},
  };
  // Configuration and parts are made anew for each case, so one case's damage does not reach the
  // next. The trace puts the case's name into any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    StateParts parts = test_parts();
    c.arrange(*cfg, parts);
    auto state = build(cfg, parts);
    // Fatal, since reading error() needs a failed result. It ends the whole test, so the cases
    // after a wrongly successful one do not run.
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().kind(), c.kind);
    EXPECT_EQ(state.error().message().substr(0, c.prefix.size()), c.prefix) << state.error().message();
  }
}

// A plug-in that cannot be read costs only itself: start-up succeeds, the other plug-in loads and
// the log tells which one is missing and why.
TEST_F(AppStateTest, PluginsThatFailedAreWarnedAboutAndStartUpGoesOn) {
  // Two plug-ins installed by an earlier run; the second's library has gone since.
  const auto files = install_plugins({fs::path(QV_TEST_PLUGINS) / "libvariant_good.so",
                                      fs::path(QV_TEST_PLUGINS) / "libvariant_second.so"});
  // Fatal because files[1] is read next, and install_plugins returns fewer paths after a failure.
  ASSERT_EQ(files.size(), 2U);
  fs::remove(files[1]);
  // Marks where start-up's own lines begin, so that whatever the installation logged is not taken
  // for them.
  const std::size_t before = log_->lines().size();
  auto state = build(config());
  ASSERT_TRUE(state.has_value()) << state.error().message();
  std::vector<std::string> warned;
  std::vector<std::string> lines;
  const auto all = log_->lines();
  for (std::size_t i = before; i < all.size(); ++i) {
    if (all[i].target != "ALGORITHM") continue;
    lines.push_back(all[i].message);
    if (all[i].level == log::Level::warn) warned.push_back(all[i].message);
  }
  const std::string reason = "could not read " + files[1].string() + ": No such file or directory";
  // Comparing the whole list proves that there is one warning and that the good plug-in caused
  // none. The two searches below accept their lines at any level and in any place.
  EXPECT_EQ(warned, std::vector<std::string>{"second: unavailable this run: " + reason});
  EXPECT_NE(std::find(lines.begin(), lines.end(), "second: not loaded: " + reason), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Plugins: 1 loaded, 1 unavailable."), lines.end());
}

// Start-up has to register a stored plug-in in the state's factory without displacing the built-in
// algorithms, so one id of each sort is looked up.
TEST_F(AppStateTest, InstalledPluginsAreLoadedBesideTheBuiltIns) {
  const sdk::quant::algorithm::AlgorithmId scripted("c0ffee00-0000-4000-8000-000000000001");
  ASSERT_EQ(install_plugins({fs::path(QV_TEST_PLUGINS) / "libvariant_good.so"}).size(), 1U);
  auto state = build(config());
  ASSERT_TRUE(state.has_value()) << state.error().message();
  ASSERT_NE((*state)->plugins, nullptr);
  // The factory and the catalogue are reached through awaited reads, so both are looked at inside
  // one coroutine. It takes the state by value, which keeps it alive until the answers are copied
  // out.
  auto seen = runtime_->block_on([](std::shared_ptr<const AppState> s, sdk::quant::algorithm::AlgorithmId id)
                                     -> boost::asio::awaitable<std::pair<bool, std::size_t>> {
    auto factory = co_await s->algorithm_factory.read();
    auto catalog = co_await s->plugins->catalog.read();
    co_return std::pair{(*factory)->is_available(id) && (*factory)->is_available(sdk::quant::algorithm::AlgorithmId(
                                                            "3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e05")),
                        (*catalog)->entries().size()};
  }(*state, scripted));
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->first) << "the plug-in's algorithm and the built-ins are all there";
  // The catalogue counts plug-ins only; the built-in algorithm found above adds no entry.
  EXPECT_EQ(seen->second, 1U);
  const auto lines = messages("ALGORITHM");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Plugins: 1 loaded, 0 unavailable."), lines.end());
  // Equality, not a mere test of bits: the owner may read, write and enter the folder, and group
  // and others get nothing (0700).
  EXPECT_EQ(fs::status(root_ / "storage" / "plugins").permissions() & fs::perms::all, fs::perms::owner_all);
}

// Differs from the default of 60 seconds seen on a first start, so a setting that was ignored
// would show. The value is not a whole number of seconds, so rounding to seconds would show too.
TEST_F(AppStateTest, ThePluginValidationDeadlineIsTheConfigured) {
  auto configured = config();
  configured->plugins.validation_timeout_ms = 1500;
  auto state = build(configured);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  ASSERT_NE((*state)->plugins, nullptr);
  EXPECT_EQ((*state)->plugins->validation_deadline, std::chrono::milliseconds(1500));
}

// The two settings differ, so swapping them would be noticed.
TEST_F(AppStateTest, TheThreadSettingsSizeTheComputeArenaAndTheBlockingPool) {
  auto configured = config();
  configured->core.compute_threads = 3;
  configured->core.blocking_threads = 2;
  auto state = build(configured);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ((*state)->compute->threads(), 3U);
  // Two threads as configured, one kept for the jobs spawned first, and 4 * 2 = 8 for those that
  // wait for the device, 11 in all. A quarter of two is less than one, yet one thread is still
  // kept.
  EXPECT_EQ(runtime_->blocking().most_threads(), 2U + 1U + 8U);
}

// First the derivation of the addresses alone, then the same through a start-up with a data plane
// configured.
TEST_F(AppStateTest, DataPlaneAddresses) {
  struct Case {
    std::string_view configured, base, events;
  };
  const Case cases[] = {
      {"https://data.example.com//", "https://data.example.com", "wss://data.example.com/v1/events"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000", "ws://127.0.0.1:9000/v1/events"},
      {"ftp://x", "ftp://x", "ftp://x/v1/events"},
      {"no-scheme/", "no-scheme", "no-scheme/v1/events"},
      {"HTTPS://x", "HTTPS://x", "HTTPS://x/v1/events"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    const DataPlaneUrls urls = data_plane_urls(c.configured);
    EXPECT_EQ(urls.base_url, c.base);
    EXPECT_EQ(urls.events_url, c.events);
  }
  auto cfg = config();
  cfg->data_plane = config::DataPlaneConfig{"https://data.example.com/"};
  auto state = build(cfg);
  ASSERT_TRUE(state.has_value());
  // Both addresses are logged in their derived form, without the configured trailing slash, and in
  // a single line.
  EXPECT_EQ(messages("REPOSITORY"),
            std::vector<std::string>{"Data plane at https://data.example.com, events at wss://data.example.com/v1/events"});
}

}  // namespace
}  // namespace qv::engine::core::state

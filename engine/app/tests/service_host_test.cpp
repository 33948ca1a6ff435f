// The service host with a recording status reporter in place of the service manager: the report
// sequences of each way a service run can go, and the control table.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/log.h"
#include "quarvelline/engine/app/application.h"
#include "quarvelline/engine/app/service_host.h"
#include "quarvelline/engine/app/service_stop.h"

namespace qv::engine::app {
namespace {

namespace fs = std::filesystem;

// Records every report it is asked to make; a report of the state named in `refuse` fails.
class RecordingReporter final : public StatusReporter {
 public:
  // When empty, all reports succeed. A refused report is still recorded, so the expected sequences
  // in the tests include it.
  std::optional<ServiceState> refuse;
  // Runs on the reporting thread before report() returns, so a test can act at the exact moment a
  // state is announced.
  std::function<void(const ServiceStatus&)> on_report;

  Status<ServiceControlError> report(const ServiceStatus& status) override {
    {
      // The lock covers only the recording. The callback runs after it is released, so it may call
      // reports() without locking the same mutex twice.
      std::lock_guard lock(mutex_);
      reports_.push_back(status);
    }
    if (on_report) on_report(status);
    if (refuse && *refuse == status.state) return std::unexpected(ServiceControlError("sd_notify failed: Broken pipe"));
    return {};
  }
  std::vector<ServiceStatus> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  // Mutable so that the const reports() can lock it.
  mutable std::mutex mutex_;
  std::vector<ServiceStatus> reports_;
};

// API servers that either serve until asked to stop gracefully, or end by themselves at once.
class ScriptedServers final : public Servers {
 public:
  // on_stop waits for begin_graceful_stop, by_themselves returns success at once, and failing
  // returns a server error at once.
  enum class Ending { on_stop, by_themselves, failing };
  explicit ScriptedServers(Ending ending) : ending_(ending) {
    // Both ends come from one call as a pair, so they are held in optionals and filled here in the
    // body rather than in the initialiser list.
    auto [tx, rx] = async::make_watch<bool>(false);
    stop_tx_.emplace(std::move(tx));
    stop_rx_.emplace(std::move(rx));
  }
  boost::asio::awaitable<Status<ApplicationError>> run() override {
    if (ending_ == Ending::failing) co_return std::unexpected(ApplicationError::server("Address already in use"));
    // The two endings that need no stop return before the first suspension, so the run is over as
    // soon as it is started.
    if (ending_ == Ending::by_themselves) co_return Status<ApplicationError>{};
    (void)co_await stop_rx_->wait_for([](bool stop) { return stop; });
    co_return Status<ApplicationError>{};
  }
  // The grace period is ignored: setting the flag lets run() finish straight away, as there are no
  // connections to drain.
  void begin_graceful_stop(std::chrono::milliseconds) override { (void)stop_tx_->send(true); }
  // Nothing is bound, so whoever waits for the servers to listen goes on immediately.
  boost::asio::awaitable<void> listening() override { co_return; }

 private:
  Ending ending_;
  std::optional<async::WatchSender<bool>> stop_tx_;
  std::optional<async::WatchReceiver<bool>> stop_rx_;
};

class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) /
            ("service_host_" + std::to_string(::getpid()) + "_" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    // The sink takes in everything down to trace level, which lets the tests check both that a
    // line was logged and that it was not. The folder is only cleared here; a test creates what it
    // needs.
    log_ = std::make_shared<log::CapturingSink>();
    log::install(log_, log::Level::trace);
  }
  void TearDown() override {
    // A throwaway sink at level off replaces the test's own, so anything logged later does not
    // land in a sink that belongs to a finished test.
    log::install(std::make_shared<log::CapturingSink>(), log::Level::off);
    fs::remove_all(root_);
  }

  // Builds an application whose surroundings are scripted. Clock and timers are manual and no test
  // here moves them, so no outcome depends on time passing. The file system is the real one, which
  // is why the configured folders lie under the test's root.
  ApplicationParts parts(ScriptedServers::Ending ending, bool config_fails = false) {
    ApplicationParts p;
    p.seams.clock = std::make_shared<ManualClock>(UtcMillis{std::chrono::milliseconds{1'767'225'600'000}});
    p.seams.timers = std::make_shared<async::ManualTimers>();
    p.seams.random = std::make_shared<SeededRandom>(5);
    p.seams.file_system = &files::real_file_system();
    p.seams.key_store = std::make_shared<const secrets::KeyStore>(secrets::KeyStore::memory());
    p.environment = Environment();
    // The loader captures a copy of the path, not the fixture, so it does not depend on the
    // fixture's lifetime.
    const fs::path root = root_;
    p.load_config = [root, config_fails](const Environment&) -> Result<core::config::Config, core::config::ConfigError> {
      if (config_fails) {
        // This text comes back in the "start-up failure" row with the prefixes the application
        // adds; the two must be changed together.
        return std::unexpected(core::config::ConfigError::file_error(core::config::ConfigError::FileErrorKind::not_found, "No configuration file found. Searched: /nowhere"));
      }
      core::config::Config c;
      c.core.storage_dir = (root / "storage").string();
      c.provider.catalog_dir = (root / "data").string();
      return c;
    };
    // Reports success without installing anything, which leaves the capturing sink in place for
    // the checks.
    p.init_logging = [](const core::config::LoggerConfig&, const Environment&) { return Status<std::string>{}; };
    p.make_servers = [ending](std::shared_ptr<const AppState>, async::Runtime&) -> std::unique_ptr<Servers> {
      return std::make_unique<ScriptedServers>(ending);
    };
    return p;
  }

  std::vector<std::string> messages(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& line : log_->lines()) {
      // The target must match exactly, and the messages keep the order in which they were logged.
      if (line.target == target) out.push_back(line.message);
    }
    return out;
  }

  fs::path root_;
  // The logger shares this sink. The table test replaces it for each row, so messages() reads the
  // lines of the current row only.
  std::shared_ptr<log::CapturingSink> log_;
};

// Drives run_as_service once per row and checks four things: the exit code, the exact sequence of
// reports, the error lines, and which phases the application log shows.
TEST_F(ServiceHostTest, EachWayAServiceRunGoesMakesItsReports) {
  using Ending = ScriptedServers::Ending;
  const ServiceStatus pending = ServiceStatus::start_pending();
  const ServiceStatus running = ServiceStatus::running();
  const ServiceStatus stopping = ServiceStatus::stop_pending();
  const ServiceStatus ok = ServiceStatus::stopped(true);
  const ServiceStatus failed = ServiceStatus::stopped(false);
  // when_running raises the stop from inside the running report, before_start raises it before the
  // host is even called, and never leaves the run to end for another reason.
  enum class Stop { when_running, before_start, never };
  struct Case {
    std::string name;
    Ending ending;
    bool config_fails;
    std::optional<ServiceState> refuse;
    Stop stop;
    std::vector<ServiceStatus> reports;
    int exit;
    std::string error;  // the ERROR line of the application, empty when none
    bool shuts_down;    // "Shutting down" is logged
  };
  const std::string failed_report = "The service stopped with an error: sd_notify failed: Broken pipe";
  // The effect of a refused report depends on its state. Refusing start-pending ends the run with
  // no further report; refusing running leads to a failed stop. Refusing stop-pending changes
  // nothing, and the exit code stays 0. Refusing stopped makes an otherwise good run exit with 1.
  const std::vector<Case> cases = {
      {"success", Ending::on_stop, false, std::nullopt, Stop::when_running, {pending, running, stopping, ok}, 0, "", true},
      {"stop before the run phase waits", Ending::on_stop, false, std::nullopt, Stop::before_start,
       {pending, running, stopping, ok}, 0, "", true},
      {"start-up failure", Ending::on_stop, true, std::nullopt, Stop::never, {pending, failed}, 1,
       "The service stopped with an error: Configuration error: Configuration file error: No configuration file "
       "found. Searched: /nowhere",
       false},
      {"running report fails", Ending::on_stop, false, ServiceState::running, Stop::never, {pending, running, failed},
       1, failed_report, false},
      {"servers end by themselves", Ending::by_themselves, false, std::nullopt, Stop::never, {pending, running, ok}, 0,
       "", false},
      {"servers fail", Ending::failing, false, std::nullopt, Stop::never, {pending, running, failed}, 1,
       "The service stopped with an error: Server error: Address already in use", false},
      {"stop-pending report fails", Ending::on_stop, false, ServiceState::stop_pending, Stop::when_running,
       {pending, running, stopping, ok}, 0, "", true},
      {"stopped report fails", Ending::on_stop, false, ServiceState::stopped, Stop::when_running,
       {pending, running, stopping, ok}, 1, failed_report, true},
      {"start-pending report fails", Ending::on_stop, false, ServiceState::start_pending, Stop::never, {pending}, 1,
       failed_report, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each row, given to the logger and the fixture together. With a shared one, an
    // error line from an earlier row would count against the later ones.
    log::install(log_ = std::make_shared<log::CapturingSink>(), log::Level::trace);
    auto [stop_tx, stop_rx] = async::make_watch<bool>(false);
    // The handler owns the writing end of the stop signal and the host gets the reading end. It is
    // shared because the reporter's callback keeps a reference to it.
    auto handler = std::make_shared<ControlHandler>(std::move(stop_tx));
    RecordingReporter reporter;
    reporter.refuse = c.refuse;
    if (c.stop == Stop::when_running) {
      reporter.on_report = [handler](const ServiceStatus& s) {
        // The callback sees all reports, so the state is checked to raise the stop once, on
        // running.
        if (s.state == ServiceState::running) {
          EXPECT_EQ(handler->handle(service_control::stop), kNoError);
        }
      };
    }
    if (c.stop == Stop::before_start) {
      // Uses shutdown where the other rows use stop, so both controls are seen to end a service
      // run. The signal is already set when the host receives the reading end.
      EXPECT_EQ(handler->handle(service_control::shutdown), kNoError);
    }

    // The call returns only when the service run is over, so the reports and log lines read below
    // are complete.
    const int code = run_as_service(reporter, std::move(stop_rx), parts(c.ending, c.config_fails));

    EXPECT_EQ(code, c.exit);
    EXPECT_EQ(reporter.reports(), c.reports);
    // Collects error lines of all targets, not just the application's, so an unexpected error from
    // elsewhere fails the row too.
    const auto errors = [&] {
      std::vector<std::string> out;
      for (const auto& line : log_->lines()) {
        if (line.level == log::Level::error) out.push_back(line.message);
      }
      return out;
    }();
    if (c.error.empty()) {
      // The streamed front() is evaluated only when the expectation fails, and the list then has
      // at least one element.
      EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{c.error});
    }
    const auto app = messages("APPLICATION");
    const bool shut_down = std::find(app.begin(), app.end(), "Shutting down") != app.end();
    EXPECT_EQ(shut_down, c.shuts_down);
    if (c.shuts_down) {
      EXPECT_TRUE(log_->contains("APPLICATION", log::Level::info, "The service control manager asked the engine to stop"));
      EXPECT_NE(std::find(app.begin(), app.end(), "Stopped"), app.end());
    }
    // The service counts as running when its second report is running and was not refused. The
    // size check comes first because the start-pending failure leaves one report only. An empty
    // `refuse` compares unequal to any state.
    const bool ran = c.reports.size() >= 2 && c.reports[1] == running && !(c.refuse == ServiceState::running);
    EXPECT_EQ(std::find(app.begin(), app.end(), "Running as the QuarVelline service") != app.end(), ran);
  }
}

TEST_F(ServiceHostTest, ReportsCarryTheServiceManagersFieldsAndNotifyTexts) {
  struct Case {
    ServiceStatus status;
    ServiceState state;
    // For a failed stop the notify text carries the service-specific code: the last row has 1066
    // and 1, and the text says EXIT_STATUS=1. A successful stop has no such line.
    std::uint32_t controls, exit, specific;
    // In milliseconds, while the notify text is in microseconds: 30000 becomes 30000000. A hint of
    // 0 leaves the EXTEND_TIMEOUT_USEC line out.
    std::int64_t hint_ms;
    std::string notify;
  };
  const Case cases[] = {
      {ServiceStatus::start_pending(), ServiceState::start_pending, 0, 0, 0, 30000,
       "STATUS=Starting\nEXTEND_TIMEOUT_USEC=30000000\n"},
      {ServiceStatus::running(), ServiceState::running, 5, 0, 0, 0, "READY=1\nSTATUS=Running\n"},
      {ServiceStatus::stop_pending(), ServiceState::stop_pending, 0, 0, 0, 60000,
       "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=60000000\n"},
      {ServiceStatus::stopped(true), ServiceState::stopped, 0, 0, 0, 0, "STATUS=Stopped\n"},
      {ServiceStatus::stopped(false), ServiceState::stopped, 0, 1066, 1, 0, "STATUS=Stopped\nEXIT_STATUS=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notify);
    EXPECT_EQ(c.status.state, c.state);
    EXPECT_EQ(c.status.controls_accepted, c.controls);
    EXPECT_EQ(c.status.exit_code, c.exit);
    EXPECT_EQ(c.status.service_specific_exit_code, c.specific);
    EXPECT_EQ(c.status.checkpoint, 0U);
    EXPECT_EQ(c.status.wait_hint.count(), c.hint_ms);
    EXPECT_EQ(notify_message(c.status), c.notify);
  }
}

TEST_F(ServiceHostTest, InstalledMeansAUnitFileInTheServiceManagersFolders) {
  fs::create_directories(root_ / "with");
  std::ofstream(root_ / "with" / "quarvelline.service") << "[Service]\n";
  fs::create_directories(root_ / "linked");
  // Following the link leads to a device and not to a regular file, yet the service must count as
  // installed.
  fs::create_symlink("/dev/null", root_ / "linked" / "quarvelline.service");  // a masked unit
  fs::create_directories(root_ / "without");
  // Looking for a unit below a regular file fails because the parent is not a folder. That counts
  // as "not there", not as an error.
  std::ofstream(root_ / "plain_file") << "x";
  // A link to itself cannot be resolved, so a lookup through it fails for a reason other than
  // absence, and whether a unit exists stays unknown.
  fs::create_directory_symlink(root_ / "loop", root_ / "loop");
  struct Case {
    std::string name;
    std::vector<fs::path> folders;
    std::optional<bool> installed;  // none: the answer is an error
  };
  // The order of folders matters in two rows. A folder without the unit does not end the search,
  // but one that cannot be searched does: the answer is an error even though the next folder holds
  // the unit.
  const std::vector<Case> cases = {
      {"unit present", {root_ / "without", root_ / "with"}, true},
      {"unit as a symbolic link", {root_ / "linked"}, true},
      {"no unit", {root_ / "without"}, false},
      {"missing folder", {root_ / "nowhere"}, false},
      {"a file where a folder should be", {root_ / "plain_file"}, false},
      {"a folder that cannot be searched", {root_ / "loop", root_ / "with"}, std::nullopt},
      {"no folders", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = query_service_installed(SERVICE_UNIT, c.folders);
    if (!c.installed) {
      ASSERT_FALSE(got.has_value());
      // The message must name the full path that was tried, so that a reader can tell which folder
      // stopped the search.
      EXPECT_NE(got.error().message().find((root_ / "loop" / "quarvelline.service").string()), std::string::npos)
          << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, *c.installed);
  }

  // The guard's answers through the environment's unit path.
  const auto unit_path = [](const std::string& value) { return Environment({{"SYSTEMD_UNIT_PATH", value}}); };
  // Here a value means that nothing stands in the way of a console run. An installed service and
  // an unknown state are both errors, told apart by their kind, so doubt refuses the console run
  // as well.
  EXPECT_TRUE(service_install_state(unit_path((root_ / "without").string())).has_value());
  const auto installed = service_install_state(unit_path((root_ / "with").string()));
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().kind(), ServiceError::Kind::ServiceInstalled);
  const auto unknown = service_install_state(unit_path((root_ / "loop").string()));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), ServiceError::Kind::InstallStateUnknown);
  EXPECT_EQ(unknown.error().message().rfind(
                "cannot tell whether the QuarVelline service is installed, so --console is refused: ", 0),
            0U);

  // The unit path: the variable's folders, the default ones after an empty last entry.
  EXPECT_EQ(unit_search_path(Environment()).front(), fs::path("/etc/systemd/system"));
  EXPECT_EQ(unit_search_path(unit_path("/a:/b")), (std::vector<fs::path>{"/a", "/b"}));
  // "/a:" splits into "/a" and an empty last entry, and the empty entry stands for the default
  // folders: index 0 is /a and index 1 the first default. "/a:/b" above gets no defaults.
  const auto with_defaults = unit_search_path(unit_path("/a:"));
  // Fatal, because index 1 is read below.
  ASSERT_GT(with_defaults.size(), 1U);
  EXPECT_EQ(with_defaults[0], fs::path("/a"));
  EXPECT_EQ(with_defaults[1], fs::path("/etc/systemd/system"));
}

TEST_F(ServiceHostTest, ControlTable) {
  // What the control does to the stop signal: leaves it alone, sets it to true, or drops the
  // writing end without setting it.
  enum class Signal { unchanged, stop, closed };
  struct Case {
    std::string name;
    std::uint32_t control;
    std::uint32_t answer;
    Signal signal;
  };
  // Only stop, shutdown and interrogate are answered with kNoError. Preshutdown is refused like
  // the other controls, but it is the one row that closes the signal.
  const std::vector<Case> cases = {
      {"stop", service_control::stop, kNoError, Signal::stop},
      {"shutdown", service_control::shutdown, kNoError, Signal::stop},
      {"interrogate", service_control::interrogate, kNoError, Signal::unchanged},
      {"pause", service_control::pause, kCallNotImplemented, Signal::unchanged},
      {"continue", service_control::resume, kCallNotImplemented, Signal::unchanged},
      {"parameter change", service_control::param_change, kCallNotImplemented, Signal::unchanged},
      {"preshutdown", service_control::preshutdown, kCallNotImplemented, Signal::closed},
      {"network binding add", 0x7, kCallNotImplemented, Signal::unchanged},
      {"device event", 0xB, kCallNotImplemented, Signal::unchanged},
      {"power event", 0xD, kCallNotImplemented, Signal::unchanged},
      {"session change", 0xE, kCallNotImplemented, Signal::unchanged},
      {"unknown code", 0x1234, kCallNotImplemented, Signal::unchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair and handler for each row, since a stop or a preshutdown leaves its mark on the
    // signal for good.
    auto [tx, rx] = async::make_watch<bool>(false);
    ControlHandler handler(std::move(tx));
    EXPECT_EQ(handler.handle(c.control), c.answer);
    // Taken before the extra controls at the end of the loop, because the stop among them would
    // set the flag in the rows that expect no change. The result is an error when the writing end
    // is gone.
    const auto changed = rx.has_changed();
    switch (c.signal) {
      case Signal::unchanged:
        // Fatal, since the value is read on the next line; an error here would mean that the
        // control had dropped the writing end.
        ASSERT_TRUE(changed.has_value());
        EXPECT_FALSE(*changed);
        EXPECT_FALSE(rx.borrow());
        break;
      case Signal::stop:
        EXPECT_TRUE(rx.borrow());
        break;
      case Signal::closed:
        EXPECT_FALSE(rx.borrow());
        EXPECT_FALSE(changed.has_value());  // the writing end is gone
        break;
    }
    // Once the writing end is gone, later controls get the same answers and change nothing.
    EXPECT_EQ(handler.handle(service_control::interrogate), kNoError);
    // After the preshutdown row the handler has nothing left to write to, and in the stop rows the
    // flag is already set; the answer must be the same in both.
    EXPECT_EQ(handler.handle(service_control::stop), kNoError);
    EXPECT_EQ(handler.handle(service_control::pause), kCallNotImplemented);
  }

  // A stop after the application has gone (no reading end) is still answered NO_ERROR.
  auto [tx, rx] = async::make_watch<bool>(false);
  // The reading end is moved into a variable whose scope ends at once, which destroys it. The
  // handler then signals to nobody, and its answer must not depend on that.
  ControlHandler handler(std::move(tx));
  { auto gone = std::move(rx); }
  EXPECT_EQ(handler.handle(service_control::stop), kNoError);
}

}  // namespace
}  // namespace qv::engine::app

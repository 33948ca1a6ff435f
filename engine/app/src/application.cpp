/*
 * Carries the engine process from configuration to exit, in the foreground or as a system service.
 * Start-up loads the configuration first, since logging and the state are both built from it. Both
 * ways then meet in one serving loop, which runs the servers, the stop wait and the listening wait
 * as separate tasks that report back through watch channels. A stop request starts the graceful
 * end of the servers, shuts the runs down and then collects the servers' result. Callers can
 * replace the hooks for these steps; empty ones get the engine's own.
 */
#include "quarvelline/engine/app/application.h"

#include <csignal>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quarvelline/base/async/select.h"
#include "quarvelline/engine/quant/algorithm/plugin/validation.h"
#include "quarvelline/base/installed_settings.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/app/build_info.h"
#include "quarvelline/engine/app/service_stop.h"
#include "quarvelline/engine/core/config/logging.h"
#include "quarvelline/engine/core/config/program_data.h"
#include "api_servers.h"
#include "signal_controls.h"

namespace qv::engine::app {
namespace {

namespace asio = boost::asio;

constexpr log::Target kLog("APPLICATION");
constexpr log::Target kConfigLog("CONFIG");
// How long shutdown waits for the remote strategy sessions of the stopped runs to end.
constexpr std::chrono::milliseconds kRemoteSessionGrace{5000};

// The engine's own log targets: only these are written.
constexpr std::string_view kEngineTargets[] = {"APPLICATION", "RUNNER",  "EXEC", "BROKER", "TIMELINE",
                                               "JOURNAL",     "REPOSITORY", "DATASET", "ALGORITHM", "API",
                                               "AUTH",        "CONFIG",  "EVENTS", "SECRETS"};

using ServersOutcome = std::optional<Status<ApplicationError>>;

// Reduces the logging error to its text, which is the error type the init_logging hook works with.
Status<std::string> install_logging(const core::config::LoggerConfig& logging, const Environment& environment,
                                    const Clock& clock, files::FileSystem& fs) {
  auto installed = core::config::init_logging(logging, kEngineTargets, core::config::default_log_dir(environment),
                                              "quarvelline", clock, fs);
  if (!installed) return std::unexpected(installed.error().message());
  return {};
}

// Runs the servers to their end and publishes the result. Parameters are taken by value so that
// the coroutine frame keeps the servers and the sender alive. Any sent result, success or error,
// makes the optional non-empty, and that is what serve_until waits for.
boost::asio::awaitable<void> drive_servers(std::shared_ptr<Servers> servers, async::WatchSender<ServersOutcome> done) {
  auto running = servers->run();
  Status<ApplicationError> result = co_await std::move(running);
  (void)done.send(std::move(result));
}

// Passes on a stop request, but writes nothing when the wait ended without one. The sender then
// goes away with this coroutine, and serve_until sees a wait without a value, which it tells apart
// from a real request.
boost::asio::awaitable<void> drive_stop(std::shared_ptr<StopWait> stop, async::WatchSender<bool> asked) {
  auto waiting = stop->wait();
  const bool stopped = co_await std::move(waiting);
  if (stopped) (void)asked.send(true);
}

boost::asio::awaitable<void> drive_listening(std::shared_ptr<Servers> servers, async::WatchSender<bool> heard) {
  auto waiting = servers->listening();
  co_await std::move(waiting);
  (void)heard.send(true);
}

// Adapts the service's stop signal to the StopWait interface. wait() moves the receiver out, so it
// may be called once per object. The reporter is held by reference and must outlive the wait.
class ServiceStopWait final : public StopWait {
 public:
  ServiceStopWait(async::WatchReceiver<bool> receiver, StatusReporter& reporter)
      : receiver_(std::move(receiver)), reporter_(reporter) {}
  boost::asio::awaitable<bool> wait() override {
    auto waiting = wait_for_service_stop(std::move(*receiver_), reporter_);
    co_return co_await std::move(waiting);
  }

 private:
  std::optional<async::WatchReceiver<bool>> receiver_;
  StatusReporter& reporter_;
};

// Turns SIGINT or SIGTERM into a stop request. The signals are registered in the constructor, and
// Asio queues a signal that arrives before wait() is reached, so none is lost between the two.
class InterruptWait final : public StopWait {
 public:
  InterruptWait(asio::any_io_executor executor, std::shared_ptr<async::Timers> timers)
      : signals_(std::in_place, executor), timers_(std::move(timers)) {
    signals_->add(SIGINT, error_);
    // Skipped after a failure because a successful second call would clear the error, and wait()
    // would then not notice that SIGINT is missing.
    if (!error_) signals_->add(SIGTERM, error_);
  }
  boost::asio::awaitable<bool> wait() override {
    if (error_) {
      kLog.warn("Cannot listen for an interrupt, so this process will not stop gracefully: {}", error_.message());
      // Dropping the set also gives up a signal that was registered before the failure, so it has
      // its default effect again. The long sleep then keeps this wait from counting as a stop
      // request while the servers go on; serve_until aborts the task once they end.
      signals_.reset();
      auto never = timers_->sleep_for(async::Timers::Duration::max());
      (void)co_await std::move(never);
      co_return false;
    }
    // With as_tuple an error comes back as a value instead of an exception, so a cancelled wait
    // ends in false. Once the set is gone, a second interrupt during a slow shutdown ends the
    // process in the default way.
    auto [error, number] = co_await signals_->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)number;
    signals_.reset();  // not listened for any more: the default effect is back
    if (error) co_return false;
    kLog.info("Interrupted");
    co_return true;
  }

 private:
  std::optional<asio::signal_set> signals_;
  std::shared_ptr<async::Timers> timers_;
  boost::system::error_code error_;
};

// A shared handle on a process-wide object that outlives every user.
template <class T>
std::shared_ptr<T> unowned(T& object) {
  // The aliasing constructor with an empty owner gives a pointer that has no control block: copies
  // count nothing and nothing is ever deleted. Its use_count() is 0 although get() is not null.
  return std::shared_ptr<T>(std::shared_ptr<void>(), &object);
}

}  // namespace

Result<std::unique_ptr<async::Runtime>> build_runtime() { return async::Runtime::create({}); }

// The random source is the one seam whose failure is reported here. The key store is newly made
// and owned by the result, while the clock, timers, random source and file system are borrowed.
Result<core::state::HostSeams, ApplicationError> system_seams() {
  auto random = SystemRandom::instance();
  if (!random) return std::unexpected(ApplicationError::invalid_operation("No source of randomness: " + random.error().message()));
  return core::state::HostSeams{unowned<const Clock>(SystemClock::instance()), unowned<async::Timers>(async::SystemTimers::instance()),
                          unowned<RandomSource>(**random), &files::real_file_system(),
                          std::make_shared<const secrets::KeyStore>(secrets::KeyStore::platform())};
}

std::unique_ptr<StopWait> wait_for_interrupt(boost::asio::any_io_executor executor,
                                            std::shared_ptr<async::Timers> timers) {
  return std::make_unique<InterruptWait>(std::move(executor), std::move(timers));
}

// Fills in each hook the caller left empty and leaves the given ones alone. The default hooks
// capture copies of the seams they need, not this object. A constructor cannot return an error, so
// a missing seam is reported when a hook is called or by start_up().
Application::Application(async::Runtime& runtime, ApplicationParts parts) : runtime_(runtime), parts_(std::move(parts)) {
  if (!parts_.load_config) {
    parts_.load_config = [fs = parts_.seams.file_system](
                             const Environment& env) -> Result<core::config::Config, core::config::ConfigError> {
      if (fs == nullptr) {
        return std::unexpected(core::config::ConfigError::file_error(core::config::ConfigError::FileErrorKind::invalid_data,
                                                               "no file system to read the configuration through"));
      }
      return core::config::Config::load(*fs, env);
    };
  }
  if (!parts_.init_logging) {
    parts_.init_logging = [clock = parts_.seams.clock, fs = parts_.seams.file_system](
                              const core::config::LoggerConfig& logging,
                              const Environment& environment) -> Status<std::string> {
      if (!clock) return std::unexpected(std::string("no clock to date the log files"));
      if (fs == nullptr) return std::unexpected(std::string("no file system to keep the log folder through"));
      return install_logging(logging, environment, *clock, *fs);
    };
  }
  if (!parts_.build_state) {
    parts_.build_state = [seams = parts_.seams, environment = parts_.environment](
                             std::shared_ptr<const core::config::Config> config, async::Runtime& on) {
      core::state::StateParts state_parts;
      state_parts.seams = seams;
      state_parts.engine_version = std::string(build_info().version);
      // Plug-in libraries are validated by this program started with --validate-plugin.
      state_parts.plugin_validator = quant::algorithm::plugin::own_executable();
      state_parts.plugin_build_environment = environment;
      return core::state::build_app_state(std::move(config), on, std::move(state_parts));
    };
  }
  if (!parts_.make_servers) parts_.make_servers = make_api_servers;
  if (!parts_.shutdown_runs) {
    // The order matters: plug-in builds are told to stop first, then the runs are shut down and
    // awaited, and the remote sessions are joined last because they end after their runs. Each
    // step is skipped when the state or the part it needs is null.
    parts_.shutdown_runs = [](std::shared_ptr<const AppState> state) -> boost::asio::awaitable<void> {
      // Plug-in builds still running kill their child processes and end.
      if (state && state->plugins) state->plugins->shutdown->request_stop();
      if (state && state->runner_controller) {
        auto stopping = state->runner_controller->shutdown();
        co_await std::move(stopping);
      }
      // The runs' remote sessions end once their instances are gone; each is given a moment to
      // say goodbye to its program and close its connection.
      if (state && state->remote_sessions) {
        // join_all gives the number of sessions still open after the grace period. With 2 left the
        // warning reads "2 remote strategy sessions did not end within 5 s", as 5000 ms / 1000 is
        // 5.
        if (const std::size_t left = state->remote_sessions->join_all(kRemoteSessionGrace)) {
          kLog.warn("{} remote strategy sessions did not end within {} s", left, kRemoteSessionGrace.count() / 1000);
        }
        // Those left are abandoned where they are: the runtime's threads do not wait for them.
        state->remote_sessions->abandon();
      }
    };
  }
  if (!parts_.wait_for_interrupt) {
    parts_.wait_for_interrupt = [timers = parts_.seams.timers](boost::asio::any_io_executor executor) {
      return app::wait_for_interrupt(std::move(executor), timers);
    };
  }
  // This pointer is borrowed from the seams kept in parts_. It may still be null here, which
  // start_up() turns into an error.
  if (!parts_.random) parts_.random = parts_.seams.random.get();
}

// Brings the application to the point where it can serve. The members are set as the steps
// succeed, so a failed build leaves config_ set and state_ unassigned. Errors are returned to the
// caller, not logged here.
boost::asio::awaitable<Status<ApplicationError>> Application::start_up() {
  if (parts_.random == nullptr || !parts_.seams.timers) {
    co_return std::unexpected(ApplicationError::invalid_operation("The application needs timers and a random source"));
  }
  auto loaded = parts_.load_config(parts_.environment);
  if (!loaded) co_return std::unexpected(ApplicationError::config(loaded.error().message()));
  // From here on the configuration is shared and const: the state build and the servers read the
  // same object, so nothing may change it afterwards.
  config_ = std::make_shared<const core::config::Config>(std::move(*loaded));

  if (auto logging = parts_.init_logging(config_->logging, parts_.environment); !logging) {
    co_return std::unexpected(ApplicationError::invalid_operation("Cannot initialize logging: " + logging.error()));
  }
  kLog.info("Starting {}", build_line());
  if (config_->installed_port) {
    const std::string location = installed::setting_path(parts_.environment, "engine", "Port").string();
    kConfigLog.info("Listening port {} is the installed port ({})", config_->installed_port->port, location);
    // The port is logged whenever one is installed; the warning is added if it also overrides
    // hosts from the file, since those settings would otherwise be ignored silently.
    if (config_->installed_port->replaces_file_hosts) {
      kConfigLog.warn(
          "The configuration file's `server.hosts` is ignored: the installed port ({}) replaces it. Change the port "
          "by running the installer again",
          location);
    }
  }

  auto building = parts_.build_state(config_, runtime_);
  auto built = co_await std::move(building);
  if (!built) co_return std::unexpected(std::move(built.error()));
  state_ = std::move(*built);
  co_return Status<ApplicationError>{};
}

// The interrupt wait is created after start-up has succeeded, so SIGINT and SIGTERM are not caught
// by it while the state is still being built.
boost::asio::awaitable<Status<ApplicationError>> Application::run() {
  auto starting = start_up();
  if (auto started = co_await std::move(starting); !started) co_return started;
  auto serving = serve_until(parts_.wait_for_interrupt(runtime_.executor()));
  co_return co_await std::move(serving);
}

// Running is reported after the state is built and before the servers are made. When start-up
// fails nothing is reported here; run_as_service sends the final stopped status for that case too.
boost::asio::awaitable<Status<Error>> Application::run_service(StatusReporter& reporter,
                                                               async::WatchReceiver<bool> stop_receiver) {
  auto receiver = std::make_shared<async::WatchReceiver<bool>>(std::move(stop_receiver));
  auto starting = start_up();
  if (auto started = co_await std::move(starting); !started) co_return std::unexpected(Error(started.error().message()));
  if (auto reported = reporter.report(ServiceStatus::running()); !reported) {
    // Without a delivered report the service does not serve, so the state is released before the
    // configuration and the error goes back to the caller.
    state_.reset();
    config_.reset();
    co_return std::unexpected(Error(reported.error().message()));
  }
  kLog.info("Running as the {} service", SERVICE_NAME);
  auto serving = serve_until(std::make_shared<ServiceStopWait>(std::move(*receiver), reporter));
  auto served = co_await std::move(serving);
  if (!served) co_return std::unexpected(Error(served.error().message()));
  co_return Status<Error>{};
}

// Runs until the servers end or a stop is requested, and in both cases returns the servers' own
// result. A channel that closes without a result becomes a server error.
boost::asio::awaitable<Status<ApplicationError>> Application::serve_until(
    std::shared_ptr<StopWait> stop) {
  std::shared_ptr<Servers> servers = parts_.make_servers(state_, runtime_);

  auto [outcome_tx, outcome_rx] = async::make_watch<ServersOutcome>(std::nullopt);
  auto [stop_tx, stop_rx] = async::make_watch<bool>(false);
  auto [listen_tx, listen_rx] = async::make_watch<bool>(false);
  auto servers_task = runtime_.spawn(drive_servers(servers, std::move(outcome_tx)));
  auto stop_task = runtime_.spawn(drive_stop(std::move(stop), std::move(stop_tx)));
  auto listen_task = runtime_.spawn(drive_listening(servers, std::move(listen_tx)));

  const auto ended = [](const ServersOutcome& o) { return o.has_value(); };
  const auto set = [](bool b) { return b; };
  // A watch keeps its last value, so once listening is true another wait on it would finish at
  // once and the loop would spin. For example, listening is heard (index 2), the next round
  // selects between the other two, and an interrupt (index 1 with a value) then ends the loop.
  bool listening_pending = true;
  bool stop_requested = false;
  while (!stop_requested) {
    if (listening_pending) {
      auto choosing = async::select(*parts_.random, outcome_rx.wait_for(ended), stop_rx.wait_for(set),
                                    listen_rx.wait_for(set));
      auto chosen = co_await std::move(choosing);
      // Index 0 covers a result as well as a closed channel; the two are told apart after the
      // loop, where the outcome is read again.
      if (chosen.index() == 0) break;
      if (chosen.index() == 1) {
        stop_requested = std::get<1>(chosen).has_value();
        if (!stop_requested) break;  // the stop wait is gone: wait on the servers alone
        continue;
      }
      listening_pending = false;  // heard once; not waited on again
      continue;
    }
    auto choosing = async::select(*parts_.random, outcome_rx.wait_for(ended), stop_rx.wait_for(set));
    auto chosen = co_await std::move(choosing);
    if (chosen.index() == 0) break;
    stop_requested = std::get<1>(chosen).has_value();
    if (!stop_requested) break;
  }
  // This task may still be waiting if the servers ended before they had an address, or if the stop
  // came first.
  listen_task.abort();

  if (!stop_requested) {
    // The servers ended by themselves (or nothing can stop them any more): their result, now.
    stop_task.abort();
    // If the servers have ended, this finishes at once. If instead the stop wait is gone, it lasts
    // as long as the servers run. Of the two dereferences on return, the first opens the wait's
    // result and the second the optional.
    auto waiting = outcome_rx.wait_for(ended);
    auto outcome = co_await std::move(waiting);
    if (!outcome) co_return std::unexpected(ApplicationError::server(outcome.error().message()));
    co_return std::move(**outcome);
  }

  kLog.info("Shutting down");
  // The servers are told before the runs are shut down, so their connections wind down during that
  // time. The outcome awaited below arrives when the servers' run() returns, which is why the
  // request has to come before that wait.
  servers->begin_graceful_stop(kConnectionGrace);
  auto shutting = parts_.shutdown_runs(state_);
  co_await std::move(shutting);
  auto waiting = outcome_rx.wait_for(ended);
  auto outcome = co_await std::move(waiting);
  kLog.info("Stopped");
  if (!outcome) co_return std::unexpected(ApplicationError::server(outcome.error().message()));
  co_return std::move(**outcome);
}

// Connects signals to the stop channel: the handler owns the sender, and the receiver goes to the
// service run. The controls object is a local, so it lives until run_as_service has returned.
int service_main(StatusReporter& reporter, ApplicationParts parts) {
  auto [stop_tx, stop_rx] = async::make_watch<bool>(false);
  auto handler = std::make_shared<ControlHandler>(std::move(stop_tx));
  auto controls = SignalControls::start(handler);
  if (!controls) {
    kLog.error("The service stopped with an error: {}", controls.error().message());
    return 1;
  }
  return run_as_service(reporter, std::move(stop_rx), std::move(parts));
}

// Wraps a service run in its status reports: start pending first, running and stop pending from
// inside the run, stopped at the end. Gives 0 for success and 1 for an error. If the first report
// fails, neither a runtime nor an application is created.
int run_as_service(StatusReporter& reporter, async::WatchReceiver<bool> stop_receiver, ApplicationParts parts) {
  if (auto reported = reporter.report(ServiceStatus::start_pending()); !reported) {
    kLog.error("The service stopped with an error: {}", reported.error().message());
    return 1;
  }
  auto runtime = build_runtime();
  if (!runtime) {
    (void)reporter.report(ServiceStatus::stopped(false));
    kLog.error("The service stopped with an error: {}", runtime.error().message());
    return 1;
  }
  Status<Error> outcome;
  {
    // The inner scope destroys the application, which refers to the runtime, before stopped is
    // reported and before the runtime shuts down.
    Application application(**runtime, std::move(parts));
    // Two results are nested here: the outer one says whether block_on itself worked, the inner
    // one how the service run ended. Both are folded into one outcome.
    auto ran = (*runtime)->block_on(application.run_service(reporter, std::move(stop_receiver)));
    if (!ran) {
      outcome = std::unexpected(Error(ran.error().message()));
    } else {
      outcome = std::move(*ran);
    }
  }
  // A run that succeeded still counts as failed when this last report cannot be delivered, so the
  // exit status becomes 1. After an error the report carries exit code 1066 with the
  // service-specific code 1.
  if (auto reported = reporter.report(ServiceStatus::stopped(outcome.has_value())); !reported) {
    outcome = std::unexpected(Error(reported.error().message()));
  }
  (*runtime)->shutdown();
  if (!outcome) {
    kLog.error("The service stopped with an error: {}", outcome.error().message());
    return 1;
  }
  return 0;
}

}  // namespace qv::engine::app

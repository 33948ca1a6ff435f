#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/async/watch.h"
#include "quarvelline/base/environment.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/random.h"
#include "quarvelline/engine/app/service_host.h"
#include "quarvelline/engine/core/config/config.h"
#include "quarvelline/engine/core/state/app_state.h"
#include "quarvelline/engine/core/state/application_error.h"

namespace qv::engine::app {

using core::state::ApplicationError;
using core::state::AppState;

// The API servers as the application drives them.
class Servers {
 public:
  virtual ~Servers() = default;
  // Runs every server until all of them have ended: success, or the first failure.
  virtual boost::asio::awaitable<Status<ApplicationError>> run() = 0;
  // Stop accepting; open connections get at most `window` to finish. Returns at once.
  virtual void begin_graceful_stop(std::chrono::milliseconds window) = 0;
  // Ends when the servers report that they listen.
  virtual boost::asio::awaitable<void> listening() = 0;
};

// The run phase's wait for a stop request. It listens from its construction, so that a request
// made before the wait begins is not lost.
class StopWait {
 public:
  virtual ~StopWait() = default;
  // True when a stop was asked for; false when the wait was cancelled first.
  virtual boost::asio::awaitable<bool> wait() = 0;
};

// The console's interrupt wait: listens for SIGINT and SIGTERM from its construction until the
// first arrives, which it logs as "Interrupted"; from then on the signals have their default
// effect again. When it cannot listen it logs "Cannot listen for an interrupt, so this process
// will not stop gracefully: {}" and its wait never ends (a sleep on `timers` that never ends).
std::unique_ptr<StopWait> wait_for_interrupt(boost::asio::any_io_executor executor,
                                            std::shared_ptr<async::Timers> timers);

// The runtime the engine runs on, with I/O and timers: a task thread per core the process may run
// on, and a blocking pool that the application state sizes from the configuration; or why it
// could not start.
Result<std::unique_ptr<async::Runtime>> build_runtime();

// The machine's clocks, timers and random source, for the program's entry to compose once and
// hand to every part ("No source of randomness: {}" when the system has none).
Result<core::state::HostSeams, ApplicationError> system_seams();

// What the application is built from. The seams are required (the start-up refuses to begin
// without them); every other part has the real program's default, and tests replace the parts
// they need to control.
struct ApplicationParts {
  core::state::HostSeams seams;
  Environment environment = Environment::from_process();
  std::function<Result<core::config::Config, core::config::ConfigError>(const Environment&)> load_config;
  // Installs the log output; the error's text when it cannot.
  std::function<Status<std::string>(const core::config::LoggerConfig&, const Environment&)> init_logging;
  std::function<boost::asio::awaitable<Result<std::shared_ptr<const AppState>, ApplicationError>>(
      std::shared_ptr<const core::config::Config>, async::Runtime&)>
      build_state;
  // The servers over the finished state.
  std::function<std::unique_ptr<Servers>(std::shared_ptr<const AppState>, async::Runtime&)> make_servers;
  // Stops every run still in flight and waits, boundedly, for them to wind down (the runner
  // controller's shutdown).
  std::function<boost::asio::awaitable<void>(std::shared_ptr<const AppState>)> shutdown_runs;
  // The console's stop wait, listening from its construction (see InterruptWait).
  std::function<std::unique_ptr<StopWait>(boost::asio::any_io_executor)> wait_for_interrupt;
  // The run phase's fair choice among what it waits for; the seams' source when null.
  RandomSource* random = nullptr;
};


// The grace period of open connections at shutdown.
inline constexpr std::chrono::milliseconds kConnectionGrace{5000};

// The engine's application: start-up, the run phase and the ordered shutdown.
class Application {
 public:
  explicit Application(async::Runtime& runtime, ApplicationParts parts = {});

  // The console variant: the run phase lasts until an interrupt or the end of the servers.
  boost::asio::awaitable<Status<ApplicationError>> run();

  // The service variant: after the start-up it reports running (a failed report ends it with that
  // error) and logs "Running as the QuarVelline service"; its stop request is `stop_receiver`.
  boost::asio::awaitable<Status<Error>> run_service(StatusReporter& reporter, async::WatchReceiver<bool> stop_receiver);

  // Waits on the servers, `stop` and the listening notice at once, with no priority among them;
  // servers that end by themselves end the phase with their result at once, a stop request leads
  // to the ordered shutdown ("Shutting down", the graceful stop of the servers, the runs'
  // shutdown, the servers' end, "Stopped").
  boost::asio::awaitable<Status<ApplicationError>> serve_until(std::shared_ptr<StopWait> stop);

 private:
  boost::asio::awaitable<Status<ApplicationError>> start_up();

  async::Runtime& runtime_;
  ApplicationParts parts_;
  std::shared_ptr<const core::config::Config> config_;
  std::shared_ptr<const AppState> state_;
};

// The service's entry on Linux, started by the service manager: takes SIGTERM as the stop
// control from the start, reports start pending, builds the runtime, runs the service variant,
// reports stopped (and logs "The service stopped with an error: {}" after an error). The exit
// status: 0, or 1 after an error.
int service_main(StatusReporter& reporter, ApplicationParts parts = {});

// The service once its stop control is in place: what service_main does after it has started
// listening for SIGTERM, with `stop_receiver` as the stop signal (the control handler's other end).
int run_as_service(StatusReporter& reporter, async::WatchReceiver<bool> stop_receiver, ApplicationParts parts = {});

}  // namespace qv::engine::app

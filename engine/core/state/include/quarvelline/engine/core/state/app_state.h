#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/rw_lock.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/compute/compute_arena.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/random.h"
#include "quarvelline/engine/core/config/config.h"
#include "quarvelline/engine/core/events/event_bus.h"
#include "quarvelline/engine/core/plugins/build.h"
#include "quarvelline/engine/core/repository/repository_controller.h"
#include "quarvelline/engine/core/runner/controller/runner_controller.h"
#include "quarvelline/engine/core/state/application_error.h"
#include "quarvelline/engine/quant/algorithm/factory.h"
#include "quarvelline/engine/quant/data/data_services.h"
#include "quarvelline/engine/quant/remote/remote_client.h"
#include "quarvelline/engine/secrets/key_store.h"

namespace qv::engine::core::state {

// The addresses of the cloud data plane: the configured base URL without trailing "/", and its
// event socket (ws:// for http, wss:// for https, then "/v1/events").
struct DataPlaneUrls {
  std::string base_url;
  std::string events_url;
};
DataPlaneUrls data_plane_urls(std::string_view configured_base_url);

// What the runs of the controller are executed with: everything the run loop needs of the
// engine, the events of each run going where the controller says.
struct RunWiring {
  quant::data::SourceServices sources;
  async::BlockingPool* blocking = nullptr;
  std::shared_ptr<const Clock> clock;
  async::Timers* timers = nullptr;
  std::shared_ptr<RandomSource> random;
};

// The time and randomness the whole engine runs on, composed once by the program's entry (the
// machine's clocks, timers and random source) or by a test (manual ones). Each is safe to share
// between threads.
struct HostSeams {
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<async::Timers> timers;
  std::shared_ptr<RandomSource> random;
  // Every read, listing, removal and write of the stored runners and runs.
  files::FileSystem* file_system = nullptr;
  // The engine's one key store: the desktop's Secret Service in the program, another back end
  // in tests.
  std::shared_ptr<const secrets::KeyStore> key_store;
};

// What the start-up uses from outside the state, so that tests can put a failing or a scripted
// part in. The seams are required; every other empty part is the real program's.
struct StateParts {
  // Forces the process-wide instrument catalogue to load; the load error's text when it cannot.
  std::function<std::optional<std::string>()> load_catalog;  // empty: the embedded catalogue
  // Time and randomness of the runner controller, its runs and the API (all three required).
  HostSeams seams;
  // How the controller executes a prepared run (empty: the run loop over `RunWiring`).
  std::function<runner::controller::RunExecutor(const RunWiring&)> executor;
  // The engine's version as remote strategy programs are told it.
  std::string engine_version = "0.1.0-alpha.1";
  // The program that validates a plug-in library in a child process (`--validate-plugin`): the
  // engine itself in the program; empty: libraries cannot be validated, so builds fail.
  std::filesystem::path plugin_validator;
  // The environment plug-in builds run with (reduced further to what a toolchain needs).
  Environment plugin_build_environment;
  // How long a plug-in build may run.
  std::chrono::milliseconds plugin_build_deadline = plugins::kBuildDeadline;
};

// The engine's long-lived components, built once at start-up and shared read-only (each
// component guards itself).
struct AppState {
  std::shared_ptr<const config::Config> config;
  // The one event bus: the runner controller and its runs announce their changes on it, and the
  // route handlers hand it to the other operations that publish.
  events::EventBus events;
  async::RwLock<quant::algorithm::AlgorithmFactory> algorithm_factory;
  // Every stored runner (paused runs that cannot be resumed reset to ready) and the runs in
  // flight; its shutdown() stops them at the end of the process.
  std::shared_ptr<runner::controller::RunnerController> runner_controller;
  // The local data repository's catalogue and its download jobs.
  std::shared_ptr<repository::RepositoryController> repository;
  std::optional<DataPlaneUrls> data_plane;
  std::filesystem::path catalog_dir;  // created
  // The time and randomness the controller and its runs use, for the handlers that stamp or
  // draw on their behalf. Each is safe to share between threads.
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<async::Timers> timers;
  std::shared_ptr<RandomSource> random;
  // What the stored runners and runs are read and written through, for the handlers.
  files::FileSystem* file_system = nullptr;
  // The engine's one pool of compute threads (`core.compute_threads`, else one per core the
  // process may run on): backtests run on it, and
  // the queries' slices and the column decoding of every read.
  std::shared_ptr<compute::ComputeArena> compute;
  // The key store the secret routes keep the user's credentials in, for the life of the process.
  std::shared_ptr<const secrets::KeyStore> key_store;
  // The remote strategy sessions, waited for at shutdown.
  std::shared_ptr<quant::remote::RemoteSessions> remote_sessions;
  // The plug-in catalogue behind its lock (opened under `core.storage_dir`/plugins, every
  // installed plug-in loaded into the factory), with what its operations and builds share.
  std::shared_ptr<const plugins::PluginServices> plugins;
};

// Builds the state in this order: the instrument catalogue ("Failed to load asset catalog: {}"),
// the algorithm factory with its built-ins and the plug-ins (a warning "{}: unavailable this
// run: {}" for each that failed), the data repository with its folder (a Repository error
// "IO Error: {}" when the folder cannot be created) and its download jobs, the runner
// controller with the stored runners (the `runners` folder created; a folder that cannot be
// created or listed is an Io error; a broken runner.json is logged and skipped), and the data
// plane ("Data plane at {}, events at {}"). The threads come first: the compute arena and the
// runtime's blocking pool are sized by ThreadBudget from the cores and `core.compute_threads`
// and `core.blocking_threads`; more than kMostComputeThreads or kMostBlockingThreads is a Config
// error, and so is a plug-in validation deadline (plugins.validation_timeout_ms) of 0 or of more
// than kLongestValidationMs, a run grace period (core.run_grace_ms) of 0 or of more than
// kLongestGraceMs, and a checkpoint interval of backtests (core.checkpoint_interval_ms) of more
// than kLongestCheckpointIntervalMs. File work runs on the runtime's blocking pool; the
// controllers' tasks run on the runtime. Seams missing from `parts` are an invalid operation
// ("The application state needs a clock, timers and a random source"; "The application state
// needs a key store").
inline constexpr std::uint64_t kMostComputeThreads = 4096;
inline constexpr std::uint64_t kMostBlockingThreads = 4096;
inline constexpr std::uint64_t kLongestValidationMs = 24ULL * 60 * 60 * 1000;  // a day
inline constexpr std::uint64_t kLongestGraceMs = 24ULL * 60 * 60 * 1000;        // a day
inline constexpr std::uint64_t kLongestCheckpointIntervalMs = 24ULL * 60 * 60 * 1000;  // a day
boost::asio::awaitable<Result<std::shared_ptr<const AppState>, ApplicationError>> build_app_state(
    std::shared_ptr<const config::Config> config, async::Runtime& runtime, StateParts parts);

}  // namespace qv::engine::core::state

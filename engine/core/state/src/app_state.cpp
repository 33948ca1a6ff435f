#include "quarvelline/engine/core/state/app_state.h"

#include "quarvelline/engine/quant/remote/remote_algorithm.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/threads.h"
#include "quarvelline/engine/core/runner/records/run_inputs.h"
#include "quarvelline/engine/core/runner/run/run_events.h"
#include "quarvelline/engine/data/repository/repository_error.h"
#include "quarvelline/market_data/market_catalog.h"

namespace qv::engine::core::state {
namespace {

namespace fs = std::filesystem;

constexpr log::Target kAlgorithmLog("ALGORITHM");
constexpr log::Target kRepositoryLog("REPOSITORY");

const market_data::MarketCatalog* embedded_catalog() {
  const auto& catalog = market_data::MarketCatalog::instance();
  return catalog ? &*catalog : nullptr;
}

std::optional<std::string> load_embedded_catalog() {
  const auto& catalog = market_data::MarketCatalog::instance();
  if (!catalog) return catalog.error().message();
  return std::nullopt;
}

// The controller's and the runs' events, stamped now and put on the bus.
class BusPublisher final : public runner::controller::EventPublisher {
 public:
  BusPublisher(events::EventBus bus, std::shared_ptr<const Clock> clock) : bus_(std::move(bus)), clock_(std::move(clock)) {}
  void publish(const Uuid& topic, json::Value payload) override {
    bus_.publish(events::Event(events::Topic(topic), Instant(clock_->now_utc()), std::move(payload)));
  }

 private:
  events::EventBus bus_;
  std::shared_ptr<const Clock> clock_;
};

// The progress events of downloads on the bus, each a `DataEvent` payload under the download's
// topic; a run's copy of the message as the run's own update.
class BusDataEvents final : public quant::data::DataEventBus {
 public:
  explicit BusDataEvents(std::shared_ptr<runner::controller::EventPublisher> publisher) : publisher_(std::move(publisher)) {}
  void publish(const Uuid& topic, const quant::data::DataEvent& event) override {
    publisher_->publish(topic, event.serialize());
  }
  void publish_run_update(const Uuid& topic, const Uuid& run_id, const std::string& message) override {
    publisher_->publish(topic, runner::controller::run_event_payload(runner::run::RunEvent{run_id, runner::run::RunEvent::Update{message}}));
  }

 private:
  std::shared_ptr<runner::controller::EventPublisher> publisher_;
};

// Ticker look-ups of the data sources in the instrument catalogue.
class CatalogTickers final : public quant::data::TickerCatalog {
 public:
  explicit CatalogTickers(const market_data::MarketCatalog* catalog) : catalog_(catalog) {}
  std::optional<sdk::market::Ticker> ticker(const sdk::market::TickerId& id) const override {
    if (catalog_ == nullptr) return std::nullopt;
    if (const sdk::market::Ticker* found = catalog_->ticker(id)) return *found;
    return std::nullopt;
  }

 private:
  const market_data::MarketCatalog* catalog_;
};

}  // namespace

DataPlaneUrls data_plane_urls(std::string_view configured_base_url) {
  std::string base(configured_base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string events = base;
  if (const auto at = base.find("://"); at != std::string::npos) {
    const std::string_view scheme = std::string_view(base).substr(0, at);
    const std::string_view rest = std::string_view(base).substr(at + 3);
    if (scheme == "http") events = "ws://" + std::string(rest);
    if (scheme == "https") events = "wss://" + std::string(rest);
  }
  events += "/v1/events";
  return {std::move(base), std::move(events)};
}

namespace {

using Failed = std::unexpected<ApplicationError>;

// What the builders below share: the settings, the runtime and the seams, and what the
// builders before them made.
struct Build {
  const config::Config& config;
  async::Runtime& runtime;
  const StateParts& parts;
  files::FileSystem& file_system;
  // Time and randomness of the controller and its runs.
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<async::Timers> timers;
  std::shared_ptr<RandomSource> random;
  fs::path storage;
  fs::path catalog_dir;
  std::shared_ptr<compute::ComputeArena> compute{};
  const market_data::MarketCatalog* catalog = nullptr;
};

// The seams the start-up cannot do without.
Status<ApplicationError> check_seams(const HostSeams& seams) {
  if (!seams.clock || !seams.timers || !seams.random || seams.file_system == nullptr) {
    return Failed(ApplicationError::invalid_operation(
        "The application state needs a clock, timers, a random source and a file system"));
  }
  if (!seams.key_store) return Failed(ApplicationError::invalid_operation("The application state needs a key store"));
  return {};
}

// The bounds on the settings, checked before anything is built.
Status<ApplicationError> check_bounds(const config::Config& config) {
  // The one pool of compute threads and the blocking pool's threads, one per core unless the
  // configuration says otherwise.
  if (config.core.compute_threads > kMostComputeThreads) {
    return Failed(ApplicationError::config(
        fmt::format("core.compute_threads is {}, more than the {} compute threads the engine allows",
                    config.core.compute_threads, kMostComputeThreads)));
  }
  if (config.core.blocking_threads > kMostBlockingThreads) {
    return Failed(ApplicationError::config(
        fmt::format("core.blocking_threads is {}, more than the {} blocking threads the engine allows",
                    config.core.blocking_threads, kMostBlockingThreads)));
  }
  // The deadline of a plug-in's check in a child process.
  const std::uint64_t validation_ms = config.plugins.validation_timeout_ms;
  if (validation_ms == 0 || validation_ms > kLongestValidationMs) {
    return Failed(ApplicationError::config(
        fmt::format("plugins.validation_timeout_ms is {}; it must be at least 1 and at most {} (a day)", validation_ms,
                    kLongestValidationMs)));
  }
  // How long a run may ignore a stop or a pause.
  const std::uint64_t grace_ms = config.core.run_grace_ms;
  if (grace_ms == 0 || grace_ms > kLongestGraceMs) {
    return Failed(ApplicationError::config(fmt::format(
        "core.run_grace_ms is {}; it must be at least 1 and at most {} (a day)", grace_ms, kLongestGraceMs)));
  }
  // The least time between two checkpoints of a backtest.
  if (config.core.checkpoint_interval_ms > kLongestCheckpointIntervalMs) {
    return Failed(ApplicationError::config(fmt::format("core.checkpoint_interval_ms is {}; it must be at most {} (a day)",
                                                       config.core.checkpoint_interval_ms,
                                                       kLongestCheckpointIntervalMs)));
  }
  return {};
}

// The threads: the runtime's blocking pool sized, and the one pool of compute threads made.
std::shared_ptr<compute::ComputeArena> build_threads(const config::Config& config, async::Runtime& runtime) {
  const ThreadBudget threads = ThreadBudget::of(usable_cores(), static_cast<std::size_t>(config.core.blocking_threads),
                                                static_cast<std::size_t>(config.core.compute_threads));
  runtime.blocking().resize(threads.blocking, threads.waiting);
  return compute::ComputeArena::create(threads.compute);
}

// 1. The instrument catalogue, built once per process on first use.
Result<const market_data::MarketCatalog*, ApplicationError> build_catalog(const StateParts& parts) {
  if (auto failed = parts.load_catalog ? parts.load_catalog() : load_embedded_catalog()) {
    return Failed(ApplicationError::invalid_operation("Failed to load asset catalog: " + *failed));
  }
  return embedded_catalog();
}

// 2. to 6. The algorithm factory with its built-ins, then the plug-ins registered into it.
struct Algorithms {
  async::RwLock<quant::algorithm::AlgorithmFactory> factory;
  plugins::PluginCatalog plugin_catalog;
  std::shared_ptr<quant::remote::RemoteSessions> remote_sessions;
};

Algorithms build_algorithms(const Build& b) {
  // The built-ins' orders take their time from the engine's clock; a run hands each instance
  // ids of its own from the run's seed.
  quant::algorithm::AlgorithmFactory factory =
      quant::algorithm::AlgorithmFactory::with_builtins(quant::algorithm::OrderSource(b.clock, b.random));
  // The Remote kind, with the configured time-outs stored once for every instance to come.
  quant::remote::set_remote_algorithm_config({b.config.remote_algorithm.connect_timeout_ms,
                                              b.config.remote_algorithm.call_timeout_ms,
                                              b.config.remote_algorithm.step_timeout_ms});
  auto remote_sessions = std::make_shared<quant::remote::RemoteSessions>(b.runtime);
  auto remote = std::make_shared<quant::remote::RemoteServices>(quant::remote::RemoteServices{
      quant::algorithm::OrderSource(b.clock, b.random), b.random,
      quant::remote::SessionSeams{b.timers, remote_sessions, nullptr}, b.parts.engine_version});
  if (!quant::remote::register_remote_algorithm(factory, remote)) kAlgorithmLog.error("the Remote kind is registered twice");
  // The plug-in catalogue: the store under the storage folder, every installed plug-in loaded
  // and its algorithms registered beside the built-ins.
  plugins::CatalogParts catalog_parts;
  catalog_parts.file_system = &b.file_system;
  catalog_parts.clock = b.clock;
  catalog_parts.random = b.random;
  catalog_parts.orders.emplace(b.clock, b.random);
  plugins::PluginCatalog plugin_catalog = plugins::PluginCatalog::open(b.storage, factory, std::move(catalog_parts));
  // Every plug-in that failed to load is named once more, with its reason: the runners bound
  // to it will not start this run.
  for (const plugins::PluginCatalogEntry& entry : plugin_catalog.list()) {
    if (entry.state.is(plugins::PluginState::Kind::Failed)) {
      kAlgorithmLog.warn("{}: unavailable this run: {}", entry.entry.name, entry.state.reason);
    }
  }
  return Algorithms{async::RwLock<quant::algorithm::AlgorithmFactory>(std::move(factory)), std::move(plugin_catalog),
                    std::move(remote_sessions)};
}

// What the data repository and the runs share: ticker look-ups, and the progress of downloads on
// the bus.
struct DataShared {
  std::shared_ptr<CatalogTickers> tickers;
  std::shared_ptr<BusDataEvents> data_events;
};

// The local data repository (its folder created) and its download jobs, which the data sources
// of runs also use for months that are not on disk.
Result<std::shared_ptr<repository::RepositoryController>, ApplicationError> build_repository(
    const Build& b, const events::EventBus& bus, const DataShared& shared) {
  data::repository::RepositoryParts repository_parts;
  repository_parts.root = b.catalog_dir;
  repository_parts.file_system = &b.file_system;
  repository_parts.blocking = &b.runtime.blocking();
  repository_parts.compute = b.compute.get();
  repository_parts.tickers = [tickers = shared.tickers](const sdk::market::TickerId& id) { return tickers->ticker(id); };
  auto repository = data::repository::DataRepository::open(std::move(repository_parts));
  if (!repository) return Failed(ApplicationError::repository(repository.error().cause().message()));
  repository::RepositoryControllerParts controller_parts;
  controller_parts.repository = *repository;
  controller_parts.bus = bus;
  controller_parts.data_events = shared.data_events;
  controller_parts.tickers = shared.tickers;
  controller_parts.clock = b.clock;
  controller_parts.random = b.random;
  controller_parts.executor = b.runtime.executor();
  // The cloud data service fills missing months from the data plane, when one is configured.
  data::cloud::CloudDataParts cloud_parts;
  cloud_parts.repository = *repository;
  if (b.config.data_plane) {
    auto client = data::cloud::DataPlaneClient::create(b.config.data_plane->base_url, b.runtime.executor(), b.timers);
    if (!client) {
      return Failed(ApplicationError::invalid_operation(
          fmt::format("Failed to set up the data plane client: {}", client.error().message())));
    }
    cloud_parts.client = std::move(*client);
  }
  cloud_parts.tickers = [tickers = shared.tickers](const sdk::market::TickerId& id) { return tickers->ticker(id); };
  cloud_parts.clock = b.clock;
  cloud_parts.random = b.random;
  cloud_parts.executor = b.runtime.executor();
  auto cloud = data::cloud::CloudDataService::create(std::move(cloud_parts));
  if (!cloud) return Failed(ApplicationError::invalid_operation(cloud.error().message()));
  controller_parts.downloads = repository::cloud_downloads(std::move(*cloud));
  auto repository_controller = repository::RepositoryController::create(std::move(controller_parts));
  if (!repository_controller) return Failed(ApplicationError::invalid_operation(repository_controller.error().message()));
  return std::move(*repository_controller);
}

// What the runs of the controller are executed with.
RunWiring run_wiring(const Build& b, const DataShared& shared,
                     const std::shared_ptr<repository::RepositoryController>& repository) {
  RunWiring wiring;
  wiring.sources.data.catalog = shared.tickers;
  wiring.sources.data.repository_root = b.catalog_dir;
  wiring.sources.data.bus = shared.data_events;
  wiring.sources.data.downloads = repository;
  wiring.sources.data.clock = b.clock;
  wiring.sources.data.blocking = &b.runtime.blocking();
  wiring.sources.data.compute = b.compute.get();
  wiring.sources.data.file_system = &b.file_system;
  wiring.sources.live.executor = b.runtime.executor();
  wiring.sources.live.time = quant::data::live::FeedTime{b.timers, b.clock};
  if (b.config.live_feed) {
    wiring.sources.live.settings.endpoints = {b.config.live_feed->stream_base_url, b.config.live_feed->rest_base_url};
  }
  wiring.blocking = &b.runtime.blocking();
  wiring.clock = b.clock;
  wiring.timers = b.timers.get();
  wiring.random = b.random;
  return wiring;
}

// How the controller executes a prepared run: the test's executor, else the run loop.
runner::controller::RunExecutor run_executor(const Build& b, const RunWiring& wiring) {
  if (b.parts.executor) return b.parts.executor(wiring);
  runner::run::RunServices run_services;
  run_services.storage = b.storage;
  run_services.sources = wiring.sources;
  run_services.blocking = wiring.blocking;
  run_services.clock = wiring.clock;
  run_services.timers = wiring.timers;
  run_services.random = wiring.random;
  run_services.file_system = &b.file_system;
  run_services.checkpoint_interval = std::chrono::milliseconds(b.config.core.checkpoint_interval_ms);
  return runner::controller::loop_executor(std::move(run_services));
}

// 7. The runner controller over the stored runners, loaded on the blocking pool, with the
// data-parallel pool that backtests run on.
boost::asio::awaitable<Result<std::shared_ptr<runner::controller::RunnerController>, ApplicationError>>
build_runner_controller(const Build& b, const RunWiring& wiring, std::shared_ptr<runner::controller::EventPublisher> publisher,
                        const async::RwLock<quant::algorithm::AlgorithmFactory>& factory) {
  runner::controller::ControllerServices services;
  services.storage = b.storage;
  services.runtime = &b.runtime;
  services.pool = runner::controller::WorkerPool::create(b.compute);
  services.clock = b.clock;
  services.timers = b.timers;
  services.random = b.random;
  services.events = std::move(publisher);
  services.factory = factory;
  services.file_system = &b.file_system;
  services.grace_period = std::chrono::milliseconds(static_cast<std::int64_t>(b.config.core.run_grace_ms));
  if (b.catalog != nullptr) services.tickers = runner::records::catalog_tickers(*b.catalog);
  else services.tickers = [](const sdk::market::TickerId&) -> const sdk::market::Ticker* { return nullptr; };
  services.execute = run_executor(b, wiring);
  auto job = b.runtime.blocking().spawn(
      [services = std::move(services)]() mutable { return runner::controller::RunnerController::load(std::move(services)); });
  auto loaded = co_await job.join();
  if (!loaded) co_return Failed(ApplicationError::io(loaded.error().message()));
  if (!*loaded) co_return Failed(ApplicationError::io(loaded->error().message()));
  co_return std::move(**loaded);
}

// 8. The data plane, when configured.
std::optional<DataPlaneUrls> build_data_plane(const config::Config& config) {
  if (!config.data_plane) return std::nullopt;
  DataPlaneUrls urls = data_plane_urls(config.data_plane->base_url);
  kRepositoryLog.info("Data plane at {}, events at {}", urls.base_url, urls.events_url);
  return urls;
}

// What the plug-in operations share; the in-use check asks the runner controller.
std::shared_ptr<const plugins::PluginServices> build_plugin_services(
    const Build& b, plugins::PluginCatalog plugin_catalog, const async::RwLock<quant::algorithm::AlgorithmFactory>& factory,
    const events::EventBus& bus, const std::shared_ptr<runner::controller::RunnerController>& runner_controller) {
  return std::make_shared<plugins::PluginServices>(plugins::PluginServices{
      .catalog = async::RwLock<plugins::PluginCatalog>(std::move(plugin_catalog)),
      .factory = factory,
      .bus = bus,
      .clock = b.clock,
      .runs_binding = [controller = std::weak_ptr<runner::controller::RunnerController>(runner_controller)](
                          std::set<sdk::quant::algorithm::AlgorithmId> ids)
          -> boost::asio::awaitable<std::vector<std::pair<Uuid, Uuid>>> {
        auto held = controller.lock();
        if (!held) co_return std::vector<std::pair<Uuid, Uuid>>{};
        co_return co_await held->runs_binding_plugin(std::move(ids));
      },
      .executor = b.runtime.executor(),
      .blocking = &b.runtime.blocking(),
      .validator = b.parts.plugin_validator,
      .environment = plugins::build_environment(b.parts.plugin_build_environment),
      .build_deadline = b.parts.plugin_build_deadline,
      .validation_deadline = std::chrono::milliseconds(static_cast<std::int64_t>(b.config.plugins.validation_timeout_ms)),
  });
}

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<const AppState>, ApplicationError>> build_app_state(
    std::shared_ptr<const config::Config> config, async::Runtime& runtime, StateParts parts) {
  if (auto checked = check_seams(parts.seams); !checked) co_return Failed(std::move(checked.error()));
  if (auto checked = check_bounds(*config); !checked) co_return Failed(std::move(checked.error()));
  Build b{*config, runtime, parts, *parts.seams.file_system, parts.seams.clock, parts.seams.timers, parts.seams.random,
          fs::path(config->core.storage_dir), fs::path(config->provider.catalog_dir), nullptr, nullptr};
  b.compute = build_threads(*config, runtime);
  auto catalog = build_catalog(parts);
  if (!catalog) co_return Failed(std::move(catalog.error()));
  b.catalog = *catalog;
  Algorithms algorithms = build_algorithms(b);

  // The bus the controller announces its runners' and runs' changes on.
  events::EventBus bus;
  auto publisher = std::make_shared<BusPublisher>(bus, b.clock);
  const DataShared shared{std::make_shared<CatalogTickers>(b.catalog), std::make_shared<BusDataEvents>(publisher)};
  auto repository = build_repository(b, bus, shared);
  if (!repository) co_return Failed(std::move(repository.error()));
  const RunWiring wiring = run_wiring(b, shared, *repository);
  auto runner_controller = co_await build_runner_controller(b, wiring, publisher, algorithms.factory);
  if (!runner_controller) co_return Failed(std::move(runner_controller.error()));
  std::optional<DataPlaneUrls> data_plane = build_data_plane(*config);
  auto plugin_services =
      build_plugin_services(b, std::move(algorithms.plugin_catalog), algorithms.factory, bus, *runner_controller);

  auto state = std::make_shared<AppState>(AppState{config, std::move(bus), std::move(algorithms.factory),
                                                   std::move(*runner_controller), std::move(*repository),
                                                   std::move(data_plane), b.catalog_dir, b.clock, b.timers, b.random,
                                                   &b.file_system, std::move(b.compute), parts.seams.key_store,
                                                   std::move(algorithms.remote_sessions), std::move(plugin_services)});
  co_return std::shared_ptr<const AppState>(std::move(state));
}

}  // namespace qv::engine::core::state

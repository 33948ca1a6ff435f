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

boost::asio::awaitable<Result<std::shared_ptr<const AppState>, ApplicationError>> build_app_state(
    std::shared_ptr<const config::Config> config, async::Runtime& runtime, StateParts parts) {
  using Out = Result<std::shared_ptr<const AppState>, ApplicationError>;
  if (!parts.seams.clock || !parts.seams.timers || !parts.seams.random || parts.seams.file_system == nullptr) {
    co_return Out(std::unexpect, ApplicationError::invalid_operation(
                                     "The application state needs a clock, timers, a random source and a file system"));
  }
  if (!parts.seams.key_store) {
    co_return Out(std::unexpect, ApplicationError::invalid_operation("The application state needs a key store"));
  }
  files::FileSystem& file_system = *parts.seams.file_system;

  // The one pool of compute threads and the blocking pool's threads, one per core unless the
  // configuration says otherwise.
  if (config->core.compute_threads > kMostComputeThreads) {
    co_return Out(std::unexpect, ApplicationError::config(fmt::format(
                                     "core.compute_threads is {}, more than the {} compute threads the engine allows",
                                     config->core.compute_threads, kMostComputeThreads)));
  }
  if (config->core.blocking_threads > kMostBlockingThreads) {
    co_return Out(std::unexpect, ApplicationError::config(fmt::format(
                                     "core.blocking_threads is {}, more than the {} blocking threads the engine allows",
                                     config->core.blocking_threads, kMostBlockingThreads)));
  }
  // The deadline of a plug-in's check in a child process.
  const std::uint64_t validation_ms = config->plugins.validation_timeout_ms;
  if (validation_ms == 0 || validation_ms > kLongestValidationMs) {
    co_return Out(std::unexpect, ApplicationError::config(fmt::format(
                                     "plugins.validation_timeout_ms is {}; it must be at least 1 and at most {} (a day)",
                                     validation_ms, kLongestValidationMs)));
  }
  // How long a run may ignore a stop or a pause.
  const std::uint64_t grace_ms = config->core.run_grace_ms;
  if (grace_ms == 0 || grace_ms > kLongestGraceMs) {
    co_return Out(std::unexpect, ApplicationError::config(fmt::format(
                                     "core.run_grace_ms is {}; it must be at least 1 and at most {} (a day)", grace_ms,
                                     kLongestGraceMs)));
  }
  // The least time between two checkpoints of a backtest.
  if (config->core.checkpoint_interval_ms > kLongestCheckpointIntervalMs) {
    co_return Out(std::unexpect, ApplicationError::config(fmt::format(
                                     "core.checkpoint_interval_ms is {}; it must be at most {} (a day)",
                                     config->core.checkpoint_interval_ms, kLongestCheckpointIntervalMs)));
  }
  const ThreadBudget threads = ThreadBudget::of(usable_cores(), static_cast<std::size_t>(config->core.blocking_threads),
                                                static_cast<std::size_t>(config->core.compute_threads));
  runtime.blocking().resize(threads.blocking, threads.waiting);
  std::shared_ptr<compute::ComputeArena> compute = compute::ComputeArena::create(threads.compute);

  // 1. The instrument catalogue, built once per process on first use.
  if (auto failed = parts.load_catalog ? parts.load_catalog() : load_embedded_catalog()) {
    co_return Out(std::unexpect, ApplicationError::invalid_operation("Failed to load asset catalog: " + *failed));
  }
  const market_data::MarketCatalog* catalog = embedded_catalog();

  // 2. to 6. The algorithm factory with its built-ins, then the plug-ins registered into it.
  const fs::path storage(config->core.storage_dir);
  // The built-ins' orders take their time from the engine's clock; a run hands each instance
  // ids of its own from the run's seed.
  quant::algorithm::AlgorithmFactory factory = quant::algorithm::AlgorithmFactory::with_builtins(
      quant::algorithm::OrderSource(parts.seams.clock, parts.seams.random));
  // The Remote kind, with the configured time-outs stored once for every instance to come.
  quant::remote::set_remote_algorithm_config({config->remote_algorithm.connect_timeout_ms,
                                              config->remote_algorithm.call_timeout_ms,
                                              config->remote_algorithm.step_timeout_ms});
  auto remote_sessions = std::make_shared<quant::remote::SessionThreads>();
  auto remote = std::make_shared<quant::remote::RemoteServices>(quant::remote::RemoteServices{
      quant::algorithm::OrderSource(parts.seams.clock, parts.seams.random), parts.seams.random,
      quant::remote::SessionSeams{parts.seams.timers, remote_sessions, nullptr}, parts.engine_version});
  if (!quant::remote::register_remote_algorithm(factory, remote)) kAlgorithmLog.error("the Remote kind is registered twice");
  // The plug-in catalogue: the store under the storage folder, every installed plug-in loaded
  // and its algorithms registered beside the built-ins.
  plugins::CatalogParts catalog_parts;
  catalog_parts.file_system = &file_system;
  catalog_parts.clock = parts.seams.clock;
  catalog_parts.random = parts.seams.random;
  catalog_parts.orders.emplace(parts.seams.clock, parts.seams.random);
  plugins::PluginCatalog plugin_catalog = plugins::PluginCatalog::open(storage, factory, std::move(catalog_parts));
  // Every plug-in that failed to load is named once more, with its reason: the runners bound
  // to it will not start this run.
  for (const plugins::PluginCatalogEntry& entry : plugin_catalog.list()) {
    if (entry.state.is(plugins::PluginState::Kind::Failed)) {
      kAlgorithmLog.warn("{}: unavailable this run: {}", entry.entry.name, entry.state.reason);
    }
  }
  async::RwLock<quant::algorithm::AlgorithmFactory> shared_factory(std::move(factory));

  // Time and randomness of the controller and its runs.
  std::shared_ptr<const Clock> clock = parts.seams.clock;
  std::shared_ptr<async::Timers> timers = parts.seams.timers;
  std::shared_ptr<RandomSource> random = parts.seams.random;

  // The bus the controller announces its runners' and runs' changes on.
  events::EventBus bus;
  auto publisher = std::make_shared<BusPublisher>(bus, clock);

  // The local data repository (its folder created) and its download jobs, which the data
  // sources of runs also use for months that are not on disk.
  const fs::path catalog_dir(config->provider.catalog_dir);
  auto tickers = std::make_shared<CatalogTickers>(catalog);
  auto data_events = std::make_shared<BusDataEvents>(publisher);
  data::repository::RepositoryParts repository_parts;
  repository_parts.root = catalog_dir;
  repository_parts.file_system = &file_system;
  repository_parts.blocking = &runtime.blocking();
  repository_parts.compute = compute.get();
  repository_parts.tickers = [tickers](const sdk::market::TickerId& id) { return tickers->ticker(id); };
  auto repository = data::repository::DataRepository::open(std::move(repository_parts));
  if (!repository) {
    co_return Out(std::unexpect, ApplicationError::repository(repository.error().cause().message()));
  }
  repository::RepositoryControllerParts controller_parts;
  controller_parts.repository = *repository;
  controller_parts.bus = bus;
  controller_parts.data_events = data_events;
  controller_parts.tickers = tickers;
  controller_parts.clock = clock;
  controller_parts.random = random;
  controller_parts.executor = runtime.executor();
  // The cloud data service fills missing months from the data plane, when one is configured.
  data::cloud::CloudDataParts cloud_parts;
  cloud_parts.repository = *repository;
  if (config->data_plane) {
    auto client = data::cloud::DataPlaneClient::create(config->data_plane->base_url, runtime.executor(), timers);
    if (!client) {
      co_return Out(std::unexpect, ApplicationError::invalid_operation(
                                       fmt::format("Failed to set up the data plane client: {}", client.error().message())));
    }
    cloud_parts.client = std::move(*client);
  }
  cloud_parts.tickers = [tickers](const sdk::market::TickerId& id) { return tickers->ticker(id); };
  cloud_parts.clock = clock;
  cloud_parts.random = random;
  cloud_parts.executor = runtime.executor();
  auto cloud = data::cloud::CloudDataService::create(std::move(cloud_parts));
  if (!cloud) co_return Out(std::unexpect, ApplicationError::invalid_operation(cloud.error().message()));
  controller_parts.downloads = repository::cloud_downloads(std::move(*cloud));
  auto repository_controller = repository::RepositoryController::create(std::move(controller_parts));
  if (!repository_controller) {
    co_return Out(std::unexpect, ApplicationError::invalid_operation(repository_controller.error().message()));
  }

  // 7. The runner controller over the stored runners, loaded on the blocking pool, with the
  // data-parallel pool that backtests run on.
  RunWiring wiring;
  wiring.sources.data.catalog = tickers;
  wiring.sources.data.repository_root = catalog_dir;
  wiring.sources.data.bus = data_events;
  wiring.sources.data.downloads = *repository_controller;
  wiring.sources.data.clock = clock;
  wiring.sources.data.blocking = &runtime.blocking();
  wiring.sources.data.compute = compute.get();
  wiring.sources.data.file_system = &file_system;
  wiring.sources.live.executor = runtime.executor();
  wiring.sources.live.time = quant::data::live::FeedTime{timers, clock};
  if (config->live_feed) {
    wiring.sources.live.settings.endpoints = {config->live_feed->stream_base_url, config->live_feed->rest_base_url};
  }
  wiring.blocking = &runtime.blocking();
  wiring.clock = clock;
  wiring.timers = timers.get();
  wiring.random = random;

  runner::controller::ControllerServices services;
  services.storage = storage;
  services.runtime = &runtime;
  services.pool = runner::controller::WorkerPool::create(compute);
  services.clock = clock;
  services.timers = timers;
  services.random = random;
  services.events = publisher;
  services.factory = shared_factory;
  services.file_system = &file_system;
  services.grace_period = std::chrono::milliseconds(static_cast<std::int64_t>(grace_ms));
  if (catalog != nullptr) services.tickers = runner::records::catalog_tickers(*catalog);
  else services.tickers = [](const sdk::market::TickerId&) -> const sdk::market::Ticker* { return nullptr; };
  if (parts.executor) {
    services.execute = parts.executor(wiring);
  } else {
    runner::run::RunServices run_services;
    run_services.storage = storage;
    run_services.sources = wiring.sources;
    run_services.blocking = wiring.blocking;
    run_services.clock = wiring.clock;
    run_services.timers = wiring.timers;
    run_services.random = wiring.random;
    run_services.file_system = &file_system;
    run_services.checkpoint_interval = std::chrono::milliseconds(config->core.checkpoint_interval_ms);
    services.execute = runner::controller::loop_executor(std::move(run_services));
  }
  auto job = runtime.blocking().spawn(
      [services = std::move(services)]() mutable { return runner::controller::RunnerController::load(std::move(services)); });
  auto loaded = co_await job.join();
  if (!loaded) co_return Out(std::unexpect, ApplicationError::io(loaded.error().message()));
  if (!*loaded) co_return Out(std::unexpect, ApplicationError::io(loaded->error().message()));
  std::shared_ptr<runner::controller::RunnerController> runner_controller = std::move(**loaded);

  // 8. The data plane, when configured.
  std::optional<DataPlaneUrls> data_plane;
  if (config->data_plane) {
    data_plane = data_plane_urls(config->data_plane->base_url);
    kRepositoryLog.info("Data plane at {}, events at {}", data_plane->base_url, data_plane->events_url);
  }

  // What the plug-in operations share; the in-use check asks the runner controller.
  auto plugin_services = std::make_shared<plugins::PluginServices>(plugins::PluginServices{
      .catalog = async::RwLock<plugins::PluginCatalog>(std::move(plugin_catalog)),
      .factory = shared_factory,
      .bus = bus,
      .clock = clock,
      .runs_binding = [controller = std::weak_ptr<runner::controller::RunnerController>(runner_controller)](
                          std::set<sdk::quant::algorithm::AlgorithmId> ids)
          -> boost::asio::awaitable<std::vector<std::pair<Uuid, Uuid>>> {
        auto held = controller.lock();
        if (!held) co_return std::vector<std::pair<Uuid, Uuid>>{};
        co_return co_await held->runs_binding_plugin(std::move(ids));
      },
      .executor = runtime.executor(),
      .blocking = &runtime.blocking(),
      .validator = parts.plugin_validator,
      .environment = plugins::build_environment(parts.plugin_build_environment),
      .build_deadline = parts.plugin_build_deadline,
      .validation_deadline = std::chrono::milliseconds(static_cast<std::int64_t>(validation_ms)),
  });

  auto state = std::make_shared<AppState>(AppState{config, std::move(bus), std::move(shared_factory),
                                                   std::move(runner_controller), std::move(*repository_controller),
                                                   std::move(data_plane), catalog_dir, clock, timers, random,
                                                   &file_system, std::move(compute), parts.seams.key_store,
                                                   std::move(remote_sessions), std::move(plugin_services)});
  co_return Out(std::move(state));
}

}  // namespace qv::engine::core::state

#include "quarvelline/engine/core/state/app_state.h"

#include <system_error>
#include <utility>

#include "quarvelline/base/log.h"
#include "quarvelline/engine/data/repository/repository_error.h"
#include "quarvelline/market_data/market_catalog.h"

namespace qv::engine::state {
namespace {

namespace fs = std::filesystem;

constexpr log::Target kAlgorithmLog("ALGORITHM");
constexpr log::Target kRepositoryLog("REPOSITORY");

std::optional<std::string> load_embedded_catalog() {
  const auto& catalog = market_data::MarketCatalog::instance();
  if (!catalog) return catalog.error().message();
  return std::nullopt;
}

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
    std::shared_ptr<const config::Config> config, async::BlockingPool& blocking, StateParts parts) {
  using Out = Result<std::shared_ptr<const AppState>, ApplicationError>;

  // 1. The instrument catalogue, built once per process on first use.
  if (auto failed = parts.load_catalog ? parts.load_catalog() : load_embedded_catalog()) {
    co_return Out(std::unexpect, ApplicationError::invalid_operation("Failed to load asset catalog: " + *failed));
  }

  // 2. to 6. The algorithm factory with its built-ins, then the plug-ins registered into it.
  const fs::path storage(config->core.storage_dir);
  quant::algorithm::AlgorithmFactory factory = quant::algorithm::AlgorithmFactory::with_builtins();
  if (parts.open_plugins) {
    for (const PluginEntryStatus& entry : parts.open_plugins(storage, factory)) {
      if (entry.failure) kAlgorithmLog.warn("{}: unavailable this run: {}", entry.name, *entry.failure);
    }
  }
  async::RwLock<quant::algorithm::AlgorithmFactory> shared_factory(std::move(factory));

  // 7. The stored runners, read on the blocking pool.
  auto job = blocking.spawn([storage] { return runner::load_runners(storage); });
  auto loaded = co_await job.join();
  if (!loaded) co_return Out(std::unexpect, ApplicationError::io(loaded.error().message()));
  if (!*loaded) co_return Out(std::unexpect, ApplicationError::io(loaded->error().message()));
  async::RwLock<runner::RunnerMap> runners(std::move(**loaded));

  // 8. The data plane, when configured, and the data repository's folder.
  std::optional<DataPlaneUrls> data_plane;
  if (config->data_plane) {
    data_plane = data_plane_urls(config->data_plane->base_url);
    kRepositoryLog.info("Data plane at {}, events at {}", data_plane->base_url, data_plane->events_url);
  }
  const fs::path catalog_dir(config->provider.catalog_dir);
  std::error_code ec;
  fs::create_directories(catalog_dir, ec);
  if (ec) {
    co_return Out(std::unexpect,
                  ApplicationError::repository(data::RepositoryError::io(ec, ec.message()).message()));
  }

  // 9. The event bus, last.
  auto state = std::make_shared<AppState>(AppState{config, events::EventBus(), std::move(shared_factory),
                                                   std::move(runners), std::move(data_plane), catalog_dir});
  co_return Out(std::move(state));
}

}  // namespace qv::engine::state

// engine/core/state/include/quarvelline/engine/core/state/app_state.h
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
#include "quarvelline/base/error.h"
#include "quarvelline/engine/core/config/config.h"
#include "quarvelline/engine/core/events/event_bus.h"
#include "quarvelline/engine/core/runner/records/runner_store.h"
#include "quarvelline/engine/core/state/application_error.h"
#include "quarvelline/engine/quant/algorithm/factory.h"

namespace qv::engine::state {

// One entry of the plug-in catalogue as the start-up sees it, in catalogue order; `failure` is
// the reason when its library could not be loaded this run.
struct PluginEntryStatus {
  std::string name;
  std::optional<std::string> failure;
};

// The addresses of the cloud data plane: the configured base URL without trailing "/", and its
// event socket (ws:// for http, wss:// for https, then "/v1/events").
struct DataPlaneUrls {
  std::string base_url;
  std::string events_url;
};
DataPlaneUrls data_plane_urls(std::string_view configured_base_url);

// What the start-up uses from outside the state, so that tests can put a failing part in.
struct StateParts {
  // Forces the process-wide instrument catalogue to load; the load error's text when it cannot.
  std::function<std::optional<std::string>()> load_catalog;  // empty: the embedded catalogue
  // Opens the plug-in store under the storage folder and registers its algorithms in the
  // factory; empty: the engine has no plug-in store.
  std::function<std::vector<PluginEntryStatus>(const std::filesystem::path& storage,
                                               quant::algorithm::AlgorithmFactory& factory)>
      open_plugins;
};

// The engine's long-lived components, built once at start-up and shared read-only (each
// component guards itself). The event bus was created last: nothing built before it holds it.
struct AppState {
  std::shared_ptr<const config::Config> config;
  events::EventBus events;
  async::RwLock<quant::algorithm::AlgorithmFactory> algorithm_factory;
  // Every stored runner, keyed by id, with paused runs that cannot be resumed reset to ready;
  // the runner controller takes them over.
  async::RwLock<runner::RunnerMap> runners;
  std::optional<DataPlaneUrls> data_plane;
  std::filesystem::path catalog_dir;  // created
};

// Builds the state in this order: the instrument catalogue ("Failed to load asset catalog: {}"),
// the algorithm factory with its built-ins and the plug-ins (a warning "{}: unavailable this
// run: {}" for each that failed), the stored runners (the `runners` folder created; a folder
// that cannot be created or listed is an Io error; a broken runner.json is logged and skipped),
// the data plane ("Data plane at {}, events at {}") and the data folder (a Repository error
// "IO Error: {}" when it cannot be created), and the event bus last. File work runs on `blocking`.
boost::asio::awaitable<Result<std::shared_ptr<const AppState>, ApplicationError>> build_app_state(
    std::shared_ptr<const config::Config> config, async::BlockingPool& blocking, StateParts parts = {});

}  // namespace qv::engine::state

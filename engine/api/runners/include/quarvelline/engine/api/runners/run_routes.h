#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <filesystem>
#include <memory>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/rw_lock.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/engine/api/service/router.h"
#include "quarvelline/engine/api/runners/runner_routes.h"
#include "quarvelline/engine/core/runner/controller/runner_controller.h"
#include "quarvelline/engine/quant/algorithm/factory.h"
#include "quarvelline/market_data/market_catalog.h"

namespace qv::engine::api::runners {

// What the routes over a runner's runs and its live run work with. Everything is shared with
// the application and must outlive the router.
struct RunRouteServices {
  std::shared_ptr<core::runner::controller::RunnerController> controller;  // the runners and the runs in flight
  async::BlockingPool* blocking = nullptr;                   // reads of run folders and journals
  std::shared_ptr<const Clock> clock;                        // the time stamps of replies
  // Every read, listing and rewrite of the runs' files (required).
  files::FileSystem* file_system = nullptr;
  const market_data::MarketCatalog* catalog = nullptr;  // tickers of candles and round trips
  std::filesystem::path repository;                     // the local data repository's folder
  // Fresh instances tell which indicator series an algorithm draws.
  async::RwLock<quant::algorithm::AlgorithmFactory> factory;
};

// The same parts as the runner routes use.
inline RunRouteServices run_route_services(const RunnerRoutesContext& context) {
  return RunRouteServices{context.controller, context.blocking, context.clock,     context.file_system,
                          context.catalog,    context.repository, context.factory};
}

// The handlers over a runner's runs and its live run; the route table mounts them.
struct RunHandlers {
  // The run records of a runner.
  service::Handler list_runs;
  service::Handler get_run;
  service::Handler update_run;   // label and tags
  service::Handler delete_run;
  service::Handler operate_run;  // stop only
  service::Handler restore_run;  // the runner as the run had it
  // A recorded run's history: candles and indicators, orders and fills, account events,
  // performance series.
  service::Handler run_data;
  service::Handler run_actions;
  service::Handler run_account;
  service::Handler run_performance;
  // What the live run is doing, and its in-memory history.
  service::Handler live_run;
  service::Handler live_data;
  service::Handler live_actions;
  service::Handler live_account;
  service::Handler live_performance;
};

// Fails when a service is missing.
Result<RunHandlers> run_handlers(RunRouteServices services);

}  // namespace qv::engine::api::runners

#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <filesystem>
#include <memory>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/rw_lock.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/engine/api/core/router.h"
#include "quarvelline/engine/api/runners/runner_routes.h"
#include "quarvelline/engine/core/runner/controller/runner_controller.h"
#include "quarvelline/engine/quant/algorithm/factory.h"
#include "quarvelline/market_data/market_catalog.h"

namespace qv::engine::api::runners {

// What the routes over a runner's runs and its live run work with. Everything is shared with
// the application and must outlive the router.
struct RunRouteServices {
  std::shared_ptr<controller::RunnerController> controller;  // the runners and the runs in flight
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
  Handler list_runs;
  Handler get_run;
  Handler update_run;   // label and tags
  Handler delete_run;
  Handler operate_run;  // stop only
  Handler restore_run;  // the runner as the run had it
  // A recorded run's history: candles and indicators, orders and fills, account events,
  // performance series.
  Handler run_data;
  Handler run_actions;
  Handler run_account;
  Handler run_performance;
  // What the live run is doing, and its in-memory history.
  Handler live_run;
  Handler live_data;
  Handler live_actions;
  Handler live_account;
  Handler live_performance;
};

// Fails when a service is missing.
Result<RunHandlers> run_handlers(RunRouteServices services);

}  // namespace qv::engine::api::runners

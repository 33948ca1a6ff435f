// engine/api/runners/include/quarvelline/engine/api/runners/runner_routes.h
#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <filesystem>
#include <memory>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/rw_lock.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/random.h"
#include "quarvelline/engine/api/core/router.h"
#include "quarvelline/engine/core/runner/controller/runner_controller.h"
#include "quarvelline/engine/quant/algorithm/factory.h"
#include "quarvelline/market_data/market_catalog.h"

namespace qv::engine::api::runners {

// What the runner, run and live routes work with. Everything is shared with the application
// and must outlive the router.
struct RunnerRoutesContext {
  std::shared_ptr<controller::RunnerController> controller;  // the runners and the runs in flight
  async::BlockingPool* blocking = nullptr;                   // the handlers' file work
  std::shared_ptr<const Clock> clock;                        // creation times
  std::shared_ptr<RandomSource> random;                      // runner, instance and data source ids
  // Every write of runner.json by the handlers, and the folders they make (the real file
  // system when null).
  files::FileSystem* file_system = nullptr;
  // The instrument catalogue (the live data route resolves tickers through it).
  const market_data::MarketCatalog* catalog = nullptr;
  // The local data repository's folder and the algorithm factory, for the run and live routes.
  std::filesystem::path repository;
  async::RwLock<quant::algorithm::AlgorithmFactory> factory;
};

// Registers every route under runner and live, in this order: the management of runners
// (list, create, read, delete, change; data providers; algorithm instances; operate), then the
// routes over a runner's runs and its live run. Fails when the context lacks a part or a route
// cannot be added.
Status<> add_runner_routes(Router& router, RunnerRoutesContext context);

}  // namespace qv::engine::api::runners

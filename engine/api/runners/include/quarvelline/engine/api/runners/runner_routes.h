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
#include "quarvelline/engine/api/service/router.h"
#include "quarvelline/engine/core/runner/controller/runner_controller.h"
#include "quarvelline/engine/quant/algorithm/factory.h"
#include "quarvelline/market_data/market_catalog.h"

namespace qv::engine::api::runners {

// What the runner, run and live routes work with. Everything is shared with the application
// and must outlive the router.
struct RunnerRoutesContext {
  std::shared_ptr<core::runner::controller::RunnerController> controller;  // the runners and the runs in flight
  async::BlockingPool* blocking = nullptr;                   // the handlers' file work
  std::shared_ptr<const Clock> clock;                        // creation times
  std::shared_ptr<RandomSource> random;                      // runner, instance and data source ids
  // Every read and write of runner.json by the handlers, and the folders they make (required).
  files::FileSystem* file_system = nullptr;
  // The instrument catalogue (the live data route resolves tickers through it).
  const market_data::MarketCatalog* catalog = nullptr;
  // The local data repository's folder and the algorithm factory, for the run and live routes.
  std::filesystem::path repository;
  async::RwLock<quant::algorithm::AlgorithmFactory> factory;
};

// The handlers that manage runners; the route table mounts them.
struct RunnerHandlers {
  service::Handler list_runners;           // every runner, or those of one ?type=
  service::Handler create_runner;          // from a runner description; answers the new id
  service::Handler get_runner;
  service::Handler delete_runner;
  service::Handler update_runner;          // name, broker settings
  service::Handler add_data_provider;      // a data source; answers its new id
  service::Handler remove_data_providers;  // by id, refused while an instance draws on one
  service::Handler retime_data_provider;   // a source's interval and range, while the runner is idle
  service::Handler list_algorithms;        // the runner's algorithm instances
  service::Handler add_algorithm;          // an instance; answers its new id
  service::Handler remove_algorithm;
  service::Handler change_algorithm;       // parameters and data sources of an instance
  service::Handler operate;                // start, resume, stop, pause, reset
};

// Fails when the context lacks a part.
Result<RunnerHandlers> runner_handlers(RunnerRoutesContext context);

}  // namespace qv::engine::api::runners

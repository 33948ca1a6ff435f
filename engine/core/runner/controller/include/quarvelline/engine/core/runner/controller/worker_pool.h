// engine/core/runner/controller/include/quarvelline/engine/core/runner/controller/worker_pool.h
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace qv::engine::controller {

// The data-parallel worker pool that backtests run on: a job holds one worker until it
// returns, and jobs beyond the number of workers wait in the pool's queue in order.
class WorkerPool {
 public:
  // A pool of `workers` threads (at least one) over oneTBB.
  static std::shared_ptr<WorkerPool> create(std::size_t workers);

  virtual ~WorkerPool() = default;
  virtual void submit(std::function<void()> job) = 0;
  virtual std::size_t workers() const = 0;
};

}  // namespace qv::engine::controller

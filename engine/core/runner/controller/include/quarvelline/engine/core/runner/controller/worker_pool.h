#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "quarvelline/base/compute/compute_arena.h"

namespace qv::engine::core::runner::controller {

// The pool that backtests run on: a job holds one worker of the engine's compute arena until it
// returns, and jobs beyond the arena's workers wait in the pool's queue in order. A job given in
// slices hands its worker over between two of them while other jobs wait: then its next slice
// queues behind them, so that more jobs than workers share the workers in turns and every
// worker stays busy until the last job ends.
class WorkerPool {
 public:
  // A pool over `arena`, which it keeps while it lives.
  static std::shared_ptr<WorkerPool> create(std::shared_ptr<compute::ComputeArena> arena);

  virtual ~WorkerPool() = default;
  virtual void submit(std::function<void()> job) = 0;
  // A job in slices: `slice` runs one and answers whether another follows. A job that has
  // started runs to its end, even while the pool is being dropped (its waiting slices are not
  // dropped with the jobs that never started).
  virtual void submit_sliced(std::function<bool()> slice) = 0;
  virtual std::size_t workers() const = 0;
  virtual compute::ComputeArena& arena() const = 0;
};

}  // namespace qv::engine::core::runner::controller

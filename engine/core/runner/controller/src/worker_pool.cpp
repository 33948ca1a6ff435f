#include "quarvelline/engine/core/runner/controller/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace qv::engine::core::runner::controller {

namespace {

class ArenaWorkerPool;
thread_local const ArenaWorkerPool* current_pool = nullptr;

// As many jobs run at once as the arena has workers; the rest wait in the arena's queue.
class ArenaWorkerPool final : public WorkerPool {
 public:
  explicit ArenaWorkerPool(std::shared_ptr<compute::ComputeArena> arena) : arena_(std::move(arena)) {}

  // Jobs that have not started by now are dropped; those running are waited for, except the
  // one that drops the pool itself.
  ~ArenaWorkerPool() override {
    const std::size_t own = current_pool == this ? 1 : 0;
    std::unique_lock lock(mutex_);
    closing_ = true;
    idle_.wait(lock, [this, own] { return queued_ <= own; });
  }

  void submit(std::function<void()> job) override {
    submit_sliced([job = std::move(job)]() mutable {
      job();
      return false;
    });
  }

  // The arena takes its queued tasks in no fixed order, so the jobs wait in a queue of the
  // pool's own and each task runs whichever job is first in it: backtests start in the order
  // they were submitted, and a job's next slice runs after the jobs that were waiting when it
  // handed its worker over.
  void submit_sliced(std::function<bool()> slice) override {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      jobs_.push_back(Job{std::move(slice), false});
      ++queued_;
    }
    arena_->enqueue([this] { take_turn(); });
  }

  std::size_t workers() const override { return arena_->threads(); }
  compute::ComputeArena& arena() const override { return *arena_; }

 private:
  struct Job {
    std::function<bool()> slice;
    bool started = false;  // some slice of it has run: it runs to its end
  };

  // Runs the first job of the queue slice after slice, until it ends or another job waits.
  void take_turn() {
    Job job;
    bool run = false;
    {
      std::lock_guard lock(mutex_);
      job = std::move(jobs_.front());
      jobs_.pop_front();
      run = job.started || !closing_;
    }
    bool handed_over = false;
    if (run) {
      current_pool = this;
      job.started = true;
      while (job.slice()) {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) continue;
        jobs_.push_back(std::move(job));
        handed_over = true;
        break;
      }
      if (handed_over) {
        arena_->enqueue([this] { take_turn(); });
      } else {
        job.slice = nullptr;  // what the job holds goes while it still counts as this pool's own
      }
      current_pool = nullptr;
    }
    if (handed_over) return;
    job.slice = nullptr;
    std::lock_guard lock(mutex_);
    --queued_;
    idle_.notify_all();
  }

 private:
  std::shared_ptr<compute::ComputeArena> arena_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;  // submitted or handed over, not yet taken by a task
  std::size_t queued_ = 0;  // jobs that have not ended
  bool closing_ = false;
};

}  // namespace

std::shared_ptr<WorkerPool> WorkerPool::create(std::shared_ptr<compute::ComputeArena> arena) {
  return std::make_shared<ArenaWorkerPool>(std::move(arena));
}

}  // namespace qv::engine::core::runner::controller

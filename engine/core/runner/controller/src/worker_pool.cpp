// engine/core/runner/controller/src/worker_pool.cpp
#include "quarvelline/engine/core/runner/controller/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace qv::engine::controller {

namespace {

// TBB hands a task to its worker through synchronisation that ThreadSanitizer cannot see (the
// system's library is not built with it), so under it the hand-over is told explicitly: what the
// submitting thread did before the task was enqueued happens before the task runs, and the writes
// TBB's own inline code makes while enqueueing (the task object, the closure moved into it, memory
// its allocator reuses) are not recorded. Elsewhere these are empty.
#if defined(__SANITIZE_THREAD__)
void handing_over(const void* pool) {
  __tsan_release(const_cast<void*>(pool));
  AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
}
void handed_over() { AnnotateIgnoreWritesEnd(__FILE__, __LINE__); }
void taken_over(const void* pool) { __tsan_acquire(const_cast<void*>(pool)); }
#else
void handing_over(const void*) {}
void handed_over() {}
void taken_over(const void*) {}
#endif

class TbbWorkerPool;
thread_local const TbbWorkerPool* current_pool = nullptr;

// An arena of `workers` slots, none reserved for the submitting thread, so that exactly that
// many jobs run at once and the rest wait in the arena's queue. TBB keeps one thread of its
// limit for a thread that joins from outside, so the limit is raised to one above the slots
// while the pool lives: otherwise a pool as large as the machine ran one job fewer and TBB
// printed a warning on standard error.
class TbbWorkerPool final : public WorkerPool {
 public:
  explicit TbbWorkerPool(std::size_t workers)
      : workers_(std::max<std::size_t>(workers, 1)),
        limit_(tbb::global_control::max_allowed_parallelism,
               std::max(workers_ + 1, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism))),
        arena_(static_cast<int>(workers_), 0) {
    // TBB starts its worker threads when an arena first has work: a task that does nothing
    // starts them now, so that the first backtest does not wait for them. It touches nothing
    // of the pool, which may be gone by the time it runs.
    static const char started = 0;
    handing_over(&started);
    arena_.enqueue([] { taken_over(&started); });
    handed_over();
  }

  // Jobs that have not started by now are dropped; those running are waited for, except the
  // one that drops the pool itself.
  ~TbbWorkerPool() override {
    const std::size_t own = current_pool == this ? 1 : 0;
    std::unique_lock lock(mutex_);
    closing_ = true;
    idle_.wait(lock, [this, own] { return queued_ <= own; });
  }

  // TBB takes its enqueued tasks in no fixed order, so the jobs wait in a queue of the pool's
  // own and each task runs whichever job is first in it: backtests start in the order they
  // were submitted.
  void submit(std::function<void()> job) override {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      jobs_.push_back(std::move(job));
      ++queued_;
    }
    handing_over(this);
    arena_.enqueue([this] {
      taken_over(this);
      std::function<void()> next;
      bool run = false;
      {
        std::lock_guard lock(mutex_);
        next = std::move(jobs_.front());
        jobs_.pop_front();
        run = !closing_;
      }
      if (run) {
        current_pool = this;
        next();
        next = nullptr;  // what the job holds goes while it still counts as this pool's own
        current_pool = nullptr;
      }
      next = nullptr;
      std::lock_guard lock(mutex_);
      --queued_;
      idle_.notify_all();
    });
    handed_over();
  }

  std::size_t workers() const override { return workers_; }

 private:
  std::size_t workers_;
  tbb::global_control limit_;
  tbb::task_arena arena_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;  // submitted, not yet taken by a task
  std::size_t queued_ = 0;
  bool closing_ = false;
};

}  // namespace

std::shared_ptr<WorkerPool> WorkerPool::create(std::size_t workers) {
  return std::make_shared<TbbWorkerPool>(workers);
}

}  // namespace qv::engine::controller

/*
 * Runs tasks on a fixed set of threads that drive one io_context, and blocking jobs on a separate
 * pool that grows on demand. A job is queued under the pool's mutex; then a sleeping thread that
 * may take it is woken, or a new one is started while the bound allows, or the job waits until a
 * busy thread returns to the queues. The runtime registers its pool as a service of the context,
 * so code that holds just an executor can find it. Shutdown ends the task threads before those of
 * the pool.
 */
#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/blocking_pool_of.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <system_error>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/format.h>

#include "quarvelline/base/log.h"
#include "quarvelline/base/threads.h"

namespace qv::async {
namespace {

// Workers report what escapes a handler under the application's own target.
constexpr log::Target kLog("APPLICATION");

}  // namespace

namespace detail {

// The error must not be null, since rethrowing a null exception_ptr is undefined. Rethrowing is
// how the stored exception gets a type that can be caught.
std::string describe_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

BlockingPool::BlockingPool(std::size_t threads, std::size_t waiting_threads) {
  // Called without the mutex, as no other thread can reach the pool during construction.
  set_bounds_locked(threads, waiting_threads);
}

BlockingPool::~BlockingPool() { shutdown(); }

// A thread count of 0 acts as 1, so ordinary jobs can have a thread. A waiting_threads of 0 asks
// for a bound derived from that count.
void BlockingPool::set_bounds_locked(std::size_t threads, std::size_t waiting_threads) {
  const std::size_t all = std::max<std::size_t>(threads, 1);
  bound_[static_cast<std::size_t>(Kind::any)] = all;
  bound_[static_cast<std::size_t>(Kind::first)] = ThreadBudget::first_for(all);
  bound_[static_cast<std::size_t>(Kind::waiting)] =
      waiting_threads != 0 ? waiting_threads : ThreadBudget::waiting_for(all);
}

void BlockingPool::resize(std::size_t threads, std::size_t waiting_threads) {
  std::lock_guard guard(mutex_);
  set_bounds_locked(threads, waiting_threads);
  // The threads asleep beyond the new bounds wake to end.
  for (auto* idle : {&idle_, &idle_waiting_}) {
    // Goes backwards so that an erase does not shift the entries still to be visited. running_
    // falls only when a thread ends itself: with 5 running, all asleep, and a new bound of 3, all
    // five are woken, two end, and the other three find 3 within the bound and sleep again.
    for (std::size_t i = idle->size(); i-- > 0;) {
      Worker* w = (*idle)[i];
      const auto k = static_cast<std::size_t>(w->takes);
      if (running_[k] <= bound_[k]) continue;
      idle->erase(idle->begin() + static_cast<std::ptrdiff_t>(i));
      w->woken = true;
      w->wake.notify_one();
    }
  }
}

bool BlockingPool::wake_idle_locked(Kind kind) {
  std::vector<Worker*>& idle = kind == Kind::waiting ? idle_waiting_ : idle_;
  for (std::size_t i = idle.size(); i-- > 0;) {
    Worker* w = idle[i];
    // Such a thread would not take this job from its queue, so waking it would leave the job
    // waiting.
    if (w->takes == Kind::first && kind != Kind::first) continue;
    idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
    // Set together with the removal from the list: it tells the sleeper that it was chosen and
    // need not take itself off.
    w->woken = true;
    w->wake.notify_one();
    return true;
  }
  return false;
}

BlockingPool::Job BlockingPool::start_locked(Kind kind) {
  // A job spawned first starts a thread kept for those, else one for every job.
  Kind starts = kind;
  const auto below = [this](Kind k) {
    const auto i = static_cast<std::size_t>(k);
    return running_[i] < bound_[i];
  };
  if (kind == Kind::first && !below(Kind::first)) starts = Kind::any;
  if (!below(starts)) return nullptr;
  // The threads that ended (beyond a smaller bound) are joined and forgotten first.
  std::erase_if(workers_, [](const std::unique_ptr<Worker>& w) {
    // Joining under the mutex cannot deadlock. A thread sets ended as its last step while holding
    // the mutex, so one seen as ended here has no further need of it.
    if (!w->ended) return false;
    if (w->thread.joinable()) w->thread.join();
    return true;
  });
  auto& worker = workers_.emplace_back(std::make_unique<Worker>());
  worker->takes = starts;
  // Counted before the thread exists, so the bound already includes it; the catch below takes the
  // count back.
  ++running_[static_cast<std::size_t>(starts)];
  try {
    worker->thread = std::thread([this, w = worker.get()] { work(*w); });
    return nullptr;
  } catch (const std::system_error& e) {
    workers_.pop_back();
    --running_[static_cast<std::size_t>(starts)];
    kLog.error("The blocking pool could not start a thread: {}", e.what());
  }
  // Without a thread that may ever take it, the job is given back to be dropped (its awaiter
  // learns it was cancelled) rather than wait for good.
  const bool taken_later = kind == Kind::waiting ? running_[static_cast<std::size_t>(Kind::waiting)] != 0
                           : kind == Kind::first ? running_[0] + running_[1] != 0
                                                 : running_[0] != 0;
  if (taken_later) return nullptr;
  std::deque<Job>& queue = queue_of(kind);
  // The mutex has been held since enqueue pushed the job, so the last entry is that very job.
  Job dropped = std::move(queue.back());
  queue.pop_back();
  return dropped;
}

void BlockingPool::enqueue(Kind kind, Job job) {
  // Declared outside the locked block so that a refused job is destroyed after the mutex is
  // released, as its destructor may run code that uses the pool again.
  Job dropped;
  {
    std::lock_guard guard(mutex_);
    queue_of(kind).push_back(std::move(job));
    if (stopping_ || wake_idle_locked(kind)) return;
    dropped = start_locked(kind);
  }
}

void BlockingPool::work(Worker& me) {
  name_this_thread(me.takes == Kind::waiting ? thread_names::kWaiting
                   : me.takes == Kind::first ? thread_names::kFirst
                                             : thread_names::kBlocking);
  const auto kind = static_cast<std::size_t>(me.takes);
  std::unique_lock lock(mutex_);
  for (;;) {
    // Tested before the queues, so jobs still queued when the pool stops are not run.
    if (stopping_) break;
    Job job;
    if (me.takes == Kind::waiting) {
      if (!waiting_.empty()) {
        job = std::move(waiting_.front());
        waiting_.pop_front();
      }
    } else if (!first_.empty()) {
      // Jobs spawned first go ahead of the rest, also on the threads that take both.
      job = std::move(first_.front());
      first_.pop_front();
    } else if (me.takes == Kind::any && !rest_.empty()) {
      job = std::move(rest_.front());
      rest_.pop_front();
    }
    if (job) {
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A job reports its own exceptions to its awaiter; nothing is left to escape.
      }
      // Destroyed before the mutex is taken again, since what the job captured may run code of its
      // own when it goes.
      job = nullptr;
      lock.lock();
      continue;
    }
    if (running_[kind] > bound_[kind]) break;  // beyond a smaller bound: this one ends
    std::vector<Worker*>& idle = me.takes == Kind::waiting ? idle_waiting_ : idle_;
    me.woken = false;
    idle.push_back(&me);
    me.wake.wait(lock, [&] { return me.woken || stopping_; });
    if (!me.woken) std::erase(idle, &me);
  }
  --running_[kind];
  me.ended = true;
}

void BlockingPool::stop() {
  std::lock_guard guard(mutex_);
  stopping_ = true;
  for (Worker* w : idle_) w->wake.notify_one();
  for (Worker* w : idle_waiting_) w->wake.notify_one();
  idle_.clear();
  idle_waiting_.clear();
}

void BlockingPool::shutdown() {
  stop();
  // No thread starts once stopping: the list stays as it is.
  for (auto& worker : workers_) {
    // Joined without the mutex, because each thread needs it to leave its loop. A job already
    // running is waited for.
    if (worker->thread.joinable()) worker->thread.join();
  }
  std::lock_guard guard(mutex_);
  workers_.clear();
}

std::size_t BlockingPool::idle_threads() const {
  std::lock_guard guard(mutex_);
  return idle_.size();
}

std::size_t BlockingPool::idle_waiting_threads() const {
  std::lock_guard guard(mutex_);
  return idle_waiting_.size();
}

std::size_t BlockingPool::started_threads() const {
  std::lock_guard guard(mutex_);
  return running_[0] + running_[1] + running_[2];
}

std::size_t BlockingPool::most_threads() const {
  std::lock_guard guard(mutex_);
  return bound_[0] + bound_[1] + bound_[2];
}

// The count is just the context's concurrency hint here; start creates the threads.
Runtime::Runtime(std::size_t workers) : context_(static_cast<int>(workers)) {}

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  const ThreadBudget budget = ThreadBudget::of(usable_cores(), options.blocking_threads);
  if (options.workers == 0) options.workers = budget.tasks;
  if (options.blocking_threads == 0) options.blocking_threads = budget.blocking;
#if defined(__GLIBC__)
  // Limited before the runtime starts its threads, as glibc assigns an arena to a thread when that
  // thread allocates. The value is capped because mallopt takes an int.
  if (options.malloc_arenas != 0) {
    (void)::mallopt(M_ARENA_MAX, static_cast<int>(std::min<std::size_t>(options.malloc_arenas, INT_MAX)));
  }
#endif
  std::unique_ptr<Runtime> runtime(new Runtime(options.workers));
  if (auto started = runtime->start(options); !started) return fail(started.error());
  return runtime;
}

namespace {

// Tells the code on the runtime's loop where its blocking pool is (blocking_pool_of).
struct PoolService final : boost::asio::execution_context::service {
  using key_type = PoolService;
  static inline boost::asio::execution_context::id id;

  PoolService(boost::asio::execution_context& context, BlockingPool& blocking) : service(context), pool(&blocking) {}
  // For use_service, which may make one; blocking_pool_of asks has_service first.
  explicit PoolService(boost::asio::execution_context& context) : service(context), pool(nullptr) {}
  void shutdown() override { pool = nullptr; }

  // blocking_pool_of reads this without a lock, possibly while another thread clears it.
  std::atomic<BlockingPool*> pool;
};

}  // namespace

// Gives null for an empty executor, for a context without the service and for a runtime that has
// shut down.
BlockingPool* blocking_pool_of(const boost::asio::any_io_executor& executor) {
  if (!executor) return nullptr;
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  if (!boost::asio::has_service<PoolService>(context)) return nullptr;
  return boost::asio::use_service<PoolService>(context).pool.load();
}

Status<> Runtime::start(RuntimeOptions options) {
  try {
    blocking_ = std::make_unique<BlockingPool>(options.blocking_threads, options.waiting_threads);
    // The pool and its service are in place before the first worker starts, so no task can run and
    // fail to find them.
    boost::asio::make_service<PoolService>(context_, *blocking_);
    // Without this guard run would return at once on an idle context and the workers would end.
    work_.emplace(context_.get_executor());
    threads_.reserve(options.workers);
    for (std::size_t i = 0; i < options.workers; ++i) {
      threads_.emplace_back([this] {
        name_this_thread(thread_names::kTask);
        for (;;) {
          try {
            // After a throw, run may be called again without a restart. It returns normally once
            // the context is stopped, which ends the worker.
            context_.run();
            return;
          } catch (const std::exception& e) {
            // A handler must not throw; keep the worker alive if one does.
            kLog.error("runtime worker: a handler threw: {}", e.what());
          } catch (...) {
            kLog.error("runtime worker: a handler threw");
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    // Joins the workers that did start: if 4 were asked for and the third could not be made, two
    // are stopped here. A thread destroyed while still joinable would end the program.
    shutdown();
    return fail("failed to start the runtime threads: {}", e.what());
  }
  return {};
}

Runtime::~Runtime() { shutdown(); }

// May run twice, as after a failed start followed by the destructor, so each step can be repeated.
// It must not be called on a worker, because a thread cannot join itself.
void Runtime::shutdown() {
  work_.reset();
  context_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  if (boost::asio::has_service<PoolService>(context_)) boost::asio::use_service<PoolService>(context_).pool = nullptr;
  if (blocking_) blocking_->shutdown();
}

}  // namespace qv::async

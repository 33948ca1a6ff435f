#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include "quarvelline/base/error_table.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "quarvelline/base/async/waiters.h"
#include "quarvelline/base/error.h"

namespace qv::async {

enum class JoinErrorKind : std::uint8_t { failed, cancelled, wait_cancelled };

// Why a spawned task or a blocking job gave no result: it ended on an exception
// (`failed`, with the exception's text), it was cancelled or dropped before it ran
// (`cancelled`), or the wait for it was itself cancelled (`wait_cancelled`; the task
// goes on).
class JoinError : public TabledError<JoinError, JoinErrorKind> {
 public:
  static constexpr std::array forms{
      Form{Kind::failed, "task failed: {}"},
      Form{Kind::cancelled, "task was cancelled"},
      Form{Kind::wait_cancelled, "wait for the task was cancelled"},
  };

  static JoinError failed(std::string what) { return {of<Kind::failed>, std::move(what)}; }
  static JoinError cancelled() { return {of<Kind::cancelled>}; }
  static JoinError wait_cancelled() { return {of<Kind::wait_cancelled>}; }

 private:
  using TabledError::TabledError;
};

namespace detail {

// Where a task's or a job's result waits for whoever joins it.
template <class T>
struct OutcomeState : WaitOwner {
  std::optional<Result<T, JoinError>> result;  // guarded by the mutex
  bool taken = false;
  WaitQueue joiners;

  void finish(Result<T, JoinError> outcome) {
    std::lock_guard guard(mutex);
    if (result || taken) return;
    result = std::move(outcome);
    joiners.wake_all(WaitStatus{});
  }

  bool finished() {
    std::lock_guard guard(mutex);
    return result.has_value() || taken;
  }

  boost::asio::awaitable<Result<T, JoinError>> join(std::shared_ptr<OutcomeState> self) {
    OutcomeState* st = self.get();
    WaitStatus done = co_await wait_until_ready(self, joiners, 0, [st]() -> std::optional<Ready> {
      if (st->result || st->taken) return Ready{WaitStatus{}, {}};
      return std::nullopt;
    });
    if (!done) co_return std::unexpected(JoinError::wait_cancelled());
    std::lock_guard guard(mutex);
    if (!result) co_return std::unexpected(JoinError::failed("the result was taken by an earlier join"));
    Result<T, JoinError> out = std::move(*result);
    result.reset();
    taken = true;
    co_return out;
  }
};

template <class T>
struct TaskState final : OutcomeState<T> {
  boost::asio::any_io_executor executor;      // the task's strand
  boost::asio::cancellation_signal signal;    // emitted on the strand only
  bool abort_requested = false;               // guarded by the mutex
};

std::string describe_exception(std::exception_ptr error);

template <class T>
Result<T, JoinError> outcome_of_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) return std::unexpected(JoinError::cancelled());
    return std::unexpected(JoinError::failed(e.what()));
  } catch (...) {
    return std::unexpected(JoinError::failed(describe_exception(std::current_exception())));
  }
}

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, boost::asio::awaitable<T> body) {
  bool aborted = false;
  {
    std::lock_guard guard(state->mutex);
    aborted = state->abort_requested;
  }
  if (aborted) {
    state->finish(std::unexpected(JoinError::cancelled()));
    co_return;
  }
  std::exception_ptr error;
  std::optional<Result<T, JoinError>> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      outcome.emplace();
    } else {
      outcome.emplace(co_await std::move(body));
    }
  } catch (...) {
    error = std::current_exception();
  }
  state->finish(error ? outcome_of_exception<T>(error) : std::move(*outcome));
}

template <class R, class F>
struct BlockingRun {
  std::shared_ptr<OutcomeState<R>> state;
  F function;

  BlockingRun(std::shared_ptr<OutcomeState<R>> s, F f) : state(std::move(s)), function(std::move(f)) {}
  BlockingRun(BlockingRun&& other) noexcept : state(std::move(other.state)), function(std::move(other.function)) {}
  BlockingRun(const BlockingRun&) = delete;
  // A job that the pool dropped without running it ends as cancelled.
  ~BlockingRun() {
    if (state) state->finish(std::unexpected(JoinError::cancelled()));
  }

  void operator()() {
    auto own = std::move(state);
    try {
      if constexpr (std::is_void_v<R>) {
        function();
        own->finish(Result<R, JoinError>{});
      } else {
        own->finish(Result<R, JoinError>(function()));
      }
    } catch (...) {
      own->finish(outcome_of_exception<R>(std::current_exception()));
    }
  }
};

}  // namespace detail

// The handle of a task started by Runtime::spawn. Dropping it leaves the task running.
template <class T>
class Task {
 public:
  // The task's result; `failed` when it ended on an exception, `cancelled` when it was
  // aborted. One join takes the result; a second one gets `failed`.
  boost::asio::awaitable<Result<T, JoinError>> join() const { return state_->join(state_); }

  // Asks the task to stop at its next wait: that wait ends with `cancelled`.
  void abort() const {
    {
      std::lock_guard guard(state_->mutex);
      if (state_->abort_requested) return;
      state_->abort_requested = true;
    }
    boost::asio::post(state_->executor, [state = state_] {
      if (!state->finished()) state->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

  bool is_finished() const { return state_->finished(); }

 private:
  friend class Runtime;
  template <class U, class Executor>
  friend Task<U> spawn_on(const Executor& executor, boost::asio::awaitable<U> body);
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState<T>> state_;
};

// The handle of a job on the blocking pool. Dropping it leaves the job running.
template <class R>
class BlockingJob {
 public:
  // The job's result; `failed` when it threw, `cancelled` when the pool was shut down
  // before it ran.
  boost::asio::awaitable<Result<R, JoinError>> join() const { return state_->join(state_); }
  bool is_finished() const { return state_->finished(); }

 private:
  friend class BlockingPool;
  explicit BlockingJob(std::shared_ptr<detail::OutcomeState<R>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OutcomeState<R>> state_;
};

// Starts `body` as a task of its own on a new strand of `executor`'s context.
template <class T, class Executor>
Task<T> spawn_on(const Executor& executor, boost::asio::awaitable<T> body) {
  auto state = std::make_shared<detail::TaskState<T>>();
  state->executor = boost::asio::make_strand(executor);
  // Asio keeps the cancellation handler inside `state->signal` and clears it from the
  // spawned thread's outermost frame, after the task body (and its reference) is gone.
  // Handing the start as a function object keeps one reference in that frame until it
  // is destroyed, so the caller dropping its handle cannot free the signal under it.
  auto start = [keep = state, task = detail::run_task<T>(state, std::move(body))]() mutable {
    return std::move(task);
  };
  boost::asio::co_spawn(state->executor, std::move(start),
                        boost::asio::bind_cancellation_slot(state->signal.slot(), boost::asio::detached));
  return Task<T>(std::move(state));
}

// Threads for work that blocks (file writes, merges, directory scans), kept off the
// scheduler's workers.
//
// A job that something is waiting for (the next chunk of candles a run reads) is spawned with
// spawn_first: it runs before every job spawned with spawn that has not started yet, and a few
// threads of the pool's own take no other work, so it never waits behind file writes that sit
// in fsync on every other thread.
//
// A job that spends its time waiting for the disk (a sync, a rename and its folder's sync) is
// spawned with spawn_waiting: it runs on a set of threads of its own, many more than the
// processors (they sleep in the device), so that it neither waits behind the encodings and
// reads queued on the pool's other threads nor holds one of them while it waits. The file
// system commits the syncs that wait together in one go: the syncs of many runs that end at
// once take a few device flushes instead of one each in turn on a handful of threads.
//
// A new job goes to the thread that came free last: a steady flow of jobs keeps to as few
// threads as it needs at once, and the others stay asleep. (Each thread allocates in the malloc
// arena it was given; jobs spread over every thread would, over a long run, grow every arena
// to the most that any of its jobs ever needed at once.) A thread starts only when a job finds
// no thread asleep that may take it, up to the pool's bounds, so a quiet process runs few.
// Threads are named by what they take (thread_names in quarvelline/base/threads.h).
class BlockingPool {
 public:
  // Up to `threads` threads (at least one) for every job, ThreadBudget::first_for(threads) more
  // that run only the jobs spawned with spawn_first, and `waiting_threads` (0:
  // ThreadBudget::waiting_for(threads)) that run only the jobs spawned with spawn_waiting.
  explicit BlockingPool(std::size_t threads, std::size_t waiting_threads = 0);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <class F>
  auto spawn(F function) -> BlockingJob<std::invoke_result_t<F&>> {
    return submit(Kind::any, std::move(function));
  }
  template <class F>
  auto spawn_first(F function) -> BlockingJob<std::invoke_result_t<F&>> {
    return submit(Kind::first, std::move(function));
  }
  // For a job that mostly waits for the device; see above.
  template <class F>
  auto spawn_waiting(F function) -> BlockingJob<std::invoke_result_t<F&>> {
    return submit(Kind::waiting, std::move(function));
  }

  // New bounds, read as the constructor's; threads beyond them end once they find no job.
  void resize(std::size_t threads, std::size_t waiting_threads = 0);

  // No job starts after this; the running ones finish. Jobs that never started end as
  // cancelled when the pool is destroyed.
  void stop();
  // stop(), then waits for the running jobs and joins the threads.
  void shutdown();

  // The threads for spawn and spawn_first asleep for want of work.
  std::size_t idle_threads() const;
  // The same of the threads for spawn_waiting.
  std::size_t idle_waiting_threads() const;
  // The threads running now, and the most the bounds let run.
  std::size_t started_threads() const;
  std::size_t most_threads() const;

 private:
  using Job = std::move_only_function<void()>;
  enum class Kind : std::uint8_t { any, first, waiting };
  static constexpr std::size_t kKinds = 3;
  // A thread of the pool, woken by name when it is handed work. It takes the jobs of `takes`
  // (any: those spawned first, then the others).
  struct Worker {
    std::condition_variable wake;
    bool woken = false;
    bool ended = false;  // its thread has left work(): it only needs joining
    Kind takes = Kind::any;
    std::thread thread;
  };

  template <class F>
  auto submit(Kind kind, F function) -> BlockingJob<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::OutcomeState<R>>();
    enqueue(kind, Job(detail::BlockingRun<R, F>(state, std::move(function))));
    return BlockingJob<R>(std::move(state));
  }
  // Queues the job and wakes the thread asleep the shortest time that may take it, or starts
  // one when none sleeps and the bounds allow.
  void enqueue(Kind kind, Job job);
  bool wake_idle_locked(Kind kind);
  // Starts a thread that may take a job of `kind`; what it answers is the job when no thread can
  // ever take it (none runs that may, and none could be started), for the caller to drop.
  Job start_locked(Kind kind);
  void set_bounds_locked(std::size_t threads, std::size_t waiting_threads);
  // A thread's life: the oldest job spawned first, else (unless the thread is kept for those)
  // the oldest of the others, until none is left; then asleep until handed work or stopped.
  // A waiting thread takes only the jobs spawned with spawn_waiting.
  void work(Worker& me);
  std::deque<Job>& queue_of(Kind kind) { return kind == Kind::waiting ? waiting_ : kind == Kind::first ? first_ : rest_; }

  mutable std::mutex mutex_;
  std::deque<Job> first_;
  std::deque<Job> rest_;
  std::deque<Job> waiting_;
  std::size_t bound_[kKinds] = {1, 1, 1};    // by Kind
  std::size_t running_[kKinds] = {0, 0, 0};  // threads in work(), by Kind
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;          // the one asleep the shortest time last
  std::vector<Worker*> idle_waiting_;  // the same, of the waiting threads
};

// Counts of 0 take ThreadBudget's (quarvelline/base/threads.h): one task thread per core the
// process may run on, as many blocking threads, and four waiting threads per blocking thread.
struct RuntimeOptions {
  std::size_t workers = 0;
  std::size_t blocking_threads = 0;
  // The most malloc arenas the C library may make for the process's threads (0 leaves its own
  // limit, eight per core). Each arena keeps what its threads freed, so many arenas let a long
  // backtest's resident memory grow with the cores; fewer make threads share free lists
  // (bench/README.md has the measurements behind the default). Set before the threads start; the
  // limit is the process's, so the last runtime created decides.
  std::size_t malloc_arenas = 8;
  // The blocking pool's threads for the jobs that wait for the device (BlockingPool::spawn_waiting).
  std::size_t waiting_threads = 0;
};

// The engine's asynchronous runtime: a multi-thread scheduler for tasks and I/O, and a
// blocking pool.
class Runtime {
 public:
  // Starts the task threads (named thread_names::kTask); fails with the reason when they cannot
  // be started. The blocking pool starts its threads as its jobs need them.
  static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The scheduler, for I/O objects. Tasks get a strand of it each.
  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  BlockingPool& blocking() { return *blocking_; }
  std::size_t workers() const { return threads_.size(); }
  // The most threads the runtime runs: its task threads and the blocking pool's bounds.
  std::size_t most_threads() const { return threads_.size() + blocking_->most_threads(); }

  template <class T>
  Task<T> spawn(boost::asio::awaitable<T> body) {
    return spawn_on(context_.get_executor(), std::move(body));
  }

  template <class F>
  auto spawn_blocking(F function) {
    return blocking_->spawn(std::move(function));
  }

  // Runs `body` as a task and blocks the calling thread until it ends. Not for a
  // thread of this runtime.
  template <class T>
  Result<T, JoinError> block_on(boost::asio::awaitable<T> body) {
    Task<T> task = spawn(std::move(body));
    return boost::asio::co_spawn(context_.get_executor(), task.join(), boost::asio::use_future).get();
  }

  // Stops the scheduler (tasks still waiting are dropped) and the blocking pool, and
  // joins every thread. Called by the destructor.
  void shutdown();

 private:
  explicit Runtime(std::size_t workers);
  Status<> start(RuntimeOptions options);

  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::unique_ptr<BlockingPool> blocking_;
};

}  // namespace qv::async

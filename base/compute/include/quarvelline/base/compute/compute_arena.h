#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace qv::compute {

// The engine's one pool of compute threads: a oneTBB arena of `threads()` worker threads, the
// only threads that do the engine's data-parallel work, and a cap on every worker thread TBB
// starts in the process. Long jobs (a backtest) hold a worker until they return; parallel
// pieces of work (lanes, query slices, columns) run beside them on the workers that are free,
// and always on the thread that asked for them, so that work waiting for a worker never waits
// for the jobs that hold the workers.
//
// One thread from outside (a blocking-pool thread decoding a file or answering a query) may
// join the arena at a time in a slot kept for it; another outside thread runs its pieces
// itself, one after another. Created once by the application and handed to what needs it.
class ComputeArena {
 public:
  // At least one thread.
  static std::shared_ptr<ComputeArena> create(std::size_t threads);

  virtual ~ComputeArena() = default;

  // The worker threads: the most that TBB starts in the process while this arena lives.
  virtual std::size_t threads() const = 0;

  // Queues `task` for a worker, which it holds until it returns. Queued tasks start in no
  // fixed order. `task` must not throw. It must not drop the last owner of the arena.
  virtual void enqueue(std::function<void()> task) = 0;

  // Whether the calling thread is running work of this arena.
  virtual bool runs_here() const = 0;
  // The arena whose work the calling thread is running (a job or a piece), if any: what runs in
  // a job hands its own pieces to the arena it is in.
  static ComputeArena* current();

  // Runs body(0) .. body(count - 1), each once, in parallel where workers are free, and returns
  // once all have ended. An exception thrown by a body is caught; the one of the lowest index
  // is returned (null when every body returned). Bodies may run pieces of their own.
  template <class Body>
  [[nodiscard]] std::exception_ptr for_each_index(std::size_t count, Body&& body) {
    using Plain = std::remove_reference_t<Body>;
    return run_indexed(count, const_cast<void*>(static_cast<const void*>(std::addressof(body))),
                       [](void* context, std::size_t k) { (*static_cast<Plain*>(context))(k); });
  }

 protected:
  virtual std::exception_ptr run_indexed(std::size_t count, void* context, void (*call)(void*, std::size_t)) = 0;
};

// A long job's word that it could hand its worker over here, between two pieces of its work
// (a backtest between two chunks of candles): a pool that runs its jobs in slices ends the
// job's slice there. It marks the calling thread; take_turn_offer() answers whether the thread
// was marked since it last asked, and clears the mark. Offer it only where the job holds
// nothing another job may be waiting for (a lock, a result others await): once its turn has
// passed, the job waits for a free worker with whatever it holds, while the jobs holding the
// workers may be waiting for that.
void offer_turn();
bool take_turn_offer();

// body(0) .. body(count - 1) on `arena`, or one after another on the calling thread when there
// is none. Answers the first exception by index, as ComputeArena::for_each_index does.
template <class Body>
[[nodiscard]] std::exception_ptr for_each_index(ComputeArena* arena, std::size_t count, Body&& body) {
  if (arena != nullptr) return arena->for_each_index(count, std::forward<Body>(body));
  std::exception_ptr first;
  for (std::size_t k = 0; k < count; ++k) {
    try {
      body(k);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  return first;
}

}  // namespace qv::compute

#include "quarvelline/base/compute/compute_arena.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "quarvelline/base/threads.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace qv::compute {

namespace {

// TBB hands a task to another thread through synchronisation that ThreadSanitizer cannot see
// (the system's library is not built with it), so under it the hand-over is told explicitly:
// what a thread did before it handed tasks over happens before they run, and what a task did
// happens before the thread that waits for it goes on. The accesses TBB's own inline code makes
// while it creates, hands over and destroys tasks (the task objects, the closures moved into
// them, the group's context, memory its allocator reuses) are not recorded. Elsewhere these are
// empty.
#if defined(__SANITIZE_THREAD__)
thread_local int unrecorded_depth = 0;
void released(const void* token) { __tsan_release(const_cast<void*>(token)); }
void acquired(const void* token) { __tsan_acquire(const_cast<void*>(token)); }
void unrecorded_begin() {
  ++unrecorded_depth;
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
  AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
}
void unrecorded_end() {
  --unrecorded_depth;
  AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
}
// Our own code inside a task is recorded again, whichever thread runs it (the thread that
// handed the task over runs some of them itself while it waits, unrecorded).
class Recorded {
 public:
  Recorded() : saved_(unrecorded_depth) {
    for (int i = 0; i < saved_; ++i) unrecorded_end();
  }
  ~Recorded() {
    for (int i = 0; i < saved_; ++i) unrecorded_begin();
  }
  Recorded(const Recorded&) = delete;
  Recorded& operator=(const Recorded&) = delete;

 private:
  int saved_;
};
#else
void released(const void*) {}
void acquired(const void*) {}
void unrecorded_begin() {}
void unrecorded_end() {}
struct Recorded {
  Recorded() {}
};
#endif

class TbbArena;
thread_local const TbbArena* current_arena = nullptr;

// Marks the calling thread as running work of `arena` for its lifetime.
class Inside {
 public:
  explicit Inside(const TbbArena* arena) : previous_(current_arena) { current_arena = arena; }
  ~Inside() { current_arena = previous_; }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;

 private:
  const TbbArena* previous_;
};

// The first exception by index of one parallel run.
class FirstFailure {
 public:
  void record(std::size_t k, std::exception_ptr e) {
    std::lock_guard lock(mutex_);
    if (!first_ || k < index_) {
      first_ = std::move(e);
      index_ = k;
    }
  }
  std::exception_ptr take() {
    std::lock_guard lock(mutex_);
    return std::move(first_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr first_;
  std::size_t index_ = 0;
};

// The workers of each new arena, each held until all have come, or until the gathering is over
// for another reason: the arena has work to hand out, or it ends. A task that TBB drops unrun (an
// arena ended before its workers came, at the end of the process) must hold nothing of its own
// on the heap, so the tasks carry only their arena's number and the count is kept here, for the
// whole process. A worker that arrives once its gathering is over goes on at once.
class Gatherings {
 public:
  static Gatherings& instance() {
    static auto* const gatherings = new Gatherings;  // never freed: workers may arrive at exit
    return *gatherings;
  }
  std::uint64_t open() {
    std::lock_guard lock(mutex_);
    const std::uint64_t gathering = next_++;
    counts_.emplace(gathering, Count{});
    return gathering;
  }
  void arrive(std::uint64_t gathering, std::size_t workers) {
    std::unique_lock lock(mutex_);
    const auto found = counts_.find(gathering);
    if (found == counts_.end()) return;
    Count& count = found->second;
    ++count.arrived;
    if (count.arrived >= workers) count.over = true;
    all_.notify_all();
    all_.wait(lock, [&] { return count.over; });
    if (++count.left == count.arrived) counts_.erase(found);
  }
  // Lets every worker of `gathering` that waits go on, and those still to come pass.
  void end(std::uint64_t gathering) {
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(gathering);
    if (found == counts_.end()) return;
    found->second.over = true;
    if (found->second.left == found->second.arrived) counts_.erase(found);
    all_.notify_all();
  }

 private:
  struct Count {
    std::size_t arrived = 0;
    std::size_t left = 0;
    bool over = false;
  };
  std::mutex mutex_;
  std::condition_variable all_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Count> counts_;
};

// Whether the calling thread is one from outside that joined an arena to run its own pieces.
thread_local bool joined_from_outside = false;

// Names the calling thread after the pool the first time it runs a task of an arena, unless it
// came from outside (a thread that joins an arena keeps its own name). Only TBB's workers run an
// arena's tasks otherwise.
void name_worker() {
  thread_local bool named = false;
  if (named || joined_from_outside) return;
  named = true;
  name_this_thread(thread_names::kCompute);
}

class JoinedFromOutside {
 public:
  JoinedFromOutside() : previous_(std::exchange(joined_from_outside, true)) {}
  ~JoinedFromOutside() { joined_from_outside = previous_; }
  JoinedFromOutside(const JoinedFromOutside&) = delete;
  JoinedFromOutside& operator=(const JoinedFromOutside&) = delete;

 private:
  bool previous_;
};

// An arena of `threads` worker slots and one slot kept for a thread from outside. TBB keeps one
// thread of its limit for a thread that joins from outside, so the limit is set one above the
// workers while the arena lives: that many worker threads at most, in the whole process.
class TbbArena final : public ComputeArena {
 public:
  explicit TbbArena(std::size_t threads)
      : threads_(std::max<std::size_t>(threads, 1)),
        limit_(tbb::global_control::max_allowed_parallelism, threads_ + 1),
        arena_(static_cast<int>(threads_ + kOutsideSlots), static_cast<unsigned>(kOutsideSlots)) {
    // TBB starts its worker threads when an arena first has work, and a thread it starts bears
    // the name of the one that woke it until it enters the arena. One task per worker, each held
    // until every worker has come, starts them all now, each named by its first task, so that
    // the first job does not wait for them either. Work handed to the arena before they have all
    // come ends the wait, so that no job or piece waits for workers that are only gathering (or
    // that TBB does not start: another arena's lower limit on its threads); so does the arena's
    // end. The tasks touch nothing of the arena, which may be gone by the time they run.
    for (std::size_t k = 0; k < threads_; ++k) {
      unrecorded_begin();
      arena_.enqueue([gathering = gathering_, workers = threads_] {
        name_worker();
        Gatherings::instance().arrive(gathering, workers);
      });
      unrecorded_end();
    }
  }
  ~TbbArena() override { end_gathering(); }
  TbbArena(const TbbArena&) = delete;
  TbbArena& operator=(const TbbArena&) = delete;

  std::size_t threads() const override { return threads_; }

  void enqueue(std::function<void()> task) override {
    if (gathering_open_.load(std::memory_order_relaxed)) end_gathering();
    // The token is the task's own: it lives on the heap as long as TBB's task holds it, which
    // frees it also when the task is dropped unrun (an arena ended before its workers came).
    auto job = std::make_unique<std::function<void()>>(std::move(task));
    const void* token = job.get();
    released(token);
    unrecorded_begin();
    arena_.enqueue([this, job = std::move(job)] {
      const Recorded recorded;
      acquired(job.get());
      name_worker();
      Inside inside(this);
      (*job)();
    });
    unrecorded_end();
  }

  bool runs_here() const override { return current_arena == this; }

 protected:
  std::exception_ptr run_indexed(std::size_t count, void* context, void (*call)(void*, std::size_t)) override {
    if (count == 0) return nullptr;
    if (count > 1 && gathering_open_.load(std::memory_order_relaxed)) end_gathering();
    FirstFailure failure;
    const auto guarded = [&](std::size_t k) {
      try {
        call(context, k);
      } catch (...) {
        failure.record(k, std::current_exception());
      }
    };
    if (count == 1) {
      guarded(0);
    } else if (runs_here()) {
      in_parallel(count, guarded);
    } else if (take_outside_slot()) {
      // The caller joins the arena in the slot kept for it and runs its own pieces there, with
      // the workers that are free.
      released(&failure);
      unrecorded_begin();
      arena_.execute([&] {
        {
          const Recorded recorded;
          acquired(&failure);
          const JoinedFromOutside outside;
          Inside inside(this);
          in_parallel(count, guarded);
        }
        released(&failure);
      });
      unrecorded_end();
      acquired(&failure);
      outside_.fetch_sub(1, std::memory_order_release);
    } else {
      for (std::size_t k = 0; k < count; ++k) guarded(k);
    }
    return failure.take();
  }

 private:
  static constexpr std::size_t kOutsideSlots = 1;

  void end_gathering() {
    if (gathering_open_.exchange(false, std::memory_order_relaxed)) Gatherings::instance().end(gathering_);
  }

  bool take_outside_slot() {
    std::size_t taken = outside_.load(std::memory_order_relaxed);
    while (taken < kOutsideSlots) {
      if (outside_.compare_exchange_weak(taken, taken + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }

  // Pieces 1 .. count - 1 are handed to the arena, piece 0 runs here, then this thread waits,
  // running whichever of the handed pieces no worker took. Isolated: while it waits, this thread
  // takes only these pieces (and what they hand over), never another queued job.
  template <class Guarded>
  void in_parallel(std::size_t count, const Guarded& guarded) {
    tbb::this_task_arena::isolate([&] {
      const char handed = 0;
      const char done = 0;
      released(&handed);
      unrecorded_begin();
      {
        tbb::task_group group;
        for (std::size_t k = 1; k < count; ++k) {
          group.run([this, &guarded, &handed, &done, k] {
            const Recorded recorded;
            acquired(&handed);
            name_worker();
            {
              Inside inside(this);
              guarded(k);
            }
            released(&done);
          });
        }
        unrecorded_end();
        guarded(0);
        unrecorded_begin();
        group.wait();
      }
      unrecorded_end();
      acquired(&done);
    });
  }

  std::size_t threads_;
  const std::uint64_t gathering_ = Gatherings::instance().open();
  std::atomic<bool> gathering_open_{true};
  tbb::global_control limit_;
  tbb::task_arena arena_;
  std::atomic<std::size_t> outside_{0};
};

}  // namespace

std::shared_ptr<ComputeArena> ComputeArena::create(std::size_t threads) { return std::make_shared<TbbArena>(threads); }

namespace {
thread_local bool turn_offered = false;
}  // namespace

void offer_turn() { turn_offered = true; }

bool take_turn_offer() { return std::exchange(turn_offered, false); }

ComputeArena* ComputeArena::current() { return const_cast<TbbArena*>(current_arena); }

}  // namespace qv::compute

/*
 * Counts the processors the calling thread may run on, derives the sizes of thread pools from a
 * core count, and runs a job on a thread of its own with a chosen stack size. The caller of
 * run_on_own_thread waits until the job is done.
 */
#include "quarvelline/base/threads.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

namespace qv {

std::size_t usable_cores() {
  // A mask of CPU_SETSIZE processors first; a machine with more is asked again with room for them.
  for (std::size_t room = CPU_SETSIZE; room <= std::size_t{1} << 20; room *= 2) {
    const std::size_t bytes = CPU_ALLOC_SIZE(room);
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> mask(CPU_ALLOC(room), [](cpu_set_t* m) { CPU_FREE(m); });
    if (!mask) break;
    CPU_ZERO_S(bytes, mask.get());
    if (::sched_getaffinity(0, bytes, mask.get()) == 0) {
      return std::max<std::size_t>(1, static_cast<std::size_t>(CPU_COUNT_S(bytes, mask.get())));
    }
    // EINVAL is the kernel's answer to a mask smaller than its own, so only that error is worth
    // another round with twice the room.
    if (errno != EINVAL) break;
  }
  return 1;
}

void name_this_thread(std::string_view name) {
  // Linux refuses a thread name above 15 characters plus the null, so the name is cut; the copy
  // adds the null a string_view may lack.
  const std::string kept(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), kept.c_str());
}

namespace {

struct OwnThreadJob {
  std::string name;
  const std::function<void()>* job;
};

void* run_own_thread_job(void* argument) {
  const auto* own = static_cast<const OwnThreadJob*>(argument);
  name_this_thread(own->name);
  (*own->job)();
  return nullptr;
}

}  // namespace

bool run_on_own_thread(std::string_view name, std::size_t stack_bytes, const std::function<void()>& job) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  // Lives in this frame and only borrows the job. The join below keeps both alive for as long as
  // the thread uses them.
  OwnThreadJob own{std::string(name), &job};
  pthread_t thread;
  const bool started = ::pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
                       ::pthread_create(&thread, &attributes, &run_own_thread_job, &own) == 0;
  ::pthread_attr_destroy(&attributes);
  if (started) ::pthread_join(thread, nullptr);
  return started;
}

std::size_t ThreadBudget::first_for(std::size_t blocking) { return std::max<std::size_t>(1, blocking / 4); }

std::size_t ThreadBudget::waiting_for(std::size_t blocking) { return 4 * std::max<std::size_t>(1, blocking); }

// A setting of 0 means one per core. With 8 cores and both settings 0, blocking is 8, first 2 and
// waiting 32; a blocking setting of 2 gives first 1 and waiting 8.
ThreadBudget ThreadBudget::of(std::size_t cores, std::size_t blocking_setting, std::size_t compute_setting) {
  const std::size_t c = std::max<std::size_t>(1, cores);
  ThreadBudget budget;
  budget.tasks = c;
  budget.blocking = blocking_setting != 0 ? blocking_setting : c;
  budget.first = first_for(budget.blocking);
  budget.waiting = waiting_for(budget.blocking);
  budget.compute = compute_setting != 0 ? compute_setting : c;
  return budget;
}

}  // namespace qv

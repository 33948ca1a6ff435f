#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace qv {

// The processors this process may run on: the CPUs of its affinity mask (what `taskset` or a
// container's cpuset leaves it, not every processor of the machine), at least one.
std::size_t usable_cores();

// Names the calling thread, as `top -H` and /proc/<pid>/task/<tid>/comm show it; the kernel
// keeps the first 15 bytes.
void name_this_thread(std::string_view name);

// Runs `job` on a thread of its own, named `name`, with a stack of `stack_bytes`, and waits for
// it to end: for a job that needs a deeper stack than the calling thread has. False when the
// thread could not be started (the job has not run then).
bool run_on_own_thread(std::string_view name, std::size_t stack_bytes, const std::function<void()>& job);

// The most threads each of the engine's pools runs, from one formula. With c the cores the
// process may run on, b the blocking setting and k the compute setting (each, when 0, c):
//   tasks     c      the runtime's scheduler (every connection, session and run control)
//   blocking  b      the blocking pool's threads for every job (file reads, encodings, scans)
//   first     b / 4  beside them, at least one, kept for the jobs something waits for
//   waiting   4 b    for the jobs that mostly wait for the device (syncs and renames)
//   compute   k      the compute arena (backtests, their lanes, query slices, column decoding)
// The blocking pool starts its threads when a job first finds none free, so a quiet engine
// runs few of them.
struct ThreadBudget {
  std::size_t tasks = 1;
  std::size_t blocking = 1;
  std::size_t first = 1;
  std::size_t waiting = 4;
  std::size_t compute = 1;

  static ThreadBudget of(std::size_t cores, std::size_t blocking_setting = 0, std::size_t compute_setting = 0);
  // The blocking pool's threads kept for the jobs spawned first, and those for the jobs that
  // wait for the device, beside `blocking` threads for every job.
  static std::size_t first_for(std::size_t blocking);
  static std::size_t waiting_for(std::size_t blocking);

  std::size_t total() const { return tasks + blocking + first + waiting + compute; }
};

// The names the pools give their threads.
namespace thread_names {
inline constexpr std::string_view kTask = "qv-task";
inline constexpr std::string_view kBlocking = "qv-blocking";
inline constexpr std::string_view kFirst = "qv-first";
inline constexpr std::string_view kWaiting = "qv-waiting";
inline constexpr std::string_view kCompute = "qv-compute";
// The one thread outside the pools: the service's signal watcher (engine/app).
inline constexpr std::string_view kSignals = "qv-signals";
}  // namespace thread_names

}  // namespace qv

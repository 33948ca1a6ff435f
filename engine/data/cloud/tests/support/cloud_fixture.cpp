/*
 * Implements the recording timers and event bus of the cloud tests, whose lists are guarded by a
 * mutex and handed out as copies, and makes the Parquet bytes served as objects.
 */
#include "support/cloud_fixture.h"

#include <unistd.h>

#include <atomic>

#include "quarvelline/base/files.h"
#include "quarvelline/base/file_system.h"
#include "support/month_files.h"

namespace qv::engine::data::cloud::fixture {

boost::asio::awaitable<async::WaitStatus> TestTimers::sleep_until(TimePoint deadline) {
  {
    // The lock ends with this block, before the coroutine suspends; held across the wait, it would
    // block a test that calls sleeps() meanwhile.
    std::lock_guard lock(mutex_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - inner_.now()));
  }
  co_return co_await inner_.sleep_until(deadline);
}

std::vector<std::chrono::milliseconds> TestTimers::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void CapturedEvents::publish(const Uuid&, const repository::DataEvent& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

void CapturedEvents::publish_run_update(const Uuid&, const Uuid&, const std::string&) {}

std::vector<repository::DataEvent> CapturedEvents::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> CapturedEvents::kinds() const {
  std::vector<std::string> out;
  // events() takes the lock itself, so this method must not hold it: std::mutex is not recursive.
  for (const auto& e : events()) out.emplace_back(e.kind());
  return out;
}

std::string month_object(std::uint64_t rows) {
  static std::atomic<int> made{0};
  // Process id and counter keep parallel test processes and repeated calls apart.
  const auto folder = std::filesystem::temp_directory_path() /
                      ("qv-cloud-object-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
  const auto path = folder / "month.parquet";
  repository::fixture::write_month_file(path, rows);
  std::string bytes = repository::fixture::read_text(path);
  std::filesystem::remove_all(folder);
  return bytes;
}

}  // namespace qv::engine::data::cloud::fixture

/*
 * Counts the threads of a process by listing its task folder under /proc, and reports the highest
 * counts seen. Each take stores one sample of thread ids, and the queries work from the stored
 * samples under the same mutex. The files are read before the lock is taken, so a slow read does
 * not hold up a query.
 */
#include "quarvelline/testing/thread_census.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

namespace qv::testing {

namespace fs = std::filesystem;

ThreadCensus::ThreadCensus(pid_t pid, std::vector<std::string> grouped) : pid_(pid), grouped_(std::move(grouped)) {}

void ThreadCensus::take() {
  // A thread that ends while it is read is left out.
  std::vector<std::pair<std::string, std::string>> seen;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid_) / "task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) seen.emplace_back(entry.path().filename().string(), std::move(name));
  }
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(seen.size());
  for (auto& [id, name] : seen) {
    // The latest name wins, also for older samples that hold the same id.
    names_[id] = std::move(name);
    ids.push_back(std::move(id));
  }
  samples_.push_back(std::move(ids));
}

std::size_t ThreadCensus::taken() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

std::size_t ThreadCensus::most() const {
  std::lock_guard lock(mutex_);
  std::size_t most = 0;
  for (const auto& ids : samples_) most = std::max(most, ids.size());
  return most;
}

std::string ThreadCensus::pool_of(const std::string& name) const {
  for (const std::string& prefix : grouped_) {
    // The first match counts, so with "io" ahead of "io-net" a thread "io-net-1" goes to "io".
    if (name.starts_with(prefix)) return prefix;
  }
  return name;
}

std::map<std::string, std::size_t> ThreadCensus::most_by_name() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::size_t> most;
  for (const auto& ids : samples_) {
    std::map<std::string, std::size_t> pools;
    for (const auto& id : ids) ++pools[pool_of(names_.at(id))];
    // Pools may peak in different samples, so these numbers can add up to more than most(): 3+1
    // and then 1+3 give 3 and 3, while most() is 4.
    for (const auto& [pool, count] : pools) most[pool] = std::max(most[pool], count);
  }
  return most;
}

std::string ThreadCensus::describe() const {
  std::string out;
  for (const auto& [name, count] : most_by_name()) out += " " + name + "=" + std::to_string(count);
  return out;
}

}  // namespace qv::testing

// The threads of a running process, counted from /proc while it works.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv::testing {

// Samples the threads of process `pid` (its /proc/<pid>/task) whenever take() is called, from
// any thread, and tells the most seen at once, in all and by name. A new thread bears the name
// of the thread that started it until it names itself, so every thread is counted under the
// last name it was seen with; names that begin with one of `grouped` count as that one name
// (threads named after what they serve, one pool).
class ThreadCensus {
 public:
  explicit ThreadCensus(pid_t pid, std::vector<std::string> grouped = {});

  void take();
  std::size_t taken() const;
  // The most threads seen in one sample.
  std::size_t most() const;
  // By name: the most threads of that name in one sample.
  std::map<std::string, std::size_t> most_by_name() const;
  // The same as " name=count" pairs, for a failure's message.
  std::string describe() const;

 private:
  std::string pool_of(const std::string& name) const;

  pid_t pid_;
  std::vector<std::string> grouped_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> samples_;  // thread ids, by sample
  std::map<std::string, std::string> names_;       // by thread id: the last name seen
};

}  // namespace qv::testing

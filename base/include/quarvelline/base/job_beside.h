#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace qv {

// A job run once on a thread of its own, named, beside the thread that started it, which goes
// on meanwhile: for work done once at start-up that a library without a pool splits in two (the
// instrument catalogue's indexes). wait(), or the destructor, joins the thread; when no thread
// can be started, wait() runs the job on the calling thread. An exception the job threw is
// thrown again by wait().
class JobBeside {
 public:
  JobBeside(std::string_view name, std::function<void()> job);
  ~JobBeside();
  JobBeside(const JobBeside&) = delete;
  JobBeside& operator=(const JobBeside&) = delete;

  void wait();

 private:
  void run() noexcept;

  std::string name_;
  std::function<void()> job_;
  std::exception_ptr failure_;
  std::thread thread_;
  bool done_ = false;
};

}  // namespace qv

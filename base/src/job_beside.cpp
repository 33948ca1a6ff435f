/*
 * Runs a job on its own thread, or inside wait() if no thread could be started, and hands an
 * exception from the job to the caller of wait(). The destructor joins the thread but drops such
 * an exception.
 */
#include "quarvelline/base/job_beside.h"

#include <system_error>
#include <utility>

#include "quarvelline/base/threads.h"

namespace qv {

JobBeside::JobBeside(std::string_view name, std::function<void()> job) : name_(name), job_(std::move(job)) {
  try {
    thread_ = std::thread([this] {
      name_this_thread(name_);
      run();
    });
  } catch (const std::system_error&) {
    // No thread to be had: wait() runs the job.
  }
}

JobBeside::~JobBeside() {
  if (thread_.joinable()) thread_.join();
}

void JobBeside::run() noexcept {
  try {
    job_();
  } catch (...) {
    failure_ = std::current_exception();
  }
}

void JobBeside::wait() {
  if (thread_.joinable()) {
    thread_.join();
  } else if (!done_) {
    run();
  }
  done_ = true;
  // The exchange clears the failure, so a second wait() neither reruns the job nor throws again.
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

}  // namespace qv

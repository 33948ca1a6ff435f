#include "quarvelline/base/async/driven_task.h"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "quarvelline/base/async/runtime.h"

namespace qv::async {

// The task's own event loop, run by whoever drives it. The guard keeps it from running out of
// work while the task waits for something outside it, until the task has ended.
struct DrivenTask::Loop {
  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      boost::asio::make_work_guard(context)};
  std::exception_ptr failure;
  bool ended = false;
};

DrivenTask::DrivenTask(boost::asio::awaitable<void> body) : loop_(std::make_unique<Loop>()) {
  boost::asio::co_spawn(loop_->context, std::move(body), [loop = loop_.get()](const std::exception_ptr& error) {
    loop->failure = error;
    loop->work.reset();
  });
}

DrivenTask::~DrivenTask() = default;

Result<DrivenTask::Driven> DrivenTask::drive_with(void* context, bool (*pause)(void*)) {
  Loop& loop = *loop_;
  if (loop.ended) return Driven::ended;
  try {
    while (loop.context.run_one() != 0) {
      if (pause(context)) break;
    }
  } catch (...) {
    loop.failure = std::current_exception();
    loop.context.stop();
  }
  if (!loop.context.stopped()) return Driven::paused;
  loop.ended = true;
  loop.work.reset();
  if (loop.failure) return fail("{}", detail::describe_exception(std::exchange(loop.failure, nullptr)));
  return Driven::ended;
}

}  // namespace qv::async

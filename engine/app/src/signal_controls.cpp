/*
 * Turns SIGTERM into stop controls for a ControlHandler. start() prepares a signal descriptor and
 * an event descriptor, and the object's thread sleeps in poll() on both. The first brings signals,
 * the second lets the destructor end the thread.
 */
#include "signal_controls.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "quarvelline/base/threads.h"
#include "quarvelline/engine/app/service_stop.h"

namespace qv::engine::app {
namespace {

sigset_t term_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

ServiceControlError system_error(std::string_view call, int code) {
  return ServiceControlError(fmt::format("{} failed: {}", call, std::strerror(code)));
}

}  // namespace

Result<std::unique_ptr<SignalControls>, ServiceControlError> SignalControls::start(
    std::shared_ptr<ControlHandler> handler) {
  const sigset_t set = term_set();
  // Blocking comes before the descriptor is opened, since an unblocked SIGTERM would be delivered
  // the ordinary way instead of waiting to be read.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return std::unexpected(system_error("pthread_sigmask", rc));
  }
  const int signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
  if (signal_fd < 0) return std::unexpected(system_error("signalfd", errno));
  const int wake_fd = eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) {
    // Saved first, since close() may overwrite errno.
    const int code = errno;
    ::close(signal_fd);
    return std::unexpected(system_error("eventfd", code));
  }
  return std::unique_ptr<SignalControls>(new SignalControls(signal_fd, wake_fd, std::move(handler)));
}

// thread_ is the last member declared, so the descriptors and the handler are in place before
// run() uses them.
SignalControls::SignalControls(int signal_fd, int wake_fd, std::shared_ptr<ControlHandler> handler)
    : signal_fd_(signal_fd), wake_fd_(wake_fd), handler_(std::move(handler)), thread_([this] { run(); }) {}

SignalControls::~SignalControls() {
  // Adding to the counter makes wake_fd_ readable and ends the poll. The join must come before the
  // closes, or the thread could poll closed descriptors.
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(signal_fd_);
  ::close(wake_fd_);
}

void SignalControls::run() {
  name_this_thread(thread_names::kSignals);
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked first, so destruction wins over a SIGTERM that is ready at the same moment.
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info;
      if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        handler_->handle(service_control::stop);
      }
    }
  }
}

}  // namespace qv::engine::app

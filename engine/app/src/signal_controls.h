#pragma once

#include <memory>
#include <thread>

#include "quarvelline/base/error.h"
#include "quarvelline/engine/app/service_host.h"

namespace qv::engine::app {

class ControlHandler;

// The service's stop control on Linux: SIGTERM is blocked in the calling thread (and so in every
// thread started after it) and read from a signal descriptor by a thread of its own, which hands
// each one to the control handler as a stop. A SIGTERM that arrives before anybody waits is kept.
class SignalControls {
 public:
  // Call before any other thread is started.
  static Result<std::unique_ptr<SignalControls>, ServiceControlError> start(std::shared_ptr<ControlHandler> handler);
  ~SignalControls();
  SignalControls(const SignalControls&) = delete;
  SignalControls& operator=(const SignalControls&) = delete;

 private:
  SignalControls(int signal_fd, int wake_fd, std::shared_ptr<ControlHandler> handler);
  void run();

  int signal_fd_;
  int wake_fd_;
  std::shared_ptr<ControlHandler> handler_;
  std::thread thread_;
};

}  // namespace qv::engine::app

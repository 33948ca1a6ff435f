#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/async/watch.h"
#include "quarvelline/engine/app/service_host.h"

namespace qv::engine::app {

// The service's control handler. Stop and shutdown write true into the stop signal and let go of
// it; preshutdown lets go without writing (which the application also reads as a stop);
// interrogate changes nothing. Thread-safe; never reports a status itself.
class ControlHandler {
 public:
  explicit ControlHandler(async::WatchSender<bool> stop_sender) : stop_sender_(std::move(stop_sender)) {}

  // NO_ERROR (0) for stop, shutdown and interrogate; ERROR_CALL_NOT_IMPLEMENTED (120) otherwise.
  std::uint32_t handle(std::uint32_t control);

 private:
  std::mutex mutex_;
  std::optional<async::WatchSender<bool>> stop_sender_;
};

// Ends when the stop signal holds true or was let go of (the current value counts), then logs
// "The service control manager asked the engine to stop", reports stop pending (a failed report
// is ignored) and gives true; false when the wait was cancelled first.
boost::asio::awaitable<bool> wait_for_service_stop(async::WatchReceiver<bool> stop_receiver, StatusReporter& reporter);

}  // namespace qv::engine::app

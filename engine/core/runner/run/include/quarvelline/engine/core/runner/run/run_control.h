#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/async/watch.h"
#include "quarvelline/engine/core/runner/records/runner_error.h"

namespace qv::engine::core::runner::run {

// What the controller asks of a running run. Stop and shutdown end the run like a finished
// one (its recordings are merged); pause keeps it for a resume.
enum class ControlValue : std::uint8_t { running = 0, stop = 1, pause = 2, shutdown = 3 };

class RunControlReceiver;

// The control channel of one run: the controller and the application write, the run reads
// at every step and is woken by any change while it waits for a live bucket. Copies share one
// cell. Writers never wait.
class RunControl {
 public:
  RunControl();

  // Stores stop unless a pause or shutdown is pending.
  void stop() const;
  // Stores pause only while the run is running.
  void pause() const;
  // Stores shutdown whatever is pending.
  void shutdown() const;
  // Stores `value` as it is (the writers above hold the policies; this is for tests and tools).
  void send(ControlValue value) const;

  ControlValue value() const;
  // Nothing while running; Cancelled for stop and shutdown, Paused for pause. Marks nothing.
  std::optional<records::RunnerError> current() const;

  // The run's end of the channel; it has seen the value stored now.
  RunControlReceiver subscribe() const;

 private:
  struct Cell;
  std::shared_ptr<Cell> cell_;
};

// The run's end: reads the value at each step and waits for a change.
class RunControlReceiver {
 public:
  // Nothing while running; Cancelled for stop and shutdown, Paused for pause. Marks the value
  // as seen, so that `changed` waits for a newer one. Takes the cell's lock only when the value
  // changed since the last call (the run asks at every step).
  std::optional<records::RunnerError> current();
  // Whether `current` would answer nothing without looking further: the value it read last was
  // running and no newer one is stored. Takes no lock.
  bool unchanged_running() const {
    return last_ == static_cast<std::uint8_t>(ControlValue::running) && !receiver_.may_have_changed();
  }
  // Ends when a value newer than the last one seen is stored, or with an error when every
  // writer is gone (then only a timer can end a wait).
  boost::asio::awaitable<async::WaitStatus> changed();

 private:
  friend class RunControl;
  explicit RunControlReceiver(async::WatchReceiver<std::uint8_t> receiver) : receiver_(std::move(receiver)) {}
  async::WatchReceiver<std::uint8_t> receiver_;
  std::optional<std::uint8_t> last_;  // the value the last call read
};

// The answer to a control value: nothing, Cancelled or Paused.
std::optional<records::RunnerError> control_answer(ControlValue value);

}  // namespace qv::engine::core::runner::run

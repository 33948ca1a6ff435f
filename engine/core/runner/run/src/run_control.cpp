/*
 * Carries what is asked of a run, as one byte in a watch cell, from whoever controls the run to
 * the run itself. Writers change the byte through stop, pause, shutdown or send, while the run
 * reads it through the receiver that subscribe returns. Both sides translate it with
 * control_answer, where no error means carry on.
 */
#include "quarvelline/engine/core/runner/run/run_control.h"

namespace qv::engine::core::runner::run {

// The writers' side of the cell, with one receiver of its own so that a value stored before
// the run subscribes is kept.
struct RunControl::Cell {
  explicit Cell(std::pair<async::WatchSender<std::uint8_t>, async::WatchReceiver<std::uint8_t>> pair)
      : sender(std::move(pair.first)), keep(std::move(pair.second)) {}
  async::WatchSender<std::uint8_t> sender;
  async::WatchReceiver<std::uint8_t> keep;
};

namespace {
constexpr auto raw(ControlValue v) { return static_cast<std::uint8_t>(v); }
}  // namespace

RunControl::RunControl() : cell_(std::make_shared<Cell>(async::make_watch<std::uint8_t>(raw(ControlValue::running)))) {}

// Takes effect only from running or stop: after pause(), a stop() leaves the value at pause.
void RunControl::stop() const {
  cell_->sender.modify([](std::uint8_t& v) {
    if (v != raw(ControlValue::running) && v != raw(ControlValue::stop)) return false;
    v = raw(ControlValue::stop);
    return true;
  });
}

// Only a running value gives way, so a stop or shutdown asked earlier stands.
void RunControl::pause() const {
  cell_->sender.modify([](std::uint8_t& v) {
    if (v != raw(ControlValue::running)) return false;
    v = raw(ControlValue::pause);
    return true;
  });
}

// Replaces whatever was asked before, a pause included, because send does not look at the current
// value.
void RunControl::shutdown() const { send(ControlValue::shutdown); }

void RunControl::send(ControlValue value) const { (void)cell_->sender.send(raw(value)); }

ControlValue RunControl::value() const { return static_cast<ControlValue>(cell_->sender.borrow()); }

std::optional<records::RunnerError> RunControl::current() const { return control_answer(value()); }

RunControlReceiver RunControl::subscribe() const { return RunControlReceiver(cell_->sender.subscribe()); }

// The cell is read on the first call and once it may have changed; otherwise last_ answers.
std::optional<records::RunnerError> RunControlReceiver::current() {
  if (!last_ || receiver_.may_have_changed()) last_ = receiver_.borrow_and_update();
  return control_answer(static_cast<ControlValue>(*last_));
}

boost::asio::awaitable<async::WaitStatus> RunControlReceiver::changed() { return receiver_.changed(); }

// A value outside the enumerators also ends up as cancelled.
std::optional<records::RunnerError> control_answer(ControlValue value) {
  switch (value) {
    case ControlValue::running:
      return std::nullopt;
    case ControlValue::pause:
      return records::RunnerError::paused();
    case ControlValue::stop:
    case ControlValue::shutdown:
      break;
  }
  return records::RunnerError::cancelled();
}

}  // namespace qv::engine::core::runner::run

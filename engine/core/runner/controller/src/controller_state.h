#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <string_view>
#include <utility>

#include "quarvelline/base/async/watch.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/core/runner/controller/runner_controller.h"

namespace qv::engine::core::runner::controller {

inline constexpr log::Target kLog("RUNNER");

// What the supervisor of a run watches: the control value and whether the run has begun its
// own finalisation (merging or parking its recordings), which a kill no longer interrupts.
struct Signal {
  run::ControlValue value = run::ControlValue::running;
  bool finishing = false;
  friend bool operator==(const Signal&, const Signal&) = default;
};

// The control channel of one run: the value the run reads at every step and the watch its
// supervisor waits on, changed together.
class RunChannel {
 public:
  explicit RunChannel(async::WatchSender<Signal> sender) : sender_(std::move(sender)) {}

  const run::RunControl& control() const { return control_; }

  // A stop is asked only of a running run; a pending pause or kill is kept.
  void stop() { set_if(run::ControlValue::stop, {run::ControlValue::running, run::ControlValue::stop}); }
  // A pause is asked only of a running run; a pending stop or kill is kept.
  void pause() { set_if(run::ControlValue::pause, {run::ControlValue::running, run::ControlValue::pause}); }
  // Ends the run whatever it was asked before.
  void kill() {
    sender_.modify([this](Signal& s) {
      s.value = run::ControlValue::shutdown;
      control_.send(run::ControlValue::shutdown);
      return true;
    });
  }
  void mark_finishing() {
    sender_.modify([](Signal& s) { return !std::exchange(s.finishing, true); });
  }
  run::ControlValue value() const { return sender_.borrow().value; }

 private:
  void set_if(run::ControlValue to, std::initializer_list<run::ControlValue> from) {
    sender_.modify([&](Signal& s) {
      for (run::ControlValue f : from) {
        if (s.value == f) {
          s.value = to;
          control_.send(to);
          return true;
        }
      }
      return false;
    });
  }

  run::RunControl control_;
  async::WatchSender<Signal> sender_;
};

// One run in flight.
struct RunHandle {
  std::shared_ptr<RunChannel> channel;
  RunnerId runner;
  bool live = false;
  std::optional<run::LiveHistory> history;  // a live run's
};

using RunMap = std::map<RunId, RunHandle>;

// Counts a supervision from its launch until it has ended, or until its launch was dropped
// unstarted: shutdown waits for the count, not only for the run map, so that nothing of a
// run's end is still under way when the application tears the runtime down.
class SupervisionTicket {
 public:
  SupervisionTicket() = default;
  explicit SupervisionTicket(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) { ++*count_; }
  SupervisionTicket(SupervisionTicket&& other) noexcept : count_(std::move(other.count_)) {}
  SupervisionTicket& operator=(SupervisionTicket&& other) noexcept {
    std::swap(count_, other.count_);
    return *this;
  }
  ~SupervisionTicket() {
    if (count_) --*count_;
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// The writes of one runner's record: the turns given out and the last one written, in the
// order of the turns. Taken in turn order under the runner map's lock; written on the blocking
// pool, one at a time.
struct RecordLine {
  std::atomic<std::uint64_t> given{0};
  std::mutex writing;
  std::uint64_t written = 0;  // guarded by `writing`

  // Runs `write` unless a later turn was written already (then answers `skipped`). A write
  // that fails leaves the last written turn as it was.
  template <class Write>
  auto in_turn(std::uint64_t number, Write write, decltype(write()) skipped) -> decltype(write()) {
    std::lock_guard lock(writing);
    if (number < written) return skipped;
    auto outcome = write();
    if (outcome) written = number;
    return outcome;
  }
};

struct RunnerController::State {
  ControllerServices services;
  async::RwLock<RunnerMap> runners;
  async::RwLock<RunMap> runs;
  std::shared_ptr<std::atomic<std::size_t>> supervising = std::make_shared<std::atomic<std::size_t>>(0);
  // One line of record writes per runner, kept while the controller lives.
  struct RecordLines {
    std::mutex mutex;
    std::map<RunnerId, std::shared_ptr<RecordLine>> lines;
  };
  std::shared_ptr<RecordLines> record_lines = std::make_shared<RecordLines>();

  void publish(const Uuid& topic, json::Value payload) const {
    if (services.events) services.events->publish(topic, std::move(payload));
  }
  Instant now() const { return Instant(services.clock->now_utc()); }
  async::BlockingPool& blocking() const { return services.runtime->blocking(); }
};

// "Ready", "Running", ...: a status as log lines print it.
std::string_view status_name(RunnerStatus status);
// "30s".
std::string seconds_text(std::chrono::seconds duration);

}  // namespace qv::engine::core::runner::controller

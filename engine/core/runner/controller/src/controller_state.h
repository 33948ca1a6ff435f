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
#include "quarvelline/base/revocable_folders.h"
#include "quarvelline/engine/core/runner/controller/runner_controller.h"

namespace qv::engine::core::runner::controller {

inline constexpr log::Target kLog("RUNNER");

// What the supervisor of a run watches: the control value, whether the run has begun its own
// finalisation (merging or parking its recordings, or its supervisor recording its end), which a
// kill no longer interrupts, and whether a kill came first and abandoned the run. At most one of
// the two is ever set.
struct Signal {
  run::ControlValue value = run::ControlValue::running;
  bool finishing = false;
  bool abandoned = false;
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
  // Ends the run whatever it was asked before. Unless the run has begun its own finalisation,
  // the run is abandoned: true when this kill abandoned it.
  bool kill() {
    bool abandoned = false;
    sender_.modify([&](Signal& s) {
      s.value = run::ControlValue::shutdown;
      control_.send(run::ControlValue::shutdown);
      if (!s.finishing && !s.abandoned) abandoned = s.abandoned = true;
      return true;
    });
    return abandoned;
  }
  // The run announces its own finalisation; too late once it is abandoned.
  void mark_finishing() {
    sender_.modify([](Signal& s) { return !s.abandoned && !std::exchange(s.finishing, true); });
  }
  // The supervisor takes the end of a run whose execution has returned: false when a kill
  // abandoned the run first (its end is the abandonment's).
  bool claim_end() {
    bool claimed = false;
    sender_.modify([&](Signal& s) {
      if (s.abandoned) return false;
      claimed = true;
      return !std::exchange(s.finishing, true);
    });
    return claimed;
  }
  bool abandoned() const { return sender_.borrow().abandoned; }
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

// The supervisions counted: every one from its launch until it has ended (or its launch was
// dropped unstarted), and among them those left behind by the abandonment of their run.
struct SupervisionCounts {
  std::atomic<std::size_t> supervising{0};
  std::atomic<std::size_t> left_behind{0};
  // Those shutdown waits for: the supervisions not left behind. Read in this order, and changed
  // in the opposite order at a supervision's end, a reading is never too small.
  std::size_t waited_for() const {
    const std::size_t all = supervising.load();
    const std::size_t behind = left_behind.load();
    return all > behind ? all - behind : 0;
  }
};

// Counts a supervision from its launch until it has ended, or until its launch was dropped
// unstarted: shutdown waits for the count, not only for the run map, so that nothing of a
// run's end is still under way when the application tears the runtime down. A supervision
// whose run was abandoned while it was held up (in a plug-in's call that never returns) is left
// behind: it still counts as not ended, but shutdown no longer waits for it.
class SupervisionTicket {
 public:
  explicit SupervisionTicket(std::shared_ptr<SupervisionCounts> counts) : counts_(std::move(counts)) {
    ++counts_->supervising;
  }
  SupervisionTicket(const SupervisionTicket&) = delete;
  SupervisionTicket& operator=(const SupervisionTicket&) = delete;
  ~SupervisionTicket() {
    if (left_.load()) --counts_->left_behind;
    --counts_->supervising;
  }
  // Once; later calls change nothing.
  void leave_behind() {
    if (!left_.exchange(true)) ++counts_->left_behind;
  }

 private:
  std::shared_ptr<SupervisionCounts> counts_;
  std::atomic<bool> left_{false};
};

// What the end of a run needs besides its context, shared by its supervisor and the controller:
// the abandonment of a run (by its grace timer, or by its supervisor) records the run from it.
struct RunEnd {
  Runner snapshot;  // the runner as the run was started
  std::uint64_t seed = 0;
  bool resumed = false;
  // Set when the run is handed to its supervisor (launch); until then its supervisor, once it
  // starts, is the one to act on an abandonment.
  std::shared_ptr<SupervisionTicket> ticket;
  std::atomic<bool> launched{false};

  // Whoever abandons the run does so once: true for the first to ask.
  bool take_abandonment() { return !abandoning_.exchange(true); }
  void started(Instant at) {
    std::lock_guard lock(mutex_);
    started_at_ = at;
  }
  std::optional<Instant> started_at() const {
    std::lock_guard lock(mutex_);
    return started_at_;
  }

 private:
  std::atomic<bool> abandoning_{false};
  mutable std::mutex mutex_;
  std::optional<Instant> started_at_;  // when the supervisor began
};

// One run in flight.
struct RunHandle {
  std::shared_ptr<RunChannel> channel;
  RunnerId runner;
  bool live = false;
  std::optional<run::LiveHistory> history;  // a live run's
  std::shared_ptr<RunEnd> end;
};

using RunMap = std::map<RunId, RunHandle>;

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
  std::shared_ptr<SupervisionCounts> supervision = std::make_shared<SupervisionCounts>();
  // What the runs' files go through: a run's folder is revoked when the run is abandoned, so
  // that nothing the abandoned run still does reaches it. It outlives the controller, as the
  // runs' writes still waiting on the blocking pool may.
  files::RevocableFolders* run_files = nullptr;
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
// "30s" (whole seconds), else "250ms".
std::string duration_text(std::chrono::milliseconds duration);

}  // namespace qv::engine::core::runner::controller

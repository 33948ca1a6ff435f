#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/random.h"
#include "quarvelline/engine/core/runner/controller/runner_controller.h"
#include "support/runner_fixture.h"

namespace qv::engine::core::runner::controller::fixture {

// Publishes into a list: (topic, compact payload text).
class RecordingPublisher final : public EventPublisher {
 public:
  void publish(const Uuid& topic, json::Value payload) override;
  // Hands every event, once recorded, on to `next` too (an event bus, for instance).
  void forward_to(std::shared_ptr<EventPublisher> next);
  std::vector<std::pair<Uuid, std::string>> events() const;
  // The payload texts published under `topic`, in order.
  std::vector<std::string> under(const Uuid& topic) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Uuid, std::string>> events_;
  std::shared_ptr<EventPublisher> next_;
};

// Manual time that also counts the shutdown's polls waiting now, so that a test can move the
// time on exactly when the shutdown waits.
class TestTimers final : public async::Timers {
 public:
  TimePoint now() const override { return inner_.now(); }
  boost::asio::awaitable<async::WaitStatus> sleep_until(TimePoint deadline) override;
  void advance(Duration by) { inner_.advance(by); }
  std::size_t pending() const { return inner_.pending(); }
  int polls() const { return polls_.load(); }
  // A stand-in's step (a one-second sleep) is asleep: started, not yet due and not yet taken up.
  // Once due, time stands still for a driver that asks, until the woken step has run on.
  bool a_step_sleeps_undisturbed() const;
  // The shutdown's poll is asleep: started, not yet due. Once due, it stays woken for a driver
  // that asks until it has looked at the runs again and gone back to sleep (or ended).
  bool a_poll_sleeps_undisturbed() const;
  // A grace timer (a sleep of the grace period) is asleep: started, not yet due.
  bool a_grace_sleeps_undisturbed() const;

 private:
  async::ManualTimers inner_;
  std::atomic<int> polls_{0};
  mutable std::mutex steps_mutex_;
  std::multiset<TimePoint> step_deadlines_;
  std::multiset<TimePoint> poll_deadlines_;
  std::multiset<TimePoint> grace_deadlines_;
};

// How a stand-in run behaves. Each step waits one second of the injected timers.
enum class Behaviour {
  complete,      // ends at once, successfully
  fail,          // fails at once with a data error
  honour,        // steps until asked to stop or pause, then ends as asked
  ignore,        // steps and never looks at its control value
  slow_finish,   // honours a stop, then takes 40 s finalising its recordings
  stuck_finish,  // honours a stop, then takes 100 s finalising
};

// A stand-in for the run loop, publishing the loop's messages at the same points.
// A stand-in pauses as the run loop does, leaving a state.json, and a resumed one removes the
// state.json once it has "initialised" (a failing one fails before that).
class StandInRuns {
 public:
  StandInRuns(std::shared_ptr<TestTimers> timers, std::filesystem::path storage)
      : timers_(std::move(timers)), storage_(std::move(storage)) {}

  // What a run was started with.
  struct Seen {
    RunId run;
    std::uint64_t seed = 0;
    std::uint64_t steps_completed = 0;
    bool resumed = false;
    std::optional<std::string> credentials;
  };
  std::vector<Seen> seen() const;

  void behave(const Uuid& runner, Behaviour behaviour);
  RunExecutor executor();
  int started() const { return started_.load(); }
  // Stand-in runs that have started and not returned.
  int active() const { return active_.load(); }

 private:
  Behaviour behaviour_of(const Uuid& runner) const;
  static boost::asio::awaitable<Status<RunnerError>> body(StandInRuns* self, run::ExecutionContext& context,
                                                         run::RunControl control,
                                                         std::shared_ptr<run::RunEventSink> sink);

  std::shared_ptr<TestTimers> timers_;
  std::filesystem::path storage_;
  mutable std::mutex mutex_;
  std::map<Uuid, Behaviour> behaviours_;
  std::vector<Seen> seen_;
  std::atomic<int> started_{0};
  std::atomic<int> active_{0};
};

// A controller over a temporary storage folder with stand-in runs, manual time and a
// recording publisher. Runners are stored before the controller loads them.
class ControllerFixture {
 public:
  explicit ControllerFixture(std::string_view name, std::size_t pool_workers = 2);
  ~ControllerFixture();

  // A stored simulation runner over one historical source with one buy-and-hold instance.
  records::Runner store_runner(const Uuid& id, Behaviour behaviour = Behaviour::complete);
  // Stores a runner of the test's own making.
  void store(const records::Runner& runner);
  void load();
  // The same, with the services changed by `adjust` first (another executor, factory, ...).
  void load(const std::function<void(ControllerServices&)>& adjust);
  // The ticker of the runners, and its candles' source and instance ids in store_runner.
  static const sdk::market::Ticker& ticker();
  static const Uuid kSource;
  static const Uuid kInstance;

  template <class T>
  T block(boost::asio::awaitable<T> body) {
    auto result = runtime_->block_on(std::move(body));
    return std::move(*result);
  }
  void block(boost::asio::awaitable<void> body) { (void)runtime_->block_on(std::move(body)); }

  // Polls `done` (on the test thread, without sleeping) for at most 20 s of real time.
  bool eventually(const std::function<bool()>& done);
  bool in_flight(const RunId& run);
  // Waits until at least `count` sleeps are pending, then moves the time on.
  void advance_when(std::size_t count, std::chrono::milliseconds by);
  records::Runner stored(const Uuid& runner);
  std::optional<records::Runner> registered(const Uuid& runner);

  const std::filesystem::path& storage() const { return dir_.path(); }
  std::filesystem::path run_directory_of(const Uuid& runner, const Uuid& run) const;
  RunnerController& controller() { return *controller_; }
  std::shared_ptr<RunnerController> shared() { return controller_; }
  StandInRuns& runs() { return *runs_; }
  RecordingPublisher& events() { return *events_; }
  async::Runtime& runtime() { return *runtime_; }
  TestTimers& timers() { return *timers_; }
  ManualClock& clock() { return *clock_; }
  const records::fixture::LogCapture& log() const { return log_; }

 private:
  records::fixture::LogCapture log_;
  records::fixture::TempDir dir_;
  std::unique_ptr<async::Runtime> runtime_;
  std::shared_ptr<WorkerPool> pool_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<TestTimers> timers_;
  std::shared_ptr<RecordingPublisher> events_;
  std::shared_ptr<StandInRuns> runs_;
  std::shared_ptr<RunnerController> controller_;
  std::vector<Uuid> runners_;
};

}  // namespace qv::engine::core::runner::controller::fixture

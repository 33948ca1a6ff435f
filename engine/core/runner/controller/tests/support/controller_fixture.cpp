/*
 * Runs a real RunnerController in a test with its surroundings replaced: time moves by hand, run
 * bodies are scripted and published events go into a list. A test stores runner records on disk,
 * then calls load(), which hands the controller the services built here. For each run the
 * controller is given an executor whose coroutine sleeps on the same TestTimers that the test
 * advances, so a run gets no further until time is moved. The sets of sleeping deadlines let a
 * driver see whether a woken coroutine has resumed before it moves time again. Teardown keeps
 * moving time itself until the controller has shut down.
 */
#include "support/controller_fixture.h"
#include "quarvelline/engine/quant/algorithm/order_source.h"
#include "quarvelline/base/random.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/async/asio.h"

#include <thread>

#include <gtest/gtest.h>

#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/runner_store.h"
#include "quarvelline/engine/quant/algorithm/builtin/buy_and_hold.h"

namespace qv::engine::core::runner::controller::fixture {

using namespace std::chrono_literals;
using records::fixture::id;

namespace {

const sdk::market::AssetId kUsd = id("00000000-0000-4000-8000-0000000000a1");
const sdk::market::AssetId kBtc = id("00000000-0000-4000-8000-0000000000a2");
const sdk::market::TickerId kBtcUsd = id("00000000-0000-4000-8000-0000000000b1");

// Yields null for any ticker but kBtcUsd. The pointer refers to a function-local static, so it
// stays valid after the call.
const sdk::market::Ticker* catalog(const sdk::market::TickerId& ticker) {
  return ticker == kBtcUsd ? &ControllerFixture::ticker() : nullptr;
}

}  // namespace

const Uuid ControllerFixture::kSource = id("00000000-0000-4000-8000-0000000000c1");
const Uuid ControllerFixture::kInstance = id("00000000-0000-4000-8000-0000000000d1");

const sdk::market::Ticker& ControllerFixture::ticker() {
  static const sdk::market::Ticker btc_usd{kBtcUsd, "BTCUSD", kBtc, kUsd, "binance", std::nullopt};
  return btc_usd;
}

// Sorts a sleep by its exact remaining length, so a deadline of now + 1 s counts as a step and now
// + 999 ms does not. The kind is settled before waiting, because after waking the remaining time
// no longer tells it.
boost::asio::awaitable<async::WaitStatus> TestTimers::sleep_until(TimePoint deadline) {
  const bool poll = deadline - inner_.now() == kShutdownPoll;
  const bool step = deadline - inner_.now() == std::chrono::seconds(1);
  const bool grace = deadline - inner_.now() == kGracePeriod;
  if (poll) ++polls_;
  const auto deadlines_of = [&]() -> std::multiset<TimePoint>* {
    if (step) return &step_deadlines_;
    if (poll) return &poll_deadlines_;
    return grace ? &grace_deadlines_ : nullptr;
  };
  if (auto* deadlines = deadlines_of()) {
    // The lock ends with this block, before the co_await: a coroutine may resume on another
    // thread, and a mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(steps_mutex_);
    deadlines->insert(deadline);
  }
  async::WaitStatus slept = co_await inner_.sleep_until(deadline);
  if (auto* deadlines = deadlines_of()) {
    std::lock_guard lock(steps_mutex_);
    // Erases through an iterator to remove a single entry. Erasing by value would also drop the
    // equal deadlines of other sleepers due at the same instant.
    deadlines->erase(deadlines->find(deadline));
  }
  if (poll) --polls_;
  co_return slept;
}

// Looks at the earliest deadline, which stays in the set until its sleeper has resumed. With
// deadlines at 5 s and 6 s and the time at 5 s the answer is false, until the first sleeper has
// run on and removed its entry.
bool TestTimers::a_step_sleeps_undisturbed() const {
  std::lock_guard lock(steps_mutex_);
  return !step_deadlines_.empty() && *step_deadlines_.begin() > inner_.now();
}

bool TestTimers::a_grace_sleeps_undisturbed() const {
  std::lock_guard lock(steps_mutex_);
  return !grace_deadlines_.empty() && *grace_deadlines_.begin() > inner_.now();
}

bool TestTimers::a_poll_sleeps_undisturbed() const {
  std::lock_guard lock(steps_mutex_);
  return !poll_deadlines_.empty() && *poll_deadlines_.begin() > inner_.now();
}

// Forwards while holding the lock, so `next_` receives events in the order recorded here. `next_`
// must not call back into this recorder on the same thread, since the mutex is not recursive. The
// text is dumped before the payload is moved away.
void RecordingPublisher::publish(const Uuid& topic, json::Value payload) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(topic, json::dump(payload));
  if (next_) next_->publish(topic, std::move(payload));
}

// Events recorded before this call are not replayed to `next`.
void RecordingPublisher::forward_to(std::shared_ptr<EventPublisher> next) {
  std::lock_guard lock(mutex_);
  next_ = std::move(next);
}

std::vector<std::pair<Uuid, std::string>> RecordingPublisher::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingPublisher::under(const Uuid& topic) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [t, text] : events_) {
    if (t == topic) out.push_back(text);
  }
  return out;
}

void StandInRuns::behave(const Uuid& runner, Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  behaviours_[runner] = behaviour;
}

std::vector<StandInRuns::Seen> StandInRuns::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

// A runner without a set behaviour completes at once. The lookup happens when a run starts, so a
// later behave() affects the next run and not one already under way.
Behaviour StandInRuns::behaviour_of(const Uuid& runner) const {
  std::lock_guard lock(mutex_);
  auto found = behaviours_.find(runner);
  return found == behaviours_.end() ? Behaviour::complete : found->second;
}

// The executor holds a plain `this`, so this object must outlive every run started through it. The
// live history and the file system passed in are ignored; body() works on the real file system.
RunExecutor StandInRuns::executor() {
  return [this](run::ExecutionContext& context, run::RunControl control, std::shared_ptr<run::RunEventSink> sink,
                std::optional<run::LiveHistory>, files::FileSystem&) {
    return body(this, context, std::move(control), std::move(sink));
  };
}

boost::asio::awaitable<Status<RunnerError>> StandInRuns::body(StandInRuns* self, run::ExecutionContext& context,
                                                             run::RunControl control,
                                                             std::shared_ptr<run::RunEventSink> sink) {
  ++self->started_;
  ++self->active_;
  // Lowers the active count on every way out, including the early co_returns; the started count is
  // never lowered.
  struct Leave {
    std::atomic<int>& count;
    ~Leave() { --count; }
  } leave{self->active_};
  const Behaviour behaviour = self->behaviour_of(context.runner_id);
  {
    // Recorded before the behaviour is acted on, so a failing run shows up in seen() too.
    std::lock_guard lock(self->mutex_);
    self->seen_.push_back(Seen{context.run_id, context.seed, context.steps_completed, context.run_state.has_value(),
                               context.caller_credentials});
  }
  auto say = [&](std::optional<std::string> message) {
    sink->publish(context.runner_id, run::RunEvent{context.run_id, run::RunEvent::Update{std::move(message)}});
  };
  say("Starting execution context...");
  // Leaves before the saved state is deleted, so a resumed run that fails here keeps its state on
  // disk.
  if (behaviour == Behaviour::fail) co_return std::unexpected(RunnerError::data("the candles are gone"));
  if (context.run_state) {
    // Initialised: the saved state has been taken up.
    EXPECT_TRUE(run::delete_run_state(files::real_file_system(), self->storage_, context.runner_id, context.run_id));
  }
  context.results[ControllerFixture::kInstance].activity.decisions += 1;
  std::optional<RunnerError> request;
  // Apart from a sleep cut short, the loop ends only with a request in hand. `complete` skips it
  // entirely and so leaves steps_completed unchanged.
  while (behaviour != Behaviour::complete) {
    if (auto slept = co_await self->timers_->sleep_for(1s); !slept) co_return std::unexpected(RunnerError::cancelled());
    // The step counts before the control is read. A request arriving 2.5 s into a run is noticed
    // when the third sleep ends at 3 s, with three steps added.
    ++context.steps_completed;
    if (behaviour == Behaviour::ignore) continue;
    if ((request = control.current())) break;
  }
  // A pause is answered for every behaviour that reads its control, slow_finish and stuck_finish
  // included, and skips the finalising below.
  if (request && request->kind() == RunnerError::Kind::Paused) {
    say("Pausing the runner...");
    run::RunState state;
    state.id = context.run_id;
    state.runner = context.runner_id;
    state.steps_completed = context.steps_completed;
    state.steps_total = context.steps_total;
    state.seed = context.seed;
    EXPECT_TRUE(run::write_run_state(files::real_file_system(), self->storage_, state));
    co_return std::unexpected(*request);
  }
  say("Finalizing the runner...");
  if (behaviour == Behaviour::slow_finish || behaviour == Behaviour::stuck_finish) {
    const auto finishing = behaviour == Behaviour::slow_finish ? 40s : 100s;
    // The control is not read during this sleep. Only an interrupted sleep ends it early, and the
    // io error then sets that outcome apart from a stop that was honoured to the end.
    if (auto slept = co_await self->timers_->sleep_for(finishing); !slept) {
      co_return std::unexpected(RunnerError::io("cut short"));
    }
  }
  // An honoured stop is returned as the request itself, in the error channel. Success below is
  // reached only by `complete`.
  if (request) co_return std::unexpected(*request);
  co_return Status<RunnerError>{};
}

// Members are built in the order the class declares them, so dir_ and timers_ must stay declared
// ahead of runs_, which takes both.
ControllerFixture::ControllerFixture(std::string_view name, std::size_t pool_workers)
    : dir_(name),
      runtime_(std::move(*async::Runtime::create({2, 2}))),
      pool_(WorkerPool::create(compute::ComputeArena::create(pool_workers))),
      clock_(std::make_shared<ManualClock>(UtcMillis{std::chrono::milliseconds{1'767'225'600'000}})),
      timers_(std::make_shared<TestTimers>()),
      events_(std::make_shared<RecordingPublisher>()),
      runs_(std::make_shared<StandInRuns>(timers_, dir_.path())) {}

ControllerFixture::~ControllerFixture() {
  if (controller_) {
    // Every run still in flight is stopped and driven to its end, and its supervisor has
    // finished, before the runtime and the pool go.
    auto idle = [&] {
      // A run that has left the map still writes its runner's record until its supervisor ends.
      if (controller_->supervising() != 0) return false;
      for (const Uuid& r : runners_) {
        if (!block(controller_->runs_of_runner(r)).empty()) return false;
        auto record = registered(r);
        if (record && record->status == RunnerStatus::running) return false;
      }
      return true;
    };
    auto shut_down = [&] {
      auto done = std::make_shared<std::atomic<bool>>(false);
      // The coroutine gets the controller and the flag as parameters, which are copied into its
      // frame. Captures would die with the temporary lambda, and the coroutine can outlive this
      // function if the time limit passes first.
      runtime_->spawn([](std::shared_ptr<RunnerController> c, std::shared_ptr<std::atomic<bool>> d)
                          -> boost::asio::awaitable<void> {
        co_await c->shutdown();
        *d = true;
      }(controller_, done));
      const auto limit = std::chrono::steady_clock::now() + 20s;
      while (!*done && std::chrono::steady_clock::now() < limit) {
        // Nobody else moves manual time during teardown, so simply blocking on shutdown() could
        // wait forever on a sleeping run. A 100 s finish takes 400 of these 250 ms advances, while
        // the limit above is in real time.
        if (timers_->pending() > 0) timers_->advance(250ms);
        std::this_thread::yield();
      }
    };
    const auto limit = std::chrono::steady_clock::now() + 20s;
    do {
      shut_down();
    } while (!idle() && std::chrono::steady_clock::now() < limit);
    shut_down();  // quiet now: waits for the last supervisor's own end
    // The controller is released first, then the runtime is shut down, and the pool goes last, so
    // coroutines still on the runtime do not lose the pool under them.
    controller_.reset();
  }
  runtime_->shutdown();
  pool_.reset();
}

records::Runner ControllerFixture::store_runner(const Uuid& runner_id, Behaviour behaviour) {
  records::Runner r = records::fixture::simulation_runner(runner_id.to_string());
  broker::SimulatorConfig settings;
  settings.primary_quote_asset = kUsd;
  settings.initial_holdings[kUsd] = 1000.0;
  r.config = broker::BrokerConfig::simulated(settings);
  r.data[kSource] = records::DataSetDescription{kBtcUsd, sdk::quant::Interval::OneHour,
                                               records::fixture::at("2024-01-01T00:00:00Z"),
                                               records::fixture::at("2024-02-01T00:00:00Z")};
  // The instance names its input by kSource, which must match the key used in r.data above.
  r.algorithms[kInstance] = records::AlgorithmDescription{
      quant::algorithm::builtin::BuyAndHoldAlgorithm::build_definition().id, std::nullopt, std::nullopt, {kSource}};
  store(r);
  runs_->behave(runner_id, behaviour);
  return r;
}

void ControllerFixture::store(const records::Runner& runner) {
  const auto path = records::runner_file_path(storage(), runner.id);
  std::filesystem::create_directories(path.parent_path());
  EXPECT_TRUE(records::save_runner(qv::files::real_file_system(), runner, path));
  // Remembered so that the destructor can check that this runner has no run left.
  runners_.push_back(runner.id);
}

void ControllerFixture::load() {
  load([](ControllerServices&) {});
}

// `adjust` runs after every default is set and before the services are moved into the controller,
// so it can replace any of them. A failed load leaves only this function, not the test, and
// controller_ is not set.
void ControllerFixture::load(const std::function<void(ControllerServices&)>& adjust) {
  ControllerServices services;
  services.storage = storage();
  services.runtime = runtime_.get();
  services.pool = pool_;
  services.clock = clock_;
  services.timers = timers_;
  services.random = std::make_shared<SeededRandom>(42);
  services.events = events_;
  // The order source has its own clock and random source, so moving clock() does not affect it.
  // Fixed seeds keep its draws and the controller's repeatable.
  services.factory = async::RwLock<quant::algorithm::AlgorithmFactory>(quant::algorithm::AlgorithmFactory::with_builtins(quant::algorithm::OrderSource(std::make_shared<ManualClock>(UtcMillis{std::chrono::milliseconds{1'704'067'200'000}}), std::make_shared<SeededRandom>(7))));
  services.tickers = catalog;
  services.execute = runs_->executor();
  services.file_system = &files::real_file_system();
  adjust(services);
  auto loaded = RunnerController::load(std::move(services));
  ASSERT_TRUE(loaded) << loaded.error().message();
  controller_ = std::move(*loaded);
}

bool ControllerFixture::eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

std::filesystem::path ControllerFixture::run_directory_of(const Uuid& runner_id, const Uuid& run) const {
  return records::run_directory(storage(), runner_id, run);
}

bool ControllerFixture::in_flight(const RunId& run) { return block(controller_->is_in_flight(run)); }

// Waiting first matters: if time moved 1 s before a step began its sleep, that step would be due
// at 2 s and stay asleep. Sleeps of all kinds count towards `count`, and time moves on even when
// the expectation fails.
void ControllerFixture::advance_when(std::size_t count, std::chrono::milliseconds by) {
  EXPECT_TRUE(eventually([&] { return timers_->pending() >= count; })) << "fewer than " << count << " sleeps";
  timers_->advance(by);
}

// Reads the record from disk, whereas registered() reads the controller's in-memory one. Text that
// does not parse fails the test and gives a default Runner.
records::Runner ControllerFixture::stored(const Uuid& runner_id) {
  auto text = records::fixture::read_file(records::runner_file_path(storage(), runner_id));
  auto parsed = records::runner_from_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : records::Runner{};
}

// Copies the record while the read guard is held. An empty result means either that the guard was
// not obtained or that the runner is not in the map. Needs a loaded controller.
std::optional<records::Runner> ControllerFixture::registered(const Uuid& runner_id) {
  return block([](RunnerController& c, Uuid id) -> boost::asio::awaitable<std::optional<records::Runner>> {
    auto guard = co_await c.read_runners();
    if (!guard) co_return std::nullopt;
    auto found = (*guard)->find(id);
    if (found == (*guard)->end()) co_return std::nullopt;
    co_return found->second;
  }(*controller_, runner_id));
}

}  // namespace qv::engine::core::runner::controller::fixture

/*
 * Drives a runner controller through starting, stopping, pausing, resuming, resetting, deleting
 * and shutting down, and checks what is left in the runner map, on disk, in the announced events
 * and in the log. A typical test stores a runner with a chosen behaviour, loads, starts a run,
 * asks something of it, moves the fixture's timers on and waits for the end before reading any
 * record. That order matters: runners are stored before the load, and an end reaches the run map,
 * the runner's record and the event list one after another. Waiting therefore polls for
 * conditions, while run time passes only when a test advances it. The tests share two fixed runner
 * ids and a few helpers, but each builds its own fixture.
 */
#include "quarvelline/engine/core/runner/controller/runner_controller.h"
#include "quarvelline/base/async/asio.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/file_system.h"
#include "quarvelline/engine/core/runner/records/execution_info.h"
#include "quarvelline/engine/core/runner/records/run_checkpoint.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/quant/algorithm/builtin/buy_and_hold.h"
#include "support/controller_fixture.h"

namespace qv::engine::core::runner::controller {
namespace {

using namespace std::chrono_literals;
using fixture::Behaviour;
using fixture::ControllerFixture;
using records::fixture::id;

// The runner under test nearly throughout; the wait_ended helper is tied to this id.
const Uuid kRunner = id("aaaaaaaa-0000-4000-8000-000000000001");
// Either a second stored runner or, in tests that do not store it, an id the controller does not
// know.
const Uuid kOther = id("aaaaaaaa-0000-4000-8000-000000000002");

// Reads a run's info.json back from disk, so callers check what was really written. If the text
// does not parse, the failure shows that text and an empty record is returned, which lets the
// caller's remaining checks run instead of dereferencing a missing value.
records::ExecutionInfo info_of(ControllerFixture& f, const Uuid& runner, const Uuid& run) {
  auto text = records::fixture::read_file(records::run_info_path(f.storage(), runner, run));
  auto info = records::execution_info_from_json(text);
  EXPECT_TRUE(info) << text;
  return info ? *info : records::ExecutionInfo{};
}

// Starts a run and returns its id, or a default id after a recorded failure. The error is streamed
// only when the expectation fails, so it is not asked of a successful result.
RunId start(ControllerFixture& f, const Uuid& runner) {
  auto started = f.block(f.controller().start_runner(runner, std::nullopt));
  EXPECT_TRUE(started) << started.error().message();
  return started ? *started : RunId{};
}

// Whether the last event of `runner` announces a status other than running (or `status`): the
// announcement follows the write of the runner's record.
bool end_announced(ControllerFixture& f, const Uuid& runner, std::optional<RunnerStatus> status = std::nullopt) {
  // Only the newest event counts. With no events, or with an "update" as the last one, the answer
  // is false and a polling caller tries again. The checks compare raw text, so they depend on
  // "kind" being the first key and "state" the last.
  const auto events = f.events().under(runner);
  if (events.empty() || !events.back().starts_with(R"({"kind":"state_change")")) return false;
  // The suffix begins with the quote that closes the run id, so only an announcement naming a run
  // can match. For paused, an event ending in `","state":"paused"}` matches; one with
  // `"run_id":null,"state":"ready"}` does not match ready.
  if (status) return events.back().ends_with(R"(","state":")" + std::string(records::as_str(*status)) + "\"}");
  return !events.back().ends_with(R"(","state":"running"})");
}

// Waits in two stages for a run of kRunner; the second stage looks at that runner whatever run is
// passed in. A timeout is a fatal failure, but it returns only from this helper, so the calling
// test carries on with its next line.
void wait_ended(ControllerFixture& f, const RunId& run) {
  ASSERT_TRUE(f.eventually([&] { return !f.in_flight(run); })) << "the run did not end";
  // The status update follows the run map removal, and its announcement the record's write.
  ASSERT_TRUE(f.eventually([&] {
    auto r = f.registered(kRunner);
    return r && r->status != RunnerStatus::running && end_announced(f, kRunner);
  }));
}

TEST(RunnerControllerTest, CompletedAndFailedRunsRecordTheirEnd) {
  // Pairs what the run does with the outcome expected in info.json and the status expected on the
  // runner afterwards.
  struct Case {
    Behaviour behaviour;
    records::RunOutcome outcome;
    RunnerStatus status;
  };
  // The two ends differ on the runner as well as on the run: a completed run leaves it ready, a
  // failed one leaves it in error, with the full error text, kind included, kept in the outcome.
  const Case cases[] = {
      {Behaviour::complete, records::Completed{}, RunnerStatus::ready},
      {Behaviour::fail, records::Failed{"Data Error: the candles are gone"}, RunnerStatus::error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.behaviour));
    ControllerFixture f("controller-end");
    f.store_runner(kRunner, c.behaviour);
    f.load();
    const RunId run = start(f, kRunner);
    // Neither behaviour needs the timers moved to reach its end, so waiting is enough here.
    wait_ended(f, run);

    const auto info = info_of(f, kRunner, run);
    EXPECT_EQ(info.outcome, c.outcome);
    EXPECT_EQ(info.id, run);
    EXPECT_EQ(info.runner.id, kRunner);
    EXPECT_TRUE(info.seed.has_value());
    EXPECT_FALSE(info.label.has_value());
    // Results are expected after a failure too, not just after a completed run.
    EXPECT_TRUE(std::filesystem::exists(records::run_results_path(f.run_directory_of(kRunner, run))));
    // The record on disk and the entry in the runner map are separate copies, so the status is
    // checked in both.
    EXPECT_EQ(f.stored(kRunner).status, c.status);
    EXPECT_EQ(f.registered(kRunner)->status, c.status);
    EXPECT_TRUE(f.stored(kRunner).last_run_at.has_value());

    const std::string r = run.to_string();
    const auto events = f.events().under(kRunner);
    // Must be fatal, because the indexes below count back from the end and would wrap around on a
    // shorter list. The first event and the last three are pinned; at least one more lies between
    // them, and its content is left open.
    ASSERT_GE(events.size(), 5U);
    EXPECT_EQ(events.front(), R"({"kind":"state_change","run_id":")" + r + R"(","state":"running"})");
    EXPECT_EQ(events[events.size() - 3], R"({"kind":"update","message":"Saving run results...","run_id":")" + r + "\"}");
    // The update with a null message has to come after the saving notice and before the final
    // status, so the status change stays the last thing announced.
    EXPECT_EQ(events[events.size() - 2], R"({"kind":"update","message":null,"run_id":")" + r + "\"}");
    EXPECT_EQ(events.back(), R"({"kind":"state_change","run_id":")" + r + R"(","state":")" +
                                 std::string(records::as_str(c.status)) + "\"}");
  }
}

// The run's folder is made before the run records anything, so a run the engine never ends is
// found at the next start however early the engine stopped.
TEST(RunnerControllerTest, ARunsFolderIsThereFromItsStart) {
  ControllerFixture f("controller-folder");
  f.store_runner(kRunner, Behaviour::honour);
  f.load();
  const RunId run = start(f, kRunner);
  const std::filesystem::path folder = f.run_directory_of(kRunner, run);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // No timer has moved yet, so the run is still asleep in its first step and cannot have ended.
  // The folder is there already while info.json is not, and this check does not race with the run.
  EXPECT_FALSE(std::filesystem::exists(records::run_info_path(f.storage(), kRunner, run)));
  ASSERT_TRUE(f.block(f.controller().stop_run(run)));
  // The 2 stands for the sleepers to expect: the run's step and the grace timer set by the stop.
  // One second is enough for the step to end and notice the stop, long before the 30 s grace
  // period is over.
  f.advance_when(2, 1s);
  wait_ended(f, run);
  EXPECT_EQ(info_of(f, kRunner, run).outcome, records::RunOutcome(records::Cancelled{}));
}

// What a crash of the machine would leave: when a start answers, its run's folder and the
// runner's record showing it running; when the end is announced, info.json, and a runner's
// record that comes back whole whichever of its versions the crash leaves (every one of them
// comes back ready).
TEST(RunnerControllerTest, AStartAndAnEndLeaveWhatACrashMustKeep) {
  ControllerFixture f("controller-durable");
  f.store_runner(kRunner, Behaviour::honour);
  files::FaultyFileSystem faulty{files::real_file_system()};
  // The wrapper goes into the services as the controller is loaded, so the controller's own writes
  // pass through it and it can answer below for the paths they touched.
  f.load([&](ControllerServices& services) { services.file_system = &faulty; });
  const std::filesystem::path record = records::runner_file_path(f.storage(), kRunner);
  const RunId run = start(f, kRunner);
  const std::filesystem::path folder = f.run_directory_of(kRunner, run);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // Asks more than the line before: a folder can be visible to this process and still be lost in a
  // crash if it was not made durable.
  EXPECT_TRUE(faulty.durable(folder));
  EXPECT_TRUE(faulty.durable(record));
  EXPECT_EQ(f.stored(kRunner).status, RunnerStatus::running);

  ASSERT_TRUE(f.block(f.controller().stop_run(run)));
  f.advance_when(2, 1s);
  wait_ended(f, run);
  EXPECT_TRUE(faulty.durable(records::run_info_path(f.storage(), kRunner, run)));
  EXPECT_TRUE(faulty.durable(records::run_results_path(folder)));
  // A weaker demand than the durable checks above. The last write of the record may be lost, but
  // what remains has to be one complete version, not a torn mixture.
  EXPECT_TRUE(faulty.whole_after_crash(record));
  EXPECT_EQ(f.stored(kRunner).status, RunnerStatus::ready);
  // Once the run has ended, its folder no longer holds a checkpoint.
  EXPECT_FALSE(std::filesystem::exists(records::run_checkpoint_path(folder)));
}

TEST(RunnerControllerTest, StopHonouredWithinOneStepEndsCancelled) {
  ControllerFixture f("controller-stop");
  f.store_runner(kRunner, Behaviour::honour);
  f.load();
  const RunId run = start(f, kRunner);
  ASSERT_TRUE(f.block(f.controller().stop_run(run)));
  f.advance_when(2, 1s);  // the run's step and the grace timer
  wait_ended(f, run);
  EXPECT_EQ(info_of(f, kRunner, run).outcome, records::RunOutcome(records::Cancelled{}));
  // A cancelled run puts its runner back to ready, not to the separate stopped status, so it can
  // be started again.
  EXPECT_EQ(f.registered(kRunner)->status, RunnerStatus::ready);
  EXPECT_TRUE(f.log().has(log::Level::info, "Run " + run.to_string() + " of runner " + kRunner.to_string() +
                                                " was cancelled"));
  // The grace timer finds the run gone and does nothing.
  f.advance_when(1, 30s);
  // By now 31 s have passed since the stop, 1 s and then 30 s, which is beyond the 30 s grace
  // period. The warning would belong to a run that was still going at that point.
  EXPECT_FALSE(f.log().sink().contains("RUNNER", log::Level::warn, "did not stop"));
  // Stopping a run that has already ended is reported as an error, not accepted as a silent
  // success.
  EXPECT_EQ(f.block(f.controller().stop_run(run)).error().message(), "No run in progress with ID: " + run.to_string());
}

// Runs the same scenario for a stop and for a pause, since both set a grace timer and both end in
// a kill when the run takes no notice.
TEST(RunnerControllerTest, RunIgnoringAStopOrPauseIsKilledAfterTheGracePeriod) {
  for (const bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "pause" : "stop");
    ControllerFixture f("controller-kill");
    f.store_runner(kRunner, Behaviour::ignore);
    f.load();
    const RunId run = start(f, kRunner);
    if (pause) {
      ASSERT_TRUE(f.block(f.controller().pause_run(run)));
    } else {
      ASSERT_TRUE(f.block(f.controller().stop_run(run)));
    }
    // After 29 s the grace period is one second short, so the run must still be in flight. The run
    // has slept through the request and gone back to sleep, which is why two sleepers are expected
    // again before the last second.
    f.advance_when(2, 29s);  // the run's step and the grace timer
    EXPECT_TRUE(f.in_flight(run));
    f.advance_when(2, 1s);
    wait_ended(f, run);
    const std::string word = pause ? "pause" : "stop";
    EXPECT_TRUE(f.log().has(log::Level::warn, "Run " + run.to_string() + " did not " + word + " within 30s; killing it"));
    // This text says "a stop" in both cases; only the earlier warning names the request that was
    // made.
    EXPECT_TRUE(f.log().has(log::Level::warn, "Run " + run.to_string() + " of runner " + kRunner.to_string() +
                                                  " ignored a stop for 30s and was killed; its broker timeline was "
                                                  "not flushed"));
    // A pause that ends in a kill does not count as paused. The run is recorded as cancelled and
    // its runner goes back to ready with no run to resume.
    EXPECT_EQ(info_of(f, kRunner, run).outcome, records::RunOutcome(records::Cancelled{}));
    const auto stored = f.stored(kRunner);
    EXPECT_EQ(stored.status, RunnerStatus::ready);
    EXPECT_FALSE(stored.paused_run.has_value());
  }
}

TEST(RunnerControllerTest, AKillDoesNotCutAFinalisationShort) {
  ControllerFixture f("controller-finishing");
  f.store_runner(kRunner, Behaviour::slow_finish);
  f.load();
  const RunId run = start(f, kRunner);
  ASSERT_TRUE(f.block(f.controller().stop_run(run)));
  f.advance_when(2, 1s);    // the step sees the stop; finalising takes 40 s
  f.advance_when(2, 29s);   // the grace period is over while the run finalises
  EXPECT_TRUE(f.eventually(
      [&] { return f.log().has(log::Level::warn, "Run " + run.to_string() + " did not stop within 30s; killing it"); }));
  // The kill has been logged, yet the run is still there: a run that is already finalising is left
  // to finish.
  EXPECT_TRUE(f.in_flight(run));
  // Finalising began at 1 s and takes 40 s, so it is due at 41 s. The clock stands at 30 s, and 11
  // s more gets it there. The grace timer has fired, so one sleeper remains.
  f.advance_when(1, 11s);
  wait_ended(f, run);
  // Tells the two warnings apart: the controller said it was killing the run, but the run's end
  // must not be reported as a kill.
  EXPECT_FALSE(f.log().sink().contains("RUNNER", log::Level::warn, "was killed"));
  EXPECT_EQ(info_of(f, kRunner, run).outcome, records::RunOutcome(records::Cancelled{}));
}

TEST(RunnerControllerTest, PausedRunIsMarkedOnItsRunner) {
  ControllerFixture f("controller-pause");
  f.store_runner(kRunner, Behaviour::honour);
  f.load();
  const RunId run = start(f, kRunner);
  ASSERT_TRUE(f.block(f.controller().pause_run(run)));
  f.advance_when(2, 1s);
  wait_ended(f, run);
  EXPECT_EQ(info_of(f, kRunner, run).outcome, records::RunOutcome(records::Paused{}));
  const auto stored = f.stored(kRunner);
  // Status and run id are both checked on disk, because the status alone would not say which run
  // to take up again.
  EXPECT_EQ(stored.status, RunnerStatus::paused);
  EXPECT_EQ(stored.paused_run, run);
  EXPECT_EQ(f.events().under(kRunner).back(),
            R"({"kind":"state_change","run_id":")" + run.to_string() + R"(","state":"paused"})");
  // A paused runner is resumed or reset, not started afresh.
  EXPECT_EQ(f.block(f.controller().start_runner(kRunner, std::nullopt)).error().message(),
            "Runner is paused: " + kRunner.to_string());
}

TEST(RunnerControllerTest, OneRunPerRunnerAtATime) {
  ControllerFixture f("controller-once");
  f.store_runner(kRunner, Behaviour::honour);
  f.load();
  const RunId run = start(f, kRunner);
  // The first run is surely still in flight here: it sleeps in a step and no timer has been moved.
  auto again = f.block(f.controller().start_runner(kRunner, std::nullopt));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Runner is already running: " + kRunner.to_string());
  // The refused start must leave nothing behind, so the first run is still the only one listed.
  EXPECT_EQ(f.block(f.controller().runs_of_runner(kRunner)), std::vector<RunId>{run});
  // Stops by runner instead of by run, which works because a runner has at most one run at a time.
  ASSERT_TRUE(f.block(f.controller().stop_runner(kRunner)));
  f.advance_when(2, 1s);
  wait_ended(f, run);
  EXPECT_TRUE(f.block(f.controller().start_runner(kRunner, std::nullopt)));
  EXPECT_EQ(f.block(f.controller().start_runner(kOther, std::nullopt)).error().message(),
            "Runner not found with ID: " + kOther.to_string());
}

TEST(RunnerControllerTest, BacktestsQueueForAPoolWorkerWhileShownRunning) {
  // The second argument limits the pool to one worker, so two backtests cannot run side by side.
  ControllerFixture f("controller-queue", 1);
  f.store_runner(kRunner, Behaviour::honour);
  f.store_runner(kOther, Behaviour::honour);
  f.load();
  const RunId first = start(f, kRunner);
  const RunId second = start(f, kOther);
  // The count covers runs that have really begun on the worker. The second start has already
  // answered by now, but its run is only queued.
  ASSERT_TRUE(f.eventually([&] { return f.runs().started() == 1; }));
  // A queued run is not told apart from a working one: its runner shows running and the run counts
  // as in flight.
  EXPECT_EQ(f.registered(kOther)->status, RunnerStatus::running);
  EXPECT_TRUE(f.in_flight(second));
  EXPECT_EQ(f.runs().started(), 1);
  ASSERT_TRUE(f.block(f.controller().stop_run(first)));
  // The queued run has no step asleep yet, so the two sleepers are the first run's step and its
  // grace timer.
  f.advance_when(2, 1s);
  // The first run's end frees the only worker, and the queued run begins without another call to
  // the controller.
  ASSERT_TRUE(f.eventually([&] { return f.runs().started() == 2; }));
  EXPECT_FALSE(f.in_flight(first));
}

TEST(RunnerControllerTest, ShutdownStopsEveryRunAndWaitsForItsEnd) {
  ControllerFixture f("controller-shutdown");
  f.store_runner(kRunner, Behaviour::honour);
  f.store_runner(kOther, Behaviour::stuck_finish);
  f.load();
  // With nothing in flight it returns at once and says nothing.
  f.block(f.controller().shutdown());
  EXPECT_FALSE(f.log().sink().contains("RUNNER", log::Level::info, "Stopping"));

  const RunId quick = start(f, kRunner);
  const RunId slow = start(f, kOther);
  ASSERT_TRUE(f.block(f.controller().stop_runner(kOther)));  // already finalising when shutdown comes
  // Three sleepers are expected: a step for each of the two runs and the grace timer from the
  // stop. After this second the slow run has seen its stop and is finalising, while the quick run
  // goes on with its next step.
  f.advance_when(3, 1s);
  std::atomic<bool> done{false};
  auto task = f.shared();
  // The shutdown blocks until it is over, and it is over only if time moves, so it runs on a
  // thread of its own while this one advances the timers. The coroutine takes the controller and
  // the flag as parameters, which are copied into its frame, so the shared pointer keeps the
  // controller alive while it is suspended.
  std::thread driver([&] {
    f.block([](std::shared_ptr<RunnerController> c, std::atomic<bool>* d) -> boost::asio::awaitable<void> {
      co_await c->shutdown();
      *d = true;
    }(task, &done));
  });
  // Time must not move before the shutdown has counted the runs in flight; otherwise the quick run
  // could end early and the number would not be 2.
  ASSERT_TRUE(f.eventually(
      [&] { return f.log().sink().contains("RUNNER", log::Level::info, "Stopping 2 run(s) still in flight"); }));
  // The quick run ends at its next step; the slow one keeps finalising past the 35 s limit.
  // Time moves on only while the shutdown polls and the quick run is asleep in a step that is not
  // due yet; it stands still from the moment that step is due until the quick run's end is recorded,
  // however long a loaded machine takes to resume it.
  auto quick_over = [&] {
    // The announcement is checked along with the status because it comes last. Time may run freely
    // again only when the quick run's end has been written out completely.
    return f.registered(kRunner)->status == RunnerStatus::ready && end_announced(f, kRunner, RunnerStatus::ready);
  };
  while (!done) {
    // Moves in quarter seconds, so the 35 s limit takes 140 steps. Small steps let both conditions
    // be looked at again before much time has gone by.
    if (f.timers().polls() > 0 && (quick_over() || f.timers().a_step_sleeps_undisturbed())) f.timers().advance(250ms);
    std::this_thread::yield();
  }
  driver.join();
  EXPECT_FALSE(f.in_flight(quick));
  EXPECT_TRUE(f.log().has(log::Level::warn, "1 run(s) had not wound down after 35s; exiting anyway, and their part "
                                            "files will be left unmerged"));
  // The shutdown gives up waiting for the slow run but does not remove it, so it still counts as
  // in flight afterwards.
  EXPECT_TRUE(f.in_flight(slow));
}

TEST(RunnerControllerTest, DiscardingAPausedRunWhoseFolderIsGoneStillSetsReady) {
  ControllerFixture f("controller-discard");
  records::Runner r = f.store_runner(kRunner, Behaviour::honour);
  // No run with this id was ever started; only the runner's record and the state file written
  // below speak of it.
  const RunId paused = id("bbbbbbbb-0000-4000-8000-000000000001");
  r.status = RunnerStatus::paused;
  r.paused_run = paused;
  // Its state file keeps it paused at load; then the run folder disappears.
  const auto folder = records::run_directory(f.storage(), kRunner, paused);
  records::fixture::write_file(records::run_state_path(folder), "{}");
  // Saved before the load, because the load takes the runner's status from this file.
  ASSERT_TRUE(records::save_runner(qv::files::real_file_system(), r, records::runner_file_path(f.storage(), kRunner)));
  f.load();
  // Makes sure the scenario is really set up: if the load had already put the runner back to
  // ready, the discard below would prove nothing.
  ASSERT_EQ(f.registered(kRunner)->status, RunnerStatus::paused);
  std::filesystem::remove_all(folder);

  auto discarded = f.block(f.controller().discard_paused_run(kRunner));
  ASSERT_TRUE(discarded);
  // The value inside the result tells whether there was a paused run to discard. It is true here
  // even though the folder had gone, and false for the second call further down.
  EXPECT_TRUE(*discarded);
  const auto stored = f.stored(kRunner);
  EXPECT_EQ(stored.status, RunnerStatus::ready);
  EXPECT_FALSE(stored.paused_run.has_value());
  // The announcement carries a null run id, because the runner is ready and no longer tied to a
  // run.
  EXPECT_EQ(f.events().under(kRunner).back(), R"({"kind":"state_change","run_id":null,"state":"ready"})");
  // Nothing left to discard.
  EXPECT_FALSE(*f.block(f.controller().discard_paused_run(kRunner)));
  EXPECT_EQ(f.block(f.controller().discard_paused_run(kOther)).error().message(),
            "Runner not found with ID: " + kOther.to_string());
}

TEST(RunnerControllerTest, LiveRunLookUpNamesWhatIsInFlight) {
  ControllerFixture f("controller-live");
  f.store_runner(kRunner, Behaviour::honour);
  f.load();
  // The same call is refused in three ways in this test: the runner has no run, its run is a
  // backtest, or the runner is unknown. The text is compared through fmt(), which includes the
  // "Not Found: " prefix.
  EXPECT_EQ(f.block(f.controller().live_run(kRunner)).error().fmt(),
            "Not Found: Runner " + kRunner.to_string() + " has no run in progress");
  const RunId run = start(f, kRunner);
  EXPECT_EQ(f.block(f.controller().live_run(kRunner)).error().fmt(),
            "Not Found: Runner " + kRunner.to_string() + "'s run " + run.to_string() +
                " in progress is a backtest; the live view serves live-clocked runs only, and a backtest's history "
                "is read once it ends");
  // kOther was not stored, yet pausing it reports that it has no run in progress, not that it is
  // unknown. The look-up below does tell the two cases apart.
  EXPECT_EQ(f.block(f.controller().pause_runner(kOther)).error().message(),
            "Runner has no run in progress: " + kOther.to_string());
  EXPECT_EQ(f.block(f.controller().live_run(kOther)).error().fmt(),
            "Not Found: Runner with id " + kOther.to_string() + " not found");
}

TEST(RunnerControllerTest, RunsBindingAPluginAreThoseInFlight) {
  ControllerFixture f("controller-binding");
  f.store_runner(kRunner, Behaviour::honour);
  f.store_runner(kOther, Behaviour::honour);
  f.load();
  const RunId run = start(f, kRunner);
  const auto definition = quant::algorithm::builtin::BuyAndHoldAlgorithm::build_definition().id;
  using Pairs = std::vector<std::pair<RunnerId, RunId>>;
  // kOther is stored as well but has no run, so it must not be listed. The extra parentheses are
  // needed because the comma inside the braces would otherwise split the macro's arguments.
  EXPECT_EQ(f.block(f.controller().runs_binding_plugin({definition})), (Pairs{{kRunner, run}}));
  // An empty set of plugins matches no run, instead of being taken as no filter at all.
  EXPECT_EQ(f.block(f.controller().runs_binding_plugin({})), Pairs{});
}


// Starts the runner, pauses its run and waits until the runner is paused in it.
RunId paused_run(ControllerFixture& f, const Uuid& runner) {
  const RunId run = start(f, runner);
  EXPECT_TRUE(f.block(f.controller().pause_run(run)));
  f.advance_when(2, 1s);
  // Waits on the runner that was passed in, where wait_ended is tied to kRunner, and asks for
  // paused in particular so that another kind of end does not pass.
  EXPECT_TRUE(f.eventually([&] {
    auto r = f.registered(runner);
    return r && r->status == RunnerStatus::paused && end_announced(f, runner, RunnerStatus::paused);
  }));
  // The pause's grace timer wakes, finds the run gone and ends.
  f.advance_when(1, 30s);
  // Callers rely on starting with no leftover timer: the sleeper counts they pass after a resume
  // would otherwise include this old one.
  EXPECT_TRUE(f.eventually([&] { return f.timers().pending() == 0; }));
  return run;
}

// The saved state that a resume reads, in the run's own folder. Tests use it to see whether a run
// can still be taken up, and to damage it.
std::filesystem::path state_file(ControllerFixture& f, const Uuid& runner, const RunId& run) {
  return records::run_state_path(f.run_directory_of(runner, run));
}

TEST(RunnerControllerTest, ResumeTakesUpThePausedRunUnderItsOwnIdAndSeed) {
  ControllerFixture f("controller-resume");
  f.store_runner(kRunner, Behaviour::honour);
  f.load();
  const RunId run = paused_run(f, kRunner);
  ASSERT_TRUE(std::filesystem::exists(state_file(f, kRunner, run)));
  // Keeps a copy of what the first launch was given, to compare with what the resumed launch
  // receives.
  const auto first = f.runs().seen().back();

  auto resumed = f.block(f.controller().resume_runner(kRunner, std::string("caller")));
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(*resumed, run);
  // The run slept through one step before it noticed the pause, so it is taken up one step later
  // than it first began. If the first launch stood at 0 steps, the log says 1.
  EXPECT_TRUE(f.log().has(log::Level::info, kRunner.to_string() + ": resuming run " + run.to_string() + " from " +
                                                std::to_string(first.steps_completed + 1) + " step(s) in"));
  // The resume answers before the run has necessarily begun, so the second launch has to be waited
  // for.
  ASSERT_TRUE(f.eventually([&] { return f.runs().seen().size() == 2; }));
  const auto again = f.runs().seen().back();
  EXPECT_EQ(again.run, run);
  EXPECT_EQ(again.seed, first.seed);
  EXPECT_TRUE(again.resumed);
  EXPECT_EQ(again.steps_completed, first.steps_completed + 1);
  EXPECT_EQ(again.credentials, std::optional<std::string>("caller"));
  const auto stored = f.stored(kRunner);
  EXPECT_EQ(stored.status, RunnerStatus::running);
  // The paused mark goes as the run starts again, so the record on disk does not show the runner
  // as both running and paused.
  EXPECT_FALSE(stored.paused_run.has_value());
  // The run removed its saved state once it was going; a second resume finds nothing to resume.
  ASSERT_TRUE(f.eventually([&] { return !std::filesystem::exists(state_file(f, kRunner, run)); }));
  EXPECT_EQ(f.block(f.controller().resume_runner(kRunner, std::nullopt)).error().message(),
            "Runner is already running: " + kRunner.to_string());

  ASSERT_TRUE(f.block(f.controller().stop_run(run)));
  f.advance_when(2, 1s);
  wait_ended(f, run);
  // The resumed run keeps its id and so its folder, and its new end replaces the paused outcome
  // that info.json held before.
  EXPECT_EQ(info_of(f, kRunner, run).outcome, records::RunOutcome(records::Cancelled{}));
  EXPECT_EQ(f.block(f.controller().resume_runner(kRunner, std::nullopt)).error().message(),
            "Runner has no paused run: " + kRunner.to_string());
}

TEST(RunnerControllerTest, AResumeThatCannotBeginLeavesThePausedRunAsItWas) {
  struct Case {
    std::string_view name;
    std::function<void(const std::filesystem::path&)> damage;  // the paused run's state.json
    // Builds the beginning of the expected message, not all of it, so that a parser's own wording
    // may follow.
    std::function<std::string(const std::filesystem::path&, const RunId&)> want;
  };
  const Case cases[] = {
      {"missing", [](const std::filesystem::path& p) { std::filesystem::remove(p); },
       [](const std::filesystem::path&, const RunId& run) {
         return "Failed to resume run: Not Found: Run " + run.to_string() + " of runner " + kRunner.to_string() +
                " is not paused";
       }},
      {"older schema",
       [](const std::filesystem::path& p) {
         std::string text = records::fixture::read_file(p);
         const auto at = text.find("\"schema_version\": 5");
         ASSERT_NE(at, std::string::npos) << text;
         // 19 is the length of the text searched for: 16 characters for the quoted key, 2 for the
         // colon and space, and 1 for the digit. Only the version changes, so the rest of the file
         // remains a valid state.
         text.replace(at, 19, "\"schema_version\": 4");
         records::fixture::write_file(p, text);
       },
       [](const std::filesystem::path& p, const RunId&) {
         return "Failed to resume run: Runner Validation Error: " + p.string() +
                " was written by schema version 4, which this build cannot resume (it writes version 5).";
       }},
      {"not a record", [](const std::filesystem::path& p) { records::fixture::write_file(p, "[1] x"); },
       [](const std::filesystem::path& p, const RunId&) {
         // Stops after the colon because what follows comes from the JSON parser and is not pinned
         // here.
         return "Failed to resume run: IO Error: Failed to parse " + p.string() + ": ";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerFixture f("controller-resume-refused");
    f.store_runner(kRunner, Behaviour::honour);
    f.load();
    const RunId run = paused_run(f, kRunner);
    const auto path = state_file(f, kRunner, run);
    c.damage(path);
    // Read after the damage, so the comparison below shows whether the refused resume itself
    // changed or removed the file.
    const std::string before = std::filesystem::exists(path) ? records::fixture::read_file(path) : "";

    auto resumed = f.block(f.controller().resume_runner(kRunner, std::nullopt));
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error().kind(), RunnerControllerError::Kind::ResumeFailed);
    // Cuts the actual message to the length of the expected beginning before comparing them.
    EXPECT_EQ(resumed.error().message().substr(0, c.want(path, run).size()), c.want(path, run));
    EXPECT_FALSE(f.in_flight(run));
    const auto stored = f.stored(kRunner);
    EXPECT_EQ(stored.status, RunnerStatus::paused);
    EXPECT_EQ(stored.paused_run, run);
    EXPECT_EQ(f.registered(kRunner)->paused_run, run);
    EXPECT_EQ(std::filesystem::exists(path) ? records::fixture::read_file(path) : "", before);
    // The one launch seen is the original start, so the refusal came before any run was launched.
    EXPECT_EQ(f.runs().seen().size(), 1U);
  }
}

TEST(RunnerControllerTest, AResumedRunFailingBeforeItTookUpItsStateStaysPaused) {
  ControllerFixture f("controller-resume-fails");
  f.store_runner(kRunner, Behaviour::honour);
  f.load();
  const RunId run = paused_run(f, kRunner);
  // Info and results were written when the run was paused. They are kept as text so that even a
  // small rewrite by the failing resume would show.
  const std::string info_before = records::fixture::read_file(records::run_info_path(f.storage(), kRunner, run));
  const std::string results_before =
      records::fixture::read_file(records::run_results_path(f.run_directory_of(kRunner, run)));

  f.runs().behave(kRunner, Behaviour::fail);
  // The resume itself succeeds, because the saved state is in order. The failure comes later,
  // inside the run.
  ASSERT_TRUE(f.block(f.controller().resume_runner(kRunner, std::nullopt)));
  ASSERT_TRUE(f.eventually([&] {
    auto r = f.registered(kRunner);
    return !f.in_flight(run) && r && r->status == RunnerStatus::paused && end_announced(f, kRunner, RunnerStatus::paused);
  }));
  const auto stored = f.stored(kRunner);
  EXPECT_EQ(stored.status, RunnerStatus::paused);
  EXPECT_EQ(stored.paused_run, run);
  // The state file has to outlive the failure, since it is what makes the second resume at the end
  // of this test possible.
  EXPECT_TRUE(std::filesystem::exists(state_file(f, kRunner, run)));
  // The run's record must still describe the pause. The failure is found in the log instead, and
  // the runner does not go to error as it would after a failed first start.
  EXPECT_EQ(records::fixture::read_file(records::run_info_path(f.storage(), kRunner, run)), info_before);
  EXPECT_EQ(records::fixture::read_file(records::run_results_path(f.run_directory_of(kRunner, run))), results_before);
  EXPECT_TRUE(f.log().has(log::Level::error, "Failed to run runner " + kRunner.to_string() +
                                                 ": Data Error: the candles are gone"));
  const auto events = f.events().under(kRunner);
  EXPECT_EQ(events[events.size() - 2], R"({"kind":"update","message":null,"run_id":")" + run.to_string() + "\"}");
  EXPECT_EQ(events.back(), R"({"kind":"state_change","run_id":")" + run.to_string() + R"(","state":"paused"})");

  // Mended, it resumes.
  f.runs().behave(kRunner, Behaviour::honour);
  auto resumed = f.block(f.controller().resume_runner(kRunner, std::nullopt));
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(*resumed, run);
}

TEST(RunnerControllerTest, ThePauseGraceTimerLeavesAloneARunResumedBeforeItIsDue) {
  ControllerFixture f("controller-resume-early");
  f.store_runner(kRunner, Behaviour::honour);
  f.load();
  const RunId run = start(f, kRunner);
  ASSERT_TRUE(f.block(f.controller().pause_run(run)));
  f.advance_when(2, 1s);  // the run's step and the pause's grace timer
  // Does not use paused_run, because that helper lets the grace timer run out and this test needs
  // it still asleep.
  ASSERT_TRUE(f.eventually([&] {
    auto r = f.registered(kRunner);
    return !f.in_flight(run) && r && r->status == RunnerStatus::paused;
  }));
  // Resumed while the pause's grace timer still sleeps: the run is in flight again under its id.
  ASSERT_TRUE(f.block(f.controller().resume_runner(kRunner, std::nullopt)));
  ASSERT_TRUE(f.eventually([&] { return f.runs().seen().size() == 2; }));
  // The pause's grace timer was set at 0 s and is due at 30 s; this brings the clock to 31 s. The
  // resumed run has the same id, so a timer going by the id alone would take it for the run that
  // ignored the pause.
  f.advance_when(2, 30s);  // the grace timer and the resumed run's step
  // This line shows that the timer has woken and made its decision, so the missing warning checked
  // next means something.
  ASSERT_TRUE(f.eventually(
      [&] { return f.log().has(log::Level::debug, "Run " + run.to_string() + " ended within its grace period"); }));
  EXPECT_FALSE(f.log().sink().contains("RUNNER", log::Level::warn, "did not pause"));
  EXPECT_TRUE(f.in_flight(run));
  EXPECT_EQ(f.registered(kRunner)->status, RunnerStatus::running);

  // Stopped once its next step sleeps, it ends at that step as asked.
  ASSERT_TRUE(f.eventually([&] { return f.timers().pending() == 1; }));
  // With the resumed run's step as the only sleeper, this stop adds its own grace timer and makes
  // the two expected below.
  ASSERT_TRUE(f.block(f.controller().stop_run(run)));
  f.advance_when(2, 1s);
  wait_ended(f, run);
  EXPECT_EQ(info_of(f, kRunner, run).outcome, records::RunOutcome(records::Cancelled{}));
  EXPECT_FALSE(f.log().sink().contains("RUNNER", log::Level::warn, "was killed"));
}

TEST(RunnerControllerTest, OverlappingResumesLaunchThePausedRunOnce) {
  ControllerFixture f("controller-resume-twice");
  f.store_runner(kRunner, Behaviour::honour);
  f.load();
  const RunId run = paused_run(f, kRunner);
  using Outcome = Result<RunId, RunnerControllerError>;
  // The controller comes in as a parameter so that the coroutine's frame holds a share of it.
  // kRunner needs no capture, as it belongs to the namespace.
  auto both = f.block([](std::shared_ptr<RunnerController> c) -> boost::asio::awaitable<std::vector<Outcome>> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Both resumes are spawned before either is joined; awaiting the first one here would put them
    // one after the other and test no overlap.
    auto one = async::spawn_on(ex, c->resume_runner(kRunner, std::nullopt));
    auto two = async::spawn_on(ex, c->resume_runner(kRunner, std::nullopt));
    std::vector<Outcome> out;
    for (auto* task : {&one, &two}) {
      auto joined = co_await task->join();
      // A join that brings no result is turned into an error outcome, so the list has one entry
      // per resume.
      out.push_back(joined ? std::move(*joined) : Outcome(std::unexpected(RunnerControllerError::no_paused_run(kRunner))));
    }
    co_return out;
  }(f.shared()));
  ASSERT_EQ(both.size(), 2U);
  // Exactly one may succeed: a sum of 2 would mean the run was launched twice, and 0 that the two
  // resumes blocked each other.
  EXPECT_EQ(static_cast<int>(both[0].has_value()) + static_cast<int>(both[1].has_value()), 1);
  for (const auto& outcome : both) {
    if (outcome) {
      EXPECT_EQ(*outcome, run);
    } else {
      // Which refusal the other resume gets depends on how far the first has come, so both kinds
      // are accepted.
      const auto kind = outcome.error().kind();
      EXPECT_TRUE(kind == RunnerControllerError::Kind::AlreadyRunning ||
                  kind == RunnerControllerError::Kind::NoPausedRun)
          << outcome.error().message();
    }
  }
  // Two launches in all: the original start and a single resume.
  ASSERT_TRUE(f.eventually([&] { return f.runs().seen().size() == 2; }));
  EXPECT_EQ(f.block(f.controller().runs_of_runner(kRunner)), std::vector<RunId>{run});
}

TEST(RunnerControllerTest, ResetRefusesARunInFlightAndOtherwiseSetsReady) {
  ControllerFixture f("controller-reset");
  f.store_runner(kRunner, Behaviour::honour);
  f.load();
  const RunId run = start(f, kRunner);
  auto refused = f.block(f.controller().reset_runner(kRunner));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Runner is already running: " + kRunner.to_string());
  // A refused reset leaves the run alone; it does not stop it on the way, and the run can still be
  // paused below.
  EXPECT_EQ(f.registered(kRunner)->status, RunnerStatus::running);
  ASSERT_TRUE(f.block(f.controller().pause_run(run)));
  EXPECT_TRUE(f.log().has(log::Level::info, "Pausing run " + run.to_string() + " of runner " + kRunner.to_string()));
  f.advance_when(2, 1s);
  wait_ended(f, run);

  // Paused: the run's folder goes and the runner is ready.
  ASSERT_TRUE(f.block(f.controller().reset_runner(kRunner)));
  // Resetting a paused runner deletes the run's records along with its saved state, unlike a stop,
  // which keeps them.
  EXPECT_FALSE(std::filesystem::exists(f.run_directory_of(kRunner, run)));
  EXPECT_EQ(f.stored(kRunner).status, RunnerStatus::ready);
  EXPECT_FALSE(f.stored(kRunner).paused_run.has_value());
  // Ready: the status is set and announced again.
  const std::size_t before = f.events().under(kRunner).size();
  ASSERT_TRUE(f.block(f.controller().reset_runner(kRunner)));
  const auto events = f.events().under(kRunner);
  // One event more than before, although the status did not change. The check is fatal because the
  // next line reads the last event.
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back(), R"({"kind":"state_change","run_id":null,"state":"ready"})");
  EXPECT_EQ(f.block(f.controller().reset_runner(kOther)).error().message(),
            "Runner not found with ID: " + kOther.to_string());
}

TEST(RunnerControllerTest, DeletingARunnerRefusesWhileItIsBusyAndKeepsItWhenTheFileStays) {
  ControllerFixture f("controller-delete");
  f.store_runner(kRunner, Behaviour::honour);
  f.load();
  const auto file = records::runner_file_path(f.storage(), kRunner);
  auto& real = files::real_file_system();
  const RunId run = start(f, kRunner);
  // The file system is passed in with the call, which lets the failing one be used below without
  // loading the controller again.
  EXPECT_EQ(f.block(f.controller().delete_runner(kRunner, real)).error().message(),
            "Runner is already running: " + kRunner.to_string());
  ASSERT_TRUE(f.block(f.controller().pause_run(run)));
  f.advance_when(2, 1s);
  wait_ended(f, run);
  // Paused: still refused, the paused run is reset or resumed first.
  EXPECT_EQ(f.block(f.controller().delete_runner(kRunner, real)).error().kind(),
            RunnerControllerError::Kind::AlreadyRunning);
  ASSERT_TRUE(f.block(f.controller().reset_runner(kRunner)));

  files::FaultyFileSystem faulty{files::real_file_system()};
  // Makes the removal of the runner's file fail with a permission error while the rest still goes
  // to the real file system.
  faulty.fail(files::FaultyFileSystem::Op::remove, 1, EACCES);
  auto failed = f.block(f.controller().delete_runner(kRunner, faulty));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), RunnerControllerError::Kind::DeleteFileFailed);
  EXPECT_EQ(failed.error().text(), std::error_code(EACCES, std::generic_category()).message());
  EXPECT_TRUE(std::filesystem::exists(file));
  // When the file cannot be removed, the runner must stay in the map as well; otherwise it would
  // be gone now and back at the next load.
  EXPECT_TRUE(f.registered(kRunner).has_value());

  ASSERT_TRUE(f.block(f.controller().delete_runner(kRunner, real)));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(f.registered(kRunner).has_value());
  // The reset has already removed the run's own folder, so the directory above it is checked:
  // deleting the runner takes its record file but leaves that directory.
  EXPECT_TRUE(std::filesystem::exists(f.run_directory_of(kRunner, run).parent_path()));
  EXPECT_EQ(f.block(f.controller().delete_runner(kRunner, real)).error().message(),
            "Runner not found with ID: " + kRunner.to_string());
}

TEST(RunnerControllerTest, ALiveRunIsTheOneThatReadsALiveSource) {
  ControllerFixture f("controller-live-source");
  records::Runner live = f.store_runner(kRunner, Behaviour::honour);
  f.store_runner(kOther, Behaviour::honour);
  const Uuid source = live.data.begin()->first;
  // Assigning under the key already present replaces the source instead of adding a second one.
  // The ticker is taken from the dataset description that was there, so the stored record must
  // have held one.
  live.data[source] = records::LiveDataDescription{
      std::get<records::DataSetDescription>(live.data.begin()->second).ticker, sdk::quant::Interval::OneHour,
      quant::data::LiveVenue::Binance};
  live.type = records::RunnerMode::paper;
  // Written over the stored record before the load, so that the controller sees the live source
  // from the beginning.
  ASSERT_TRUE(records::save_runner(qv::files::real_file_system(), live, records::runner_file_path(f.storage(), kRunner)));
  f.load();
  const RunId paper = start(f, kRunner);
  const RunId backtest = start(f, kOther);
  EXPECT_TRUE(f.block(f.controller().has_live_run(paper)));
  // The other runner kept its dataset source, so its run is a backtest even though both are in
  // flight at once.
  EXPECT_FALSE(f.block(f.controller().has_live_run(backtest)));
  // An unknown run id gives a plain false, not an error.
  EXPECT_FALSE(f.block(f.controller().has_live_run(id("cccccccc-0000-4000-8000-000000000001"))));
  auto found = f.block(f.controller().live_run(kRunner));
  ASSERT_TRUE(found) << found.error().fmt();
  EXPECT_EQ(found->run_id, paper);
  // A live run is stopped, never paused.
  auto refused = f.block(f.controller().pause_runner(kRunner));
  // The refusal depends on the kind of run: the same behaviour accepts a pause when the run is a
  // backtest.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Runner " + kRunner.to_string() + " is live: a live run is stopped, never paused");
  EXPECT_TRUE(f.log().has(log::Level::info, kRunner.to_string() + ": Refusing to pause run " + paper.to_string() +
                                                " \u2014 a live run is stopped, never paused."));
}

}  // namespace
}  // namespace qv::engine::core::runner::controller

namespace qv::engine::core::runner::controller {
namespace {

// A runner's record is written outside the runner map's lock, in the order the saves took
// their turns: one overtaken by a later save is not written after it, and status changes asked
// from many threads at once leave on disk what the map holds.
TEST(RunnerControllerTest, RecordWritesLandInTheOrderOfTheirTurns) {
  ControllerFixture f("controller-record-turns");
  const records::Runner original = f.store_runner(kRunner);
  f.load();
  records::Runner first = original;
  first.name = "first";
  records::Runner second = original;
  second.name = "second";
  // A turn fixes a save's place in the order before anything is written. The writes below are then
  // made in reverse to provoke an overtaken save.
  auto first_turn = f.controller().record_turn(kRunner);
  auto second_turn = f.controller().record_turn(kRunner);
  EXPECT_TRUE(f.block(f.controller().save_runner(second_turn, second, files::real_file_system())));
  // The overtaken save reports success although its content does not reach the disk, since a newer
  // record is already there.
  EXPECT_TRUE(f.block(f.controller().save_runner(first_turn, first, files::real_file_system())));
  EXPECT_EQ(f.stored(kRunner).name, "second");

  constexpr int kThreads = 6;
  constexpr int kChanges = 20;
  const RunnerStatus statuses[] = {RunnerStatus::ready, RunnerStatus::error, RunnerStatus::stopped};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while the threads are
    // running.
    threads.emplace_back([&, t] {
      for (int k = 0; k < kChanges; ++k) {
        // Shifting by the thread number makes neighbouring threads ask for different statuses at
        // the same step: thread 0 goes ready, error, stopped, while thread 1 begins with error.
        // That gives 120 competing changes in all.
        f.block(f.controller().set_runner_status(kRunner, statuses[(t + k) % 3], std::nullopt));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto registered = f.registered(kRunner);
  ASSERT_TRUE(registered);
  // Which status wins depends on scheduling, so no particular one is expected; the file and the
  // map only have to agree.
  EXPECT_EQ(f.stored(kRunner).status, registered->status);
}

}  // namespace
}  // namespace qv::engine::core::runner::controller

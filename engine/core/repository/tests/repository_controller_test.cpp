// The download jobs: their records, their trackers over a real event bus, their download task,
// their order and their pruning.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/core/repository/repository_controller.h"
#include "quarvelline/engine/data/repository/repository_layout.h"
#include "support/job_fixture.h"
#include "support/month_files.h"

namespace qv::engine::core::repository {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using qv::engine::data::repository::DataEvent;

using fixture::BusEvents;
using fixture::kBtcId;

// The parsed value is taken without a check, so the text has to be valid RFC 3339.
Instant at(std::string_view text) { return *time_text::parse_rfc3339(text); }

// A wall clock the test moves; safe to read from the runtime's threads meanwhile.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(UtcMillis start) : ms_(start.time_since_epoch().count()) {}
  UtcMillis now_utc() const override { return UtcMillis(std::chrono::milliseconds(ms_.load())); }
  // Reads the same counter as the wall clock, so steady time too moves only with advance.
  std::chrono::steady_clock::time_point now_steady() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms_.load()));
  }
  void advance(std::chrono::milliseconds by) { ms_ += by.count(); }

 private:
  // Milliseconds since the epoch. Atomic because trackers read the time on the runtime's threads
  // while the test moves it.
  std::atomic<std::int64_t> ms_;
};

// Gives each test a runtime, a root folder, a clock and one bus. The controllers a test makes
// share all of these, so a test with several of them also sees their events on the same bus.
class RepositoryControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ground = qv::engine::core::repository::fixture::job_ground();
    ASSERT_TRUE(ground);
    runtime_ = std::move(ground->runtime);
    root_ = ground->root;
    // With this date May 2025 is the last month that counts as published, so the 2024 ranges used
    // below are all old enough to be asked for.
    clock_ = std::make_shared<SteppingClock>(UtcMillis(std::chrono::milliseconds(at_ms("2025-06-15T12:00:00Z"))));
  }

  static std::int64_t at_ms(std::string_view text) {
    return std::chrono::floor<std::chrono::milliseconds>(at(text)).time_since_epoch().count();
  }

  // The flag decides whether a download gets past its first check. Returns null when the
  // controller cannot be made.
  std::shared_ptr<RepositoryController> controller(bool data_plane) {
    qv::engine::data::repository::RepositoryParts parts;
    parts.root = root_;
    // Read at this moment, so a test that swaps the file system has to do it before it calls
    // controller().
    parts.file_system = file_system_;
    parts.blocking = &runtime_->blocking();
    // The lookup goes through the fixture's this pointer, so the repository must not be used after
    // the fixture is gone.
    parts.tickers = [this](const sdk::market::TickerId& id) { return tickers_->ticker(id); };
    auto repository = qv::engine::data::repository::DataRepository::open(std::move(parts));
    EXPECT_TRUE(repository);
    RepositoryControllerParts c;
    c.repository = *repository;
    c.bus = bus_;
    // Publishes to the same bus the controller subscribes its trackers to; on another bus they
    // would not see a download's events.
    c.data_events = std::make_shared<BusEvents>(bus_, clock_);
    c.tickers = tickers_;
    c.clock = clock_;
    c.random = std::make_shared<SeededRandom>(7);
    c.executor = runtime_->executor();
    c.downloads = local_downloads(c.repository, tickers_, clock_, data_plane);
    auto made = RepositoryController::create(std::move(c));
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    return made ? *made : nullptr;
  }

  // Blocks the test's thread until the coroutine has finished on the runtime. A failure of the
  // runtime itself is reported here, apart from what the coroutine returns.
  template <class T>
  T run(asio::awaitable<T> body) {
    auto done = runtime_->block_on(std::move(body));
    EXPECT_TRUE(done) << (done ? "" : done.error().message());
    // A void coroutine has no value to move out.
    if constexpr (!std::is_void_v<T>) return std::move(*done);
  }

  // Starts the record and its tracker but no download; a test that wants one calls run_job with
  // the same range. The default range covers January and February 2024.
  Uuid start(RepositoryController& c, std::string_view from = "2024-01-01T00:00:00Z",
             std::string_view to = "2024-02-29T00:00:00Z") {
    return run(c.start_job(*Uuid::parse(kBtcId), sdk::quant::Interval::OneHour, at(from), at(to)));
  }
  RepositoryJobView view(RepositoryController& c, const Uuid& id) {
    auto found = run(c.job(id));
    EXPECT_TRUE(found.has_value());
    // An empty view stands in for a missing job, so the test reports the failure and goes on
    // without reading a null.
    return found.value_or(RepositoryJobView{});
  }
  // Waits for the job's tracker to end.
  void tracker_ends(RepositoryController& c, const Uuid& id) {
    auto tracker = run(c.tracker(id));
    // A failed ASSERT leaves only this helper and not the test that called it.
    ASSERT_TRUE(tracker.has_value());
    auto ended = runtime_->block_on(tracker->join());
    // The outer result is that of waiting, the inner one that of the tracker's own task.
    ASSERT_TRUE(ended && *ended);
  }
  // Puts an event on the bus as a download would, so a tracker can be tested without a download
  // task.
  void publish(const Uuid& topic, const DataEvent& event) {
    BusEvents(bus_, clock_).publish(topic, event);
  }

  // Declared first, so it is destroyed after the other members.
  std::unique_ptr<async::Runtime> runtime_;
  fs::path root_;
  std::shared_ptr<SteppingClock> clock_;
  events::EventBus bus_;
  std::shared_ptr<fixture::OneTicker> tickers_ = std::make_shared<fixture::OneTicker>();
  // Not owned. A test may point it at its own file system, which then has to outlive the
  // controller.
  files::FileSystem* file_system_ = &files::real_file_system();
};

TEST_F(RepositoryControllerTest, ANewJobIsRunningWithEveryOtherFieldNull) {
  auto c = controller(false);
  const Uuid id = start(*c);
  // The whole text is compared, so the order of the keys, the nulls and the form of the interval
  // and times are all fixed by this test.
  EXPECT_EQ(json::to_text(view(*c, id)),
            R"({"id":")" + id.to_string() + R"(","ticker":")" + std::string(kBtcId) +
                R"(","interval":"1h","start":"2024-01-01T00:00:00Z","end":"2024-02-29T00:00:00Z","state":"running",)"
                R"("error":null,"started_at":"2025-06-15T12:00:00Z","finished_at":null,"completed":null,"total":null,"message":null})");
}

// The steps go straight to a record, without a bus or a controller, so the times and the outcome
// depend on nothing else.
TEST_F(RepositoryControllerTest, AppliesEachStepOfAJob) {
  struct Case {
    std::string name;
    std::vector<DataEvent> steps;
    RepositoryJobState state;
    std::optional<std::uint64_t> completed, total;
    std::optional<std::string> message, error;
  };
  // 12 objects asked for with 9 present, so the job reads 9 of 12 after this step alone.
  const DataEvent requested = DataEvent::requested_message(12, 9, 0);
  const Case cases[] = {
      {"requested", {requested}, RepositoryJobState::running, 9, 12, requested.message(), std::nullopt},
      {"downloaded, then an object step", {requested, DataEvent::Downloaded{"d", 10, 12}, DataEvent::Indexing{"i"}},
       RepositoryJobState::running, 10, 12, "i", std::nullopt},
      {"complete with months missing", {requested, DataEvent::complete_message(12, 9, 2, 1)},
       RepositoryJobState::completed, 12, 12, DataEvent::complete_message(12, 9, 2, 1).message(), std::nullopt},
      {"failed, then failed again", {DataEvent::failed_message("R"), DataEvent::failed_message("S")},
       RepositoryJobState::failed, std::nullopt, std::nullopt, "The download failed: R", "R"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepositoryJob job;
    for (const auto& step : c.steps) job.apply_event(step, at("2025-01-01T00:00:00Z"));
    // A later failure is tried on each case: it ends the jobs that the steps left running and must
    // change nothing in those already ended.
    job.finish(JobOutcome::failed("later"), at("2025-02-01T00:00:00Z"));
    if (c.state == RepositoryJobState::running) {
      // The finish above ended it; the steps alone leave it running.
      EXPECT_EQ(job.state, RepositoryJobState::failed);
      EXPECT_EQ(job.error, std::optional<std::string>("later"));
    } else {
      EXPECT_EQ(job.state, c.state);
      // January is the time of the steps and February that of the later finish, so the date shows
      // which of the two ended the job.
      EXPECT_EQ(job.finished_at, std::optional<Instant>(at("2025-01-01T00:00:00Z"))) << "the first finish wins";
      EXPECT_EQ(job.message, c.message);
      EXPECT_EQ(job.error, c.error);
    }
    // Checked for both kinds of case, since finish leaves the counts alone: after 10 of 12 an
    // Indexing step and a failure still read 10 of 12.
    EXPECT_EQ(job.completed, c.completed);
    EXPECT_EQ(job.total, c.total);
  }
}

TEST_F(RepositoryControllerTest, TheTrackerFollowsOnlyItsJobAndStopsAtItsEnd) {
  auto c = controller(false);
  const Uuid id = start(*c);
  // An id that no job has, used as a foreign topic. Its complete event would end the tracker early
  // if topics were not compared.
  const Uuid other = Uuid::parse("11111111-2222-4333-8444-555555555555").value();
  publish(id, DataEvent::requested_message(12, 9, 0));
  publish(other, DataEvent::complete_message(1, 1, 0, 0));                    // another topic
  publish(id, DataEvent::object_failed_message("S", "2024-01", true, "x"));  // does not end the job
  publish(id, DataEvent::Downloaded{"d", 11, 12});
  publish(id, DataEvent::complete_message(12, 11, 0, 1));
  // Follows the complete event, so the tracker has stopped before reaching it, and a finished job
  // would keep its outcome anyway.
  publish(id, DataEvent::failed_message("too late"));
  tracker_ends(*c, id);
  const RepositoryJobView job = view(*c, id);
  EXPECT_EQ(job.state, RepositoryJobState::completed);
  EXPECT_EQ(job.message, DataEvent::complete_message(12, 11, 0, 1).message());
  // The complete event speaks of 11 and 12; the record takes the number of objects asked for, so
  // both counts are 12.
  EXPECT_EQ(job.completed, std::optional<std::uint64_t>(12));
  EXPECT_EQ(job.total, std::optional<std::uint64_t>(12));
  EXPECT_EQ(job.error, std::nullopt);
}

TEST_F(RepositoryControllerTest, ATrackerEndsWhenItsJobIsFinishedElsewhere) {
  auto c = controller(false);
  const Uuid id = start(*c);
  publish(id, DataEvent::requested_message(3, 1, 2));
  // The tracker may not have read the requested event yet when the job is finished here. It has to
  // drain its queue before it stops, or the total checked below would be missing.
  run(c->finish_job(id, std::string("Cloud data error: gone")));
  tracker_ends(*c, id);  // no event of its own ended it
  const RepositoryJobView job = view(*c, id);
  EXPECT_EQ(job.state, RepositoryJobState::failed);
  EXPECT_EQ(job.error, std::optional<std::string>("Cloud data error: gone"));
  EXPECT_EQ(job.message, std::optional<std::string>("The download failed: Cloud data error: gone"));
  EXPECT_EQ(job.total, std::optional<std::uint64_t>(3)) << "what was queued was applied first";
}

TEST_F(RepositoryControllerTest, ATrackerThatFellBehindTheBusStillEndsWithItsJob) {
  auto c = controller(false);
  const Uuid id = start(*c);
  // Both of the runtime's workers are held, so the tracker reads nothing while the bus runs
  // over: it loses the oldest events and must still find the end among those kept.
  std::latch held(2);
  std::promise<void> release;
  // A shared future lets both workers wait for the one release.
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 2; ++i) {
    // Each task counts down before it blocks. A blocked worker cannot take the second task, so the
    // two tasks occupy two different threads.
    asio::post(runtime_->executor(), [&held, released] {
      held.count_down();
      released.wait();
    });
  }
  // Publishing may begin only now; with a worker still free the tracker could keep up and would
  // not fall behind.
  held.wait();
  // Twice what the bus holds, so the older events are certain to be pushed out before the tracker
  // reads on.
  const std::uint64_t total = 2 * events::EventBus::kCapacity;
  for (std::uint64_t i = 1; i <= total; ++i) publish(id, DataEvent::Downloaded{"d", i, total});
  // Published last, so it is among the events kept and is what ends the job.
  publish(id, DataEvent::complete_message(total, total, 0, 0));
  // The tracker needs a worker to run on, so the release has to come before the wait for its end.
  release.set_value();
  tracker_ends(*c, id);
  const RepositoryJobView job = view(*c, id);
  EXPECT_EQ(job.state, RepositoryJobState::completed);
  EXPECT_EQ(job.message, DataEvent::complete_message(total, total, 0, 0).message());
  EXPECT_EQ(job.completed, std::optional<std::uint64_t>(total));
}

TEST_F(RepositoryControllerTest, TheDownloadTaskEndsTheJobWithTheDownloadsOutcome) {
  // Every month of the range on disk: the plan needs nothing from the cloud.
  const auto months = qv::engine::data::repository::month_starts_between(at("2024-01-01T00:00:00Z"), at("2024-02-29T00:00:00Z"));
  // The files only have to exist: the text "x" is no real month of data, and the case with every
  // month on disk still completes.
  for (const auto& m : months) qv::engine::data::repository::fixture::write_text(qv::engine::data::repository::month_file_path(root_, tickers_->btc, sdk::quant::Interval::OneHour, m), "x");
  struct Case {
    std::string name;
    bool data_plane;
    std::optional<std::string> token;
    std::string ticker;
    std::string from, to;
    std::vector<std::string> kinds;  // the events the job publishes
    RepositoryJobState state;
    std::optional<std::string> error;
  };
  // The text that a cloud error puts in front of its own message.
  const std::string cloud = "Cloud data error: ";
  // All files for January and February are present in each case, so the first two show that a
  // missing data plane or token fails the download even then. A start after the end gives no
  // months and completes, and the range up to April reaches past the files on disk.
  const Case cases[] = {
      {"no data plane", false, "t", std::string(kBtcId), "2024-01-01T00:00:00Z", "2024-02-29T00:00:00Z", {"failed"},
       RepositoryJobState::failed, cloud + "no `data_plane` is configured, so there is nothing to download from"},
      {"no token", true, std::nullopt, std::string(kBtcId), "2024-01-01T00:00:00Z", "2024-02-29T00:00:00Z", {"failed"},
       RepositoryJobState::failed,
       cloud + "a cloud download needs the caller's access token; fetch the range through POST /v1/repository before running"},
      {"an unknown ticker", true, "t", "11111111-2222-4333-8444-555555555555", "2024-01-01T00:00:00Z",
       "2024-02-29T00:00:00Z", {"failed"}, RepositoryJobState::failed,
       "Unknown ticker: 11111111-2222-4333-8444-555555555555"},
      {"every month on disk", true, "t", std::string(kBtcId), "2024-01-01T00:00:00Z", "2024-02-29T00:00:00Z",
       {"requested", "complete"}, RepositoryJobState::completed, std::nullopt},
      {"a start after the end", true, "t", std::string(kBtcId), "2024-03-01T00:00:00Z", "2024-01-01T00:00:00Z",
       {"requested", "complete"}, RepositoryJobState::completed, std::nullopt},
      {"months not on disk", true, "t", std::string(kBtcId), "2024-01-01T00:00:00Z", "2024-04-01T00:00:00Z", {"failed"},
       RepositoryJobState::failed,
       cloud + "downloads from the data plane are not available in this build; put the month files in the data folder"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = controller(k.data_plane);
    // Subscribed before the job runs, so its first event is not missed, and anew for each case, so
    // events of the case before are not read again.
    events::EventReceiver seen = bus_.subscribe();
    const auto ticker = *Uuid::parse(k.ticker);
    const Uuid id = run(c->start_job(ticker, sdk::quant::Interval::OneHour, at(k.from), at(k.to)));
    c->run_job(id, ticker, sdk::quant::Interval::OneHour, at(k.from), at(k.to), k.token);
    // The job's record is finished once this returns, but a failed event may still be on its way,
    // because the download task publishes it after finishing the record.
    tracker_ends(*c, id);
    std::vector<std::string> kinds;
    for (std::size_t i = 0; i < k.kinds.size(); ++i) {
      // Waits for the event, which a failing job may publish only after its tracker has ended.
      auto got = run(seen.recv());
      ASSERT_TRUE(got);
      EXPECT_EQ((*got)->topic.id, id);
      auto event = DataEvent::deserialize((*got)->payload);
      ASSERT_TRUE(event);
      kinds.emplace_back(event->kind());
      if (event->kind() == "failed") {
        // The message carries the prefix and the reason does not; the job's error has to equal the
        // bare reason.
        EXPECT_EQ(event->message(), "The download failed: " + *k.error);
        EXPECT_EQ(event->reason(), k.error);
      }
    }
    EXPECT_EQ(kinds, k.kinds);
    const RepositoryJobView job = view(*c, id);
    EXPECT_EQ(job.state, k.state);
    EXPECT_EQ(job.error, k.error);
  }
}

// A month file the file system cannot tell about fails the job with its path, before the
// cloud is asked for anything.
TEST_F(RepositoryControllerTest, AProbeOfTheMonthFilesThatFailsEndsTheJobWithItsError) {
  const auto months = qv::engine::data::repository::month_starts_between(at("2024-01-01T00:00:00Z"), at("2024-02-29T00:00:00Z"));
  // The files are present, so without the fault below this download would complete.
  for (const auto& m : months) qv::engine::data::repository::fixture::write_text(qv::engine::data::repository::month_file_path(root_, tickers_->btc, sdk::quant::Interval::OneHour, m), "x");
  // Declared before the controller, so it is destroyed after it; the repository keeps only a
  // pointer to it.
  files::FaultyFileSystem faulty(files::real_file_system());
  file_system_ = &faulty;
  auto c = controller(true);
  ASSERT_NE(c, nullptr);
  events::EventReceiver seen = bus_.subscribe();
  const auto ticker = *Uuid::parse(kBtcId);
  // Armed only after the controller is made, so the fault meets the probe of the month files and
  // not the opening of the repository.
  faulty.fail(files::FaultyFileSystem::Op::stat, 1, EACCES);
  const Uuid id = start(*c);
  c->run_job(id, ticker, sdk::quant::Interval::OneHour, at("2024-01-01T00:00:00Z"), at("2024-02-29T00:00:00Z"),
             std::string("t"));
  tracker_ends(*c, id);
  // Three layers make up the text: the prefix of an IO error, the words the download adds, and the
  // file system's own message with the path of the first month.
  const std::string error = fmt::format(
      "IO Error: Failed to look for the month files: Failed to stat {}: Permission denied",
      qv::engine::data::repository::month_file_path(root_, tickers_->btc, sdk::quant::Interval::OneHour, months.front()).string());
  // May have to wait, since the failure is published after the record is finished.
  auto got = run(seen.recv());
  ASSERT_TRUE(got);
  auto event = DataEvent::deserialize((*got)->payload);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind(), "failed");
  EXPECT_EQ(event->reason(), error);
  const RepositoryJobView job = view(*c, id);
  EXPECT_EQ(job.state, RepositoryJobState::failed);
  EXPECT_EQ(job.error, error);
}

TEST_F(RepositoryControllerTest, ListsRunningJobsFirstAndNewestFirst) {
  auto c = controller(false);
  std::vector<Uuid> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(start(*c));
    // One second between starts gives each job its own start time; equal times would fall back to
    // the order of the ids.
    clock_->advance(std::chrono::seconds(1));
  }
  // Jobs 0, 3 and 1 finish, in that order; 2 and 4 keep running.
  for (int i : {0, 3, 1}) {
    run(c->finish_job(ids[static_cast<std::size_t>(i)], std::nullopt));
    clock_->advance(std::chrono::seconds(1));
  }
  std::vector<Uuid> order;
  for (const auto& job : run(c->list_jobs())) order.push_back(job.id);
  // The running jobs 4 and 2 come first, then the finished ones 3, 1 and 0, each group by start
  // time.
  EXPECT_EQ(order, (std::vector<Uuid>{ids[4], ids[2], ids[3], ids[1], ids[0]}));
}

TEST_F(RepositoryControllerTest, KeepsTheNewest256FinishedJobs) {
  auto c = controller(false);
  // Started before all the others and not finished, so it would be the first to go if pruning went
  // by age alone.
  const Uuid running = start(*c);
  std::vector<Uuid> finished;
  for (std::size_t i = 0; i < kMostFinishedJobs; ++i) {
    const Uuid id = start(*c);
    finished.push_back(id);
    run(c->finish_job(id, std::nullopt));
    // Moves the clock so that each finish has its own time, which makes the first job the earliest
    // finished.
    clock_->advance(std::chrono::milliseconds(1));
  }
  // 256 finished jobs and the running one make 257 entries.
  EXPECT_EQ(run(c->list_jobs()).size(), kMostFinishedJobs + 1) << "256 finished jobs are all kept";
  const Uuid last = start(*c);
  // The 257th finish leaves one job too many, and the earliest goes in the same call. A failed job
  // counts towards the limit like a completed one.
  run(c->finish_job(last, std::string("x")));
  EXPECT_FALSE(run(c->job(finished.front())).has_value()) << "the earliest finished is pruned";
  EXPECT_FALSE(run(c->tracker(finished.front())).has_value()) << "and its tracker's handle dropped";
  EXPECT_TRUE(run(c->job(finished[1])).has_value());
  EXPECT_TRUE(run(c->job(last)).has_value());
  EXPECT_EQ(view(*c, running).state, RepositoryJobState::running);
  // The number is back at 257: one pruned, one added, and the running job untouched.
  EXPECT_EQ(run(c->list_jobs()).size(), kMostFinishedJobs + 1);
}

TEST_F(RepositoryControllerTest, PublishesARunsUpdateBeforeTheEvent) {
  // Needs no controller: the events are published straight through a sink, and this receiver sees
  // what reaches the bus.
  events::EventReceiver seen = bus_.subscribe();
  const Uuid topic = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  const Uuid run_id = *Uuid::parse("22222222-2222-4333-8444-555555555555");
  auto sink_bus = std::make_shared<BusEvents>(bus_, clock_);
  struct Case {
    std::optional<Uuid> run;
    bool forward;
    std::vector<std::string> seen;  // the kinds of what reached the bus, in order
  };
  // An update goes out only when the sink both names a run and forwards; with either of them
  // absent the event goes out alone.
  const Case cases[] = {
      {run_id, true, {"update", "indexing"}}, {run_id, false, {"indexing"}}, {std::nullopt, true, {"indexing"}}};
  for (const auto& k : cases) {
    qv::engine::quant::data::publish_data_event(qv::engine::quant::data::DataEventSink{topic, sink_bus, k.run, k.forward},
                                        DataEvent::indexing_message());
    std::vector<std::string> kinds;
    for (;;) {
      // What was published is already on the bus when the call returns, so an empty queue means
      // that the case is done.
      auto got = seen.try_recv();
      if (!got) break;
      // The kind is read from the raw payload, which works for the update as well as for the data
      // event.
      kinds.push_back((*got)->payload.as_object().find("kind")->as_string());
      EXPECT_EQ((*got)->topic, events::Topic(topic)) << "the update and the event share the sink's topic";
    }
    EXPECT_EQ(kinds, k.seen);
  }
}

}  // namespace
}  // namespace qv::engine::core::repository

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quarvelline/base/json/value.h"
#include "quarvelline/engine/data/repository/repository_layout.h"
#include "support/service_fixture.h"

namespace qv::engine::data::cloud {
namespace {

using testing::PeerFrame;
using testing::PeerReply;
using testing::PeerSocketScript;
using testing::PlaneMonth;
using testing::PlaneStep;
using std::chrono::seconds;
namespace fs = std::filesystem;

class DownloadTest : public fixture::CloudServiceTest {
 protected:
  // Joins kind and text of the events in the order captured, so comparing the whole list also
  // catches an extra, missing or misplaced event.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events_->events()) out.push_back(std::string(e.kind()) + ": " + e.message());
    return out;
  }
  // The months of each manifest the stand-in received.
  std::vector<std::vector<std::string>> manifest_months() const {
    // Gives one inner list per manifest request, which shows both how often months were asked for
    // and how they were split. Only the first series of a body is read, and that body must hold a
    // non-empty series array, since nothing is checked on the way.
    std::vector<std::vector<std::string>> out;
    for (const auto& r : plane_->manifests()) {
      auto body = json::parse_value(r.body);
      std::vector<std::string> months;
      for (const auto& m : body->find("series")->as_array().front().find("months")->as_array()) months.push_back(m.as_string());
      out.push_back(months);
    }
    return out;
  }
  // Lets the watcher's next wait of `length` pass once it has begun.
  void pass_wait(std::size_t nth, std::chrono::milliseconds length = seconds(2)) {
    // The count covers the waits of this length begun since the start, so successive calls pass 1,
    // 2, 3. Advancing before the wait exists would leave it pending and the download stuck.
    loop_.run_until([&] { return poll_waits(length) == nth; });
    timers_->advance(length);
  }
  // Moves no time, so any polling wait that stands in the way must be passed first. Afterwards
  // *done holds the status, and **done tells whether it is a success.
  void finish(const std::shared_ptr<std::optional<Status<repository::RepositoryError>>>& done) {
    loop_.run_until([&] { return done->has_value(); });
  }
  std::size_t count(std::string_view kind) const {
    std::size_t n = 0;
    for (const auto& e : events_->events()) n += e.kind() == kind ? 1U : 0U;
    return n;
  }
};

TEST_F(DownloadTest, MissingMonthsAreAskedForFollowedAndStoredWithTheirEvents) {
  // February is already on disk, so only January and March of the three months are missing and go
  // into the manifest.
  repository::fixture::write_month_file(month_path(2024, 2), 5);
  // January needs two polls with one wait between them, while March is ready in the manifest's
  // answer. That is why the first event speaks of 1 of 2 months still to be acquired.
  plane_->script({PlaneMonth{"2024-01", "in_flight", {PlaneStep::in_flight(), PlaneStep::ready()}},
                  PlaneMonth{"2024-03", "ready", {PlaneStep::ready()}}});
  auto done = start_download("2024-01", "2024-03");
  pass_wait(1);
  finish(done);
  ASSERT_TRUE(**done) << (*done)->error().message();
  EXPECT_EQ(manifest_months(), (std::vector<std::vector<std::string>>{{"2024-01", "2024-03"}}));
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "requested: Data is missing locally. Acquiring 1 of 2 month(s) from the vendors\u2026",
                            "indexing: Recording the new data in the catalogue\u2026",
                            "downloaded: Downloading data (1 of 2)\u2026",
                            "downloaded: Downloading data (2 of 2)\u2026",
                            "complete: Data is ready: 2 of 2 month(s) delivered.",
                        }));
  EXPECT_EQ(repository::fixture::read_text(month_path(2024, 1)), object_);
  EXPECT_EQ(repository::fixture::read_text(month_path(2024, 3)), object_);
  EXPECT_TRUE(temporaries().empty());
  for (const auto& r : plane_->all_requests()) {
    // The equality checks both directions: requests to the plane must carry the Authorization
    // header, and those for /objects must not.
    EXPECT_EQ(r.headers.contains("Authorization"), !r.target.starts_with("/objects")) << r.target;
  }
  EXPECT_TRUE(log_->contains("REPOSITORY", log::Level::info, "BTCUSDT at 1h: 2 object(s), 1 ready, 1 in flight, 0 unavailable, 0 failed"));
}

TEST_F(DownloadTest, TheCurrentMonthAndLaterOnesAreNeverAskedFor) {
  repository::fixture::write_month_file(month_path(2024, 12), 5);
  auto done = start_download("2024-12", "2025-02");
  finish(done);
  ASSERT_TRUE(**done);
  // Not even a manifest goes out, because the one month that could be asked for, 2024-12, is
  // already on disk. The download still succeeds with 1 of 3 months.
  EXPECT_TRUE(plane_->all_requests().empty());
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "requested: Preparing 3 month(s) of data: 1 available, 2 not available from the vendor.",
                            "complete: Data is ready: 1 of 3 month(s) delivered, 2 not published by the vendor.",
                        }));
  EXPECT_TRUE(log_->contains("REPOSITORY", log::Level::info, "BTCUSDT at 1h: 2 month(s) not asked for, the vendor has not published them yet"));
}

TEST_F(DownloadTest, WhatEndsADownloadBeforeItAsksForAnything) {
  struct Case {
    bool plane;
    std::optional<std::string> token;
    bool known;
    std::string error;
  };
  // The order of the checks shows here. The first case lacks a token too, yet the missing plane is
  // reported; the second has a lookup that finds no ticker, yet the missing token is reported.
  const Case cases[] = {
      {false, std::nullopt, true, "Cloud data error: no `data_plane` is configured, so there is nothing to download from"},
      {true, std::nullopt, true, "Cloud data error: a cloud download needs the caller's access token; fetch the range through POST /v1/repository before running"},
      {true, "tok", false, "Unknown ticker: 00000000-0000-4000-8000-000000000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    CloudDataParts parts;
    parts.repository = repository_;
    if (c.plane) parts.client = *DataPlaneClient::create(plane_->base_url(), loop_.executor(), timers_);
    // Finds no ticker for any id, which only matters once a plane and a token are present.
    parts.tickers = [](const sdk::market::TickerId&) { return std::optional<sdk::market::Ticker>(); };
    parts.clock = clock_;
    parts.random = random_;
    parts.executor = loop_.executor();
    auto service = *CloudDataService::create(std::move(parts));
    auto outcome = loop_.run(service->download(c.token, sink(), *Uuid::parse("00000000-0000-4000-8000-000000000001"),
                                               sdk::quant::Interval::OneHour, Instant{}, Instant{}));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), c.error);
  }
  // Here the request does go out and the refusal ends the download before any event is published.
  // The request count has only a lower bound, so the test does not fix how often the manifest is
  // tried.
  plane_->override_manifest({PeerReply::status_only(503)});
  auto refused = start_download("2024-01", "2024-01");
  finish(refused);
  ASSERT_FALSE(**refused);
  EXPECT_EQ((*refused)->error().message(), "Cloud data error: the data plane answered 503 Service Unavailable (unknown)");
  EXPECT_TRUE(events_->events().empty());
  EXPECT_TRUE(plane_->all_requests().size() >= 1U);
}

TEST_F(DownloadTest, ATaskForAMonthNeverAskedForIsNotFollowed) {
  // The answer names 2023-12 although only 2024-01 was requested. The foreign task must cause a
  // warning but no status poll and no file, and the download then ends without an error.
  plane_->override_manifest({PeerReply::ok(
      R"({"objects":[{"series":"BTCUSDT-1h","month":"2023-12","task_id":"00000000-0000-4000-8000-000000000099",)"
      R"("state":"in_flight"}],"total":1,"ready":0,"in_flight":1,"unavailable":0,"failed":0})")});
  auto done = start_download("2024-01", "2024-01");
  finish(done);
  ASSERT_TRUE(**done) << (*done)->error().message();
  EXPECT_TRUE(plane_->status_polls().empty());
  EXPECT_FALSE(fs::exists(month_path(2023, 12)));
  EXPECT_TRUE(log_->contains("REPOSITORY", log::Level::warn,
                             "the data plane opened task 00000000-0000-4000-8000-000000000099 for 2023-12, which was not asked for"));
}

TEST_F(DownloadTest, AReadyStatusWithoutItsDigestIsNotFetched) {
  // The first status says ready but carries no sha256, so the object must not be fetched on it;
  // the second is complete.
  plane_->script({PlaneMonth{"2024-01", "in_flight", {PlaneStep::ready(PlaneStep::Object::no_sha256), PlaneStep::ready()}}});
  auto done = start_download("2024-01", "2024-01");
  // Stops inside the wait instead of using pass_wait, so the absence of a fetch can be checked
  // between the two polls.
  loop_.run_until([&] { return poll_waits(seconds(2)) == 1; });
  EXPECT_TRUE(plane_->object_gets().empty());
  timers_->advance(seconds(2));
  finish(done);
  ASSERT_TRUE(**done) << (*done)->error().message();
  EXPECT_EQ(plane_->object_gets().size(), 1U);
}

TEST_F(DownloadTest, FourRetryableFailuresGiveTheMonthUpWithTheCount) {
  plane_->script({PlaneMonth{"2024-01", "in_flight", {PlaneStep::of("failed_retryable")}}});
  auto done = start_download("2024-01", "2024-01");
  // Three waits separate four failures. The fourth failure ends the month, so no further wait is
  // passed before finish.
  for (std::size_t i = 1; i <= 3; ++i) pass_wait(i);
  finish(done);
  ASSERT_FALSE(**done);
  EXPECT_EQ((*done)->error().message(),
            "Cloud data error: BTCUSDT at 1h: 1 of 1 month(s) could not be ingested (2024-01): no reason was given");
  // The first request and three repeats make four manifests.
  EXPECT_EQ(manifest_months().size(), 4U);
  EXPECT_TRUE(log_->contains("REPOSITORY", log::Level::warn,
                             "2024-01 of BTCUSDT-1h failed 4 time(s) and is not asked for again: no reason was given"));
  // The event is published once, when the month is given up, and not for the three failures that
  // are retried.
  EXPECT_EQ(count("object_failed"), 1U);
  EXPECT_EQ(count("complete"), 0U);
}

TEST_F(DownloadTest, SixtyFiveMonthsAskedForAgainGoOutAsSixtyFourAndOne) {
  std::vector<PlaneMonth> months;
  for (int i = 0; i < 65; ++i) {
    // Index 0 gives 2018-01, 12 gives 2019-01 and 64 gives 2023-05, which matches the range
    // requested below.
    const std::string m = fmt::format("{:04}-{:02}", 2018 + i / 12, 1 + i % 12);
    months.push_back(PlaneMonth{m, "in_flight", {PlaneStep::of("failed_retryable"), PlaneStep::of("unavailable", "not yet")}});
  }
  plane_->script(months);
  auto done = start_download("2018-01", "2023-05");
  pass_wait(1);
  finish(done);
  ASSERT_TRUE(**done) << (*done)->error().message();
  const auto asked = manifest_months();
  ASSERT_EQ(asked.size(), 3U);
  // The first manifest takes all 65 months at once; only the repeated request is cut into pieces
  // of at most 64.
  EXPECT_EQ(asked[0].size(), 65U);
  EXPECT_EQ(asked[1].size(), 64U);
  EXPECT_EQ(asked[2].size(), 1U);
  // An unavailable month is an end but not a failure, so the download succeeds with nothing
  // delivered.
  EXPECT_EQ(count("object_unavailable"), 65U);
  EXPECT_EQ(messages().back(), "complete: Data is ready: 0 of 65 month(s) delivered, 65 not published by the vendor.");
}

TEST_F(DownloadTest, MonthsAskedForAgainAreFollowedUnderTheirNewTasks) {
  restart_plane(testing::DataPlaneOptions{.tls = {}, .new_task_ids_on_reask = true});
  service();
  plane_->script({PlaneMonth{"2024-01", "in_flight", {PlaneStep::of("failed_retryable"), PlaneStep::ready()}}});
  auto done = start_download("2024-01", "2024-01");
  loop_.run_until([&] { return plane_->task_of("2024-01").has_value(); });
  // The id is copied before the month is asked for again, because task_of gives a different one
  // afterwards.
  const std::string first = *plane_->task_of("2024-01");
  pass_wait(1);
  finish(done);
  ASSERT_TRUE(**done) << (*done)->error().message();
  EXPECT_NE(*plane_->task_of("2024-01"), first);
  EXPECT_EQ(repository::fixture::read_text(month_path(2024, 1)), object_);
}

TEST_F(DownloadTest, TheDeadlineEndsTheWatchAndTheStoreHangingInIt) {
  DataPlaneSettings patient;
  // Both object timeouts lie far beyond the thirty-minute limit on the watch, so that limit is
  // what ends the stalled transfer.
  patient.object_head_timeout = std::chrono::hours(2);
  patient.object_idle_timeout = std::chrono::hours(2);
  service({}, patient);
  plane_->script({PlaneMonth{"2024-01", "in_flight", {PlaneStep::ready(PlaneStep::Object::stall_after_head)}}});
  auto done = start_download("2024-01", "2024-01");
  // This log line shows that the head of the object has arrived and the store is now waiting for a
  // body that stalls.
  loop_.run_until([&] {
    for (const auto& l : log_->lines()) {
      if (l.message.starts_with("Object storage answered")) return true;
    }
    return false;
  });
  // The thirty-minute sleep must be registered before time moves, otherwise the advance would pass
  // without ending anything.
  loop_.run_until([&] { return timers_->sleeps().size() >= 2 && timers_->sleeps().back() == std::chrono::minutes(30); });
  timers_->advance(std::chrono::minutes(30));
  finish(done);
  ASSERT_FALSE(**done);
  EXPECT_EQ((*done)->error().message(), "Cloud data error: BTCUSDT at 1h: 1 object(s) were still being ingested after 30 minutes");
  EXPECT_TRUE(log_->contains("REPOSITORY", log::Level::warn, "commit failed, retrying with a fresh URL on the next poll"));
  // The interrupted store must not leave its partly written file behind.
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(DownloadTest, ThePollerPublishesAnEndUnlessTheSocketRelayedIt) {
  plane_->peer().websocket("/v1/events", PeerSocketScript{});
  plane_->script({PlaneMonth{"2024-01", "in_flight", {PlaneStep::in_flight(), PlaneStep::of("unavailable", "later")}},
                  PlaneMonth{"2024-02", "in_flight", {PlaneStep::in_flight(), PlaneStep::of("failed", "broken")}}});
  auto done = start_download("2024-01", "2024-02");
  // Pushing before the session is open would lose the frame. The first status poll has also been
  // made, so both months are known to be in flight.
  loop_.run_until([&] { return plane_->peer().open_sessions("/v1/events") == 1 && plane_->status_polls().size() == 1; });
  // The socket relays the end of 2024-01 only.
  const std::string task = *plane_->task_of("2024-01");
  plane_->peer().push("/v1/events", PeerFrame::text(fmt::format(
      R"({{"type":"event","topic":"{}","timestamp":"2024-03-01T00:00:00Z","payload":{{"kind":"object_unavailable","series":"BTCUSDT-1h","month":"2024-01","reason":"later"}}}})",
      task)));
  // No wait is passed by hand: the relayed event wakes the poller, which then learns how both
  // months ended.
  finish(done);
  ASSERT_FALSE(**done);
  // The poller sees the end of 2024-01 as well but must not publish it a second time. The end of
  // 2024-02 never came over the socket, so its event comes from the poller.
  EXPECT_EQ(count("object_unavailable"), 1U);
  EXPECT_EQ(count("object_failed"), 1U);
  EXPECT_EQ((*done)->error().message(), "Cloud data error: BTCUSDT at 1h: 1 of 2 month(s) could not be ingested (2024-02): broken");
}

}  // namespace
}  // namespace qv::engine::data::cloud

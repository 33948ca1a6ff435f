/*
 * Drives the data plane client against a local scripted HTTP server and checks the URLs it builds,
 * the requests it sends, how it reads answers, and when it retries. Each test queues replies on
 * the peer, runs a client call on the loop, then looks at the result, the requests the peer
 * received and the captured log. Time-outs use test timers that are moved by hand, so no test
 * waits for real seconds.
 */
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quarvelline/base/log.h"
#include "quarvelline/engine/data/cloud/client.h"
#include "quarvelline/testing/peer_server.h"
#include "support/cloud_fixture.h"

namespace qv::engine::data::cloud {
namespace {

using testing::PeerReply;
using testing::PeerServer;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Captured from debug level up, because the request and retry lines that tests look for are
    // logged at debug.
    log_ = std::make_shared<log::CapturingSink>();
    log::install(log_, log::Level::debug);
    peer_ = std::move(*PeerServer::start());
    timers_ = std::make_shared<fixture::TestTimers>();
  }
  void TearDown() override {
    // The client goes first and the loop is drained while the peer is still up, so that leftover
    // handlers finish before the server stops.
    client_.reset();
    loop_.drain();
    peer_->stop();
    log::install(std::make_shared<log::CapturingSink>(), log::Level::warn);
  }
  // Makes a new client on each call and drops the fixture's hold on the previous one, so use the
  // returned reference before calling again. An empty base means the peer.
  const DataPlaneClient& client(std::string base = {}) {
    if (base.empty()) base = peer_->http_url("/");
    client_ = *DataPlaneClient::create(base, loop_.executor(), timers_);
    return *client_;
  }
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    // Matches the whole request target and counts since the start of the test, so the numbers add
    // up over several calls.
    for (const auto& r : peer_->requests()) n += r.target == path ? 1U : 0U;
    return n;
  }

  std::shared_ptr<log::CapturingSink> log_;
  std::unique_ptr<PeerServer> peer_;
  std::shared_ptr<fixture::TestTimers> timers_;
  fixture::Loop loop_;
  std::shared_ptr<const DataPlaneClient> client_;
};

TEST_F(ClientTest, BaseUrlsLoseTrailingSlashesAndGiveTheirEventSocket) {
  struct Case {
    std::string_view configured, base, events;
  };
  // Trailing slashes are all removed, down to an empty base for "///". The socket URL swaps https
  // for wss and http for ws; a scheme in capitals, another scheme or none at all is left as it is.
  const Case cases[] = {
      {"https://plane.example/api/", "https://plane.example/api", "wss://plane.example/api/v1/events"},
      {"https://plane.example//", "https://plane.example", "wss://plane.example/v1/events"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000", "ws://127.0.0.1:9000/v1/events"},
      {"HTTPS://plane.example", "HTTPS://plane.example", "HTTPS://plane.example/v1/events"},
      {"ftp://plane.example", "ftp://plane.example", "ftp://plane.example/v1/events"},
      {"plane.example", "plane.example", "plane.example/v1/events"},
      {"///", "", "/v1/events"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    const auto& made = client(std::string(c.configured));
    EXPECT_EQ(made.base_url(), c.base);
    EXPECT_EQ(made.events_url(), c.events);
  }
}

TEST_F(ClientTest, AConnectionFailureIsTriedOnceMoreAndNeverTwice) {
  // The replies are used in order: the first connection is dropped, and the second attempt gets a
  // valid acceptance.
  peer_->reply("POST", "/v1/manifest", std::vector<PeerReply>{PeerReply::dropped(), PeerReply::ok(R"({"objects":[],"total":0,"ready":0,"in_flight":0,"unavailable":0,"failed":0})")});
  auto accepted = loop_.run(client().submit_manifest("tok", {}));
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(requests_to("/v1/manifest"), 2U);
  EXPECT_TRUE(log_->contains("REPOSITORY", log::Level::debug, "POST " + peer_->http_url("/v1/manifest")));
  EXPECT_TRUE(log_->contains("REPOSITORY", log::Level::debug, "retrying once after a connection failure"));

  // Now the retry is dropped as well, and the error goes back to the caller.
  peer_->reply("POST", "/v1/manifest", PeerReply::dropped());
  auto lost = loop_.run(client().submit_manifest("tok", {}));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), DataPlaneError::Kind::unreachable);
  EXPECT_TRUE(lost.error().text().starts_with(peer_->http_url("/v1/manifest") + ": ")) << lost.error().text();
  // Two requests from the first call plus two from this one; a third attempt would give 5.
  EXPECT_EQ(requests_to("/v1/manifest"), 4U);
  EXPECT_TRUE(DataPlaneClient::unavailable_error(lost.error())
                  .message()
                  .starts_with("Cloud data error: The data plane could not be reached: " + peer_->http_url("/v1/manifest")));
  EXPECT_TRUE(DataPlaneClient::unavailable_error(lost.error()).message().ends_with(" (data_plane_unavailable)"));
}

TEST_F(ClientTest, RefusalsCarryTheBodysMessageAndReasonOrTheirFallBacks) {
  struct Case {
    int status;
    std::string body;
    std::string message, reason;
  };
  // The reason is read from details.reason: one at the top level is ignored and gives "unknown",
  // while an empty one that is present stays empty. A missing message, or one that is not a
  // string, is replaced by text built from the status.
  const Case cases[] = {
      {404, "not json", "the data plane answered 404 Not Found", "unknown"},
      {500, R"({"message":5})", "the data plane answered 500 Internal Server Error", "unknown"},
      {503, R"({"message":"busy","reason":"top"})", "busy", "unknown"},
      {400, R"({"message":"bad","details":{"reason":""}})", "bad", ""},
      {403, R"({"message":"no entry","details":{"reason":"forbidden_series"}})", "no entry", "forbidden_series"},
      {520, "", "the data plane answered 520 <unknown status code>", "unknown"},
      {302, "", "the data plane answered 302 Found", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    PeerReply reply = PeerReply::ok(c.body);
    reply.status = c.status;
    // Gives the redirect a real target, so that following it would show up in the count for
    // /elsewhere after the loop.
    if (c.status == 302) reply.headers.emplace_back("Location", peer_->http_url("/elsewhere"));
    peer_->reply("POST", "/v1/tasks/status", reply);
    auto answer = loop_.run(client().task_statuses("tok", {"a"}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), DataPlaneError::Kind::refused);
    EXPECT_EQ(answer.error().message(), c.message);
    EXPECT_EQ(answer.error().reason(), c.reason);
    EXPECT_EQ(answer.error().status(), c.status);
    // An empty reason still gets its brackets, as in "Cloud data error: bad ()".
    EXPECT_EQ(DataPlaneClient::unavailable_error(answer.error()).message(),
              "Cloud data error: " + c.message + " (" + c.reason + ")");
  }
  EXPECT_EQ(requests_to("/elsewhere"), 0U);
  EXPECT_TRUE(log_->contains("REPOSITORY", log::Level::info, "refused: 403 Forbidden (forbidden_series)"));
}

TEST_F(ClientTest, RepliesAreReadStrictlyAsTheirRecords) {
  struct Case {
    std::string path, body;
    bool readable;
  };
  // Leaves out "failed", so that a case can add the member or test its absence.
  const std::string counts = R"("total":0,"ready":0,"in_flight":0,"unavailable":0)";
  // A missing count, a negative or fractional one, or a number sent as a string makes the reply
  // unreadable. Null is accepted for bytes and retryable, unknown members are skipped, and of two
  // members with the same name the last one counts.
  const Case cases[] = {
      {"/v1/manifest", R"({"objects":[],)" + counts + R"(,"failed":0})", true},
      {"/v1/manifest", R"({"objects":[],)" + counts + "}", false},
      {"/v1/manifest", R"({"objects":[],"total":-1,"ready":0,"in_flight":0,"unavailable":0,"failed":0})", false},
      {"/v1/manifest", R"({"objects":[],"total":2.5,"ready":0,"in_flight":0,"unavailable":0,"failed":0})", false},
      {"/v1/manifest", "", false},
      {"/v1/manifest", "not json at all", false},
      {"/v1/tasks/status", R"({"tasks":[{"task_id":"t","state":"ready","bytes":null,"retryable":null,"extra":1}]})", true},
      {"/v1/tasks/status", R"({"tasks":[{"task_id":"t","state":"ready","bytes":"12"}]})", false},
      {"/v1/tasks/status", R"({"tasks":[{"task_id":"t"}]})", false},
      {"/v1/tasks/status", R"({"tasks":[{"task_id":"t","state":"in_flight","state":"ready"}]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    peer_->reply("POST", c.path, PeerReply::ok(c.body));
    std::optional<std::string> fault;
    std::string state;
    if (c.path == "/v1/manifest") {
      auto got = loop_.run(client().submit_manifest("tok", {}));
      if (!got) fault = got.error().message();
    } else {
      auto got = loop_.run(client().task_statuses("tok", {"t"}));
      if (!got) fault = got.error().message();
      else state = got->tasks.at(0).state;
    }
    EXPECT_EQ(!fault.has_value(), c.readable) << fault.value_or("");
    if (fault) {
      const std::string context = c.path == "/v1/manifest" ? "manifest acceptance" : "task statuses";
      // An answer that arrives but cannot be read is worded like an unreachable service, with the
      // kind of record named in the text.
      EXPECT_TRUE(fault->starts_with("The data plane could not be reached: the " + context + " the service sent could not be read: "))
          << *fault;
    }
    // Stays empty for manifests and for unreadable replies. In the case with two states, "ready"
    // proves that the later one won.
    if (!state.empty()) {
      EXPECT_EQ(state, "ready");
    }
  }
}

TEST_F(ClientTest, BodiesAreCompactWithSortedMembersAndCarryTheToken) {
  // The answers do not matter here, just the requests. The 500s also show that a refusal is not
  // retried, since exactly two requests arrive.
  peer_->reply("POST", "/v1/manifest", PeerReply::status_only(500));
  peer_->reply("POST", "/v1/tasks/status", PeerReply::status_only(500));
  (void)loop_.run(client().submit_manifest("tok-1", {ManifestSeries{"t-id", "1h", {"2024-01", "2024-02"}}}));
  (void)loop_.run(client().task_statuses("tok-1", {}));
  const auto requests = peer_->requests();
  ASSERT_EQ(requests.size(), 2U);
  // Members come in alphabetical order, not in the order of the ManifestSeries initializer, which
  // starts with the ticker.
  EXPECT_EQ(requests[0].body, R"({"series":[{"interval":"1h","months":["2024-01","2024-02"],"ticker":"t-id"}]})");
  // An empty list is still sent as an array, not left out.
  EXPECT_EQ(requests[1].body, R"({"ids":[]})");
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.get("Authorization").value_or(""), "Bearer tok-1");
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "application/json");
  }
}

TEST_F(ClientTest, ATokenThatCouldSplitTheRequestOrTravelInClearSendsNothing) {
  peer_->reply("POST", "/v1/tasks/status", PeerReply::ok(R"({"tasks":[]})"));
  // A carriage return or line feed would end the Authorization header early and turn the rest of
  // the token into a line of its own.
  for (const std::string token : {"tok\r\nX-Injected: 1", "tok\n", "tok\r"}) {
    auto answer = loop_.run(client().task_statuses(token, {}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), DataPlaneError::Kind::unreachable);
  }
  // No connection was even opened, so the token is checked before the client connects.
  EXPECT_EQ(peer_->connections(), 0U);
  // Plain http to another machine: refused before anything is sent (the name never resolves).
  auto answer = loop_.run(client("http://data-plane.invalid").task_statuses("tok", {}));
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text().find("credentials are not sent over plain http"), std::string::npos)
      << answer.error().text();
  // Both refusals happen before an exchange, so they do not count as connection failures worth a
  // second attempt.
  EXPECT_FALSE(log_->contains("REPOSITORY", log::Level::debug, "retrying once"));
}

TEST_F(ClientTest, TheExchangeTimeOutRunsOnTheGivenTimersAndCountsAsAConnectionFailure) {
  peer_->reply("POST", "/v1/tasks/status", PeerReply::stalled());
  // Started without waiting for the result, because the stalled call cannot end until the timers
  // below are moved.
  auto answer = loop_.start(client().task_statuses("tok", {"a"}));
  for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
    // Waits until the request has arrived and its timer is set; advancing earlier could miss the
    // timer of this attempt.
    loop_.run_until([&] { return requests_to("/v1/tasks/status") == attempt && timers_->pending() == 1; });
    // 29 s must leave the call open and one more second reaches the limit of 30 s. Each attempt
    // has its own 30 s, so the call fails after 60 s of test time.
    timers_->advance(std::chrono::seconds(29));
    loop_.drain();
    EXPECT_FALSE(answer->has_value());
    timers_->advance(std::chrono::seconds(1));
  }
  loop_.run_until([&] { return answer->has_value(); });
  // The first star opens the optional that the loop fills, the second the result within it.
  ASSERT_FALSE(**answer);
  EXPECT_NE((*answer)->error().text().find("did not complete within 30 s"), std::string::npos) << (*answer)->error().text();
  EXPECT_EQ(requests_to("/v1/tasks/status"), 2U);
}

// The head promises 50 bytes, but 5 arrive before the connection is cut. Once a head has come, the
// exchange counts as answered, so the fault lies in reading the reply and the request is not sent
// again.
TEST_F(ClientTest, AHeadWhoseBodyNeverComesCountsAsAnEmptyAnswerWithoutARetry) {
  peer_->reply("POST", "/v1/manifest",
               PeerReply::cut("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{\"obj"));
  auto answer = loop_.run(client().submit_manifest("tok", {}));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().text().starts_with("the manifest acceptance the service sent could not be read: "))
      << answer.error().text();
  EXPECT_EQ(requests_to("/v1/manifest"), 1U);
}

}  // namespace
}  // namespace qv::engine::data::cloud

// The running program over HTTP/2 with prior knowledge (the suite's Python client on
// 127.0.0.1): the event socket over extended CONNECT and its refusals, and a listener that
// refuses malformed frames, oversized and bombing header blocks, stream floods and a client that
// never reads, while it keeps answering everyone else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/testing/e2e/client.h"
#include "quarvelline/testing/e2e/patience.h"
#include "quarvelline/testing/raw_h2.h"
#include "support/engine_fixture.h"
#include "support/footprint.h"
#include "support/prober.h"

namespace qv::testing::e2e {
namespace {

using qv::testing::RawH2;

constexpr std::uint64_t kProtocolError = 1;
constexpr std::uint64_t kFrameSizeError = 6;
constexpr std::uint64_t kEnhanceYourCalm = 11;

class EngineH2Test : public EngineTest {
 protected:
  json::Value h2(const std::vector<std::string>& arguments) {
    auto answer = h2_client(setup_.port, arguments);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message());
    return answer ? std::move(*answer) : json::Value();
  }

  // The health check over HTTP/1.1 and over HTTP/2.
  void expect_health() {
    EXPECT_EQ(ApiClient(setup_.port, "").get("/v1/health").status, 200);
    const auto answer = h2({"requests", R"([{"method":"GET","path":"/v1/health"}])"});
    const auto& answers = member(answer, "answers");
    ASSERT_TRUE(answers.is_array());
    ASSERT_EQ(answers.as_array().size(), 1u);
    EXPECT_EQ(member(answers.as_array()[0], "status"), json::Value(200));
  }
};

std::optional<std::string> header_of(const json::Value& answer, std::string_view name) {
  const auto& headers = member(answer, "headers");
  if (!headers.is_array()) return std::nullopt;
  for (const auto& pair : headers.as_array()) {
    if (pair.as_array().at(0).as_string() == name) return pair.as_array().at(1).as_string();
  }
  return std::nullopt;
}

TEST_F(EngineH2Test, TheEventSocketOpensOverExtendedConnect) {
  start_engine();
  const auto opened = h2({"events", token(),
                          R"({"commands":[{"action":"ping"},)"
                          R"({"action":"subscribe","topics":["67E55044-10B1-426F-9247-BB680E5FE0C8"]}]})"});
  EXPECT_EQ(member(opened, "connect_protocol"), json::Value(1));
  if (member(opened, "status") != json::Value(200)) {
    for (const auto& line : engine().log()) std::fprintf(stderr, "%s\n", line.raw.c_str());
  }
  ASSERT_EQ(member(opened, "status"), json::Value(200)) << json::dump(opened);
  EXPECT_EQ(header_of(opened, "sec-websocket-protocol"), std::optional<std::string>("quarvelline.v1"));
  const auto& messages = member(opened, "messages");
  ASSERT_TRUE(messages.is_array());
  ASSERT_EQ(messages.as_array().size(), 3u);
  EXPECT_EQ(text_of(messages.as_array()[0], "type"), "welcome");
  EXPECT_EQ(member(messages.as_array()[0], "heartbeat_interval_ms"), json::Value(240000));
  EXPECT_EQ(text_of(messages.as_array()[1], "type"), "pong");
  EXPECT_EQ(text_of(messages.as_array()[2], "type"), "error");
  EXPECT_EQ(text_of(messages.as_array()[2], "code"), "unknown_topic");
  EXPECT_EQ(text_of(messages.as_array()[2], "message"), "No such topic: '67e55044-10b1-426f-9247-bb680e5fe0c8'");
  // The closing handshake is answered, and the stream ends in order.
  EXPECT_EQ(member(opened, "close"), json::Value(1000));
  EXPECT_EQ(member(opened, "ended"), json::Value(true));
  expect_health();
}

TEST_F(EngineH2Test, EventSocketRefusalsOverHttp2) {
  start_engine();
  struct Case {
    std::string name;
    bool with_token;
    std::string request;  // what h2_client.py is asked to open
    int status;
    std::string body;  // empty: not checked
  };
  const Case cases[] = {
      {"no token", false, R"({})", 401, ""},
      // Without an upgrade the token is read from the Authorization field only.
      {"GET instead of CONNECT", true, R"({"method":"GET","protocol":"","bearer":true})", 405,
       "Request method must be `CONNECT`"},
      {"another protocol", true, R"({"protocol":"chat","bearer":true})", 400,
       "`Upgrade` header did not include 'websocket'"},
      {"another path", true, R"({"path":"/v1/info"})", 400, "This address does not open a WebSocket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = h2({"events", c.with_token ? token() : "", c.request});
    EXPECT_EQ(member(answer, "status"), json::Value(c.status));
    if (!c.body.empty()) {
      EXPECT_EQ(text_of(answer, "body"), c.body);
    }
    if (c.status == 401) {
      auto parsed = json::parse_value(text_of(answer, "body"));
      ASSERT_TRUE(parsed);
      EXPECT_EQ(text_of(member(*parsed, "details"), "reason"), "missing_token");
    }
  }
  expect_health();
}

TEST_F(EngineH2Test, AttacksOnTheListenerAreRefusedAndEveryoneElseIsServed) {
  start_engine();
  struct Case {
    std::string attack;
    std::optional<std::uint64_t> goaway;  // the GOAWAY code expected, if one
    std::optional<int> status;            // the one answer expected, if one
  };
  const Case cases[] = {
      {"garbage_after_preface", kProtocolError, std::nullopt},
      {"data_on_stream_zero", kProtocolError, std::nullopt},
      {"frame_over_max_size", kFrameSizeError, std::nullopt},
      {"headers_over_limit", std::nullopt, 431},
      {"hpack_bomb", kEnhanceYourCalm, std::nullopt},
      {"ping_flood", kEnhanceYourCalm, std::nullopt},
      {"settings_flood", kEnhanceYourCalm, std::nullopt},
      {"continuation_flood", kEnhanceYourCalm, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attack);
    const auto outcome = h2({"attack", c.attack});
    if (c.goaway) {
      EXPECT_EQ(member(outcome, "goaway"), json::Value(*c.goaway)) << json::dump(outcome);
    }
    const auto& statuses = member(outcome, "statuses");
    ASSERT_TRUE(statuses.is_array()) << json::dump(outcome);
    if (c.status) {
      ASSERT_EQ(statuses.as_array().size(), 1u) << json::dump(outcome);
      EXPECT_EQ(statuses.as_array()[0], json::Value(*c.status));
    } else {
      EXPECT_TRUE(statuses.as_array().empty()) << json::dump(outcome);
    }
    expect_health();
  }

  // Streams past the announced limit are refused, the ones within it are held.
  const auto flood = h2({"attack", "too_many_streams"});
  EXPECT_GE(member(flood, "refused").as_unsigned(), 200u) << json::dump(flood);
  expect_health();

  // Requests reset as soon as they are sent: past a burst the connection ends (GOAWAY,
  // ENHANCE_YOUR_CALM), and before that no more handlers run at once than streams are allowed.
  const auto resets = h2({"attack", "rapid_reset"});
  EXPECT_EQ(member(resets, "goaway"), json::Value(kEnhanceYourCalm)) << json::dump(resets);
  expect_health();

  // A client that asks and never reads holds only itself up.
  const auto stuck = h2({"attack", "never_reads", token()});
  EXPECT_EQ(member(stuck, "other"), json::Value(200)) << json::dump(stuck);
  expect_health();
}

// Clients that open no window and ask for large answers on many streams (GET /v1/ticker, about
// 470 KB each) hold the engine to a bound on each connection, not to every answer they asked
// for; once the streams are reset, what they held is freed and used again, not added to.
TEST_F(EngineH2Test, AnswersClientsDoNotTakeAreHeldWithinABoundAndFreedOnReset) {
  using namespace std::chrono_literals;
  start_engine();
  const qv::testing::HeaderList known{{"authorization", "Bearer " + token()}};
  // The signing keys fetched and the catalogue answered once before the baseline.
  ASSERT_EQ(client().get("/v1/ticker").status, 200);
  const Footprint before = footprint_of(engine().pid());
  constexpr std::size_t connections = 20;
  constexpr std::uint32_t streams = 100;
  std::vector<RawH2> clients;
  for (std::size_t i = 0; i < connections; ++i) {
    clients.emplace_back(setup_.port, std::vector<std::pair<std::uint16_t, std::uint32_t>>{{h2::initial_window_size, 0}});
    ASSERT_TRUE(clients.back().connected());
  }
  const auto answered = [](const RawH2& c) {
    return static_cast<std::size_t>(std::ranges::count_if(c.answers(), [](const auto& a) { return a.second.status != 0; }));
  };
  // Asks for `streams` answers on every connection, and waits until each has had some.
  const auto ask = [&] {
    std::vector<std::size_t> had;
    for (auto& c : clients) {
      had.push_back(answered(c));
      for (std::uint32_t s = 0; s < streams; ++s) c.request("GET", "/v1/ticker", known);
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      auto& c = clients[i];
      EXPECT_TRUE(c.read_until([&] { return answered(c) > had[i]; }, patience(30s))) << "connection " << i;
      EXPECT_TRUE(c.ping(patience(30s)));
    }
  };
  ask();
  const Footprint held = footprint_of(engine().pid());
  std::size_t heads = 0;
  for (const auto& c : clients) heads += answered(c);
  // Every stream reset, then the same asked again on the same connections.
  for (auto& c : clients) {
    std::string frames;
    for (std::uint32_t id = 1; id < c.next_stream(); id += 2) {
      frames += h2_frame(h2::rst_stream, 0, id, std::string("\0\0\0\x08", 4));
    }
    c.send(frames);
    EXPECT_TRUE(c.ping(patience(30s)));
  }
  ask();
  const Footprint again = footprint_of(engine().pid());
  std::printf("zero windows: answers_made=%zu of %zu rss_before_mib=%zu peak_held_mib=%zu peak_again_mib=%zu\n", heads,
              connections * streams, before.rss_kib / 1024, held.peak_kib / 1024, again.peak_kib / 1024);
  // Each connection: its budget (1 MiB), the answers of its handlers running, its write batch.
  EXPECT_LE(held.peak_kib, before.rss_kib + budget_kib(128)) << "what 20 connections that take no answer hold";
  EXPECT_LE(again.peak_kib, held.peak_kib + budget_kib(32)) << "the reset streams' answers were freed and used again";
  clients.clear();
  expect_health();
}


// A fresh engine that takes an HTTP/2 load at once (h2load: 400 connections of 100 streams
// each) answers /v1/health over HTTP/1.1 within a second throughout, from the first moment on.
// How long its probes wait under this load is measured by qv_bench_listener (bench/README.md).
// A sanitizer's engine serves several times slower, and its allocator's first growth under a
// load stalls every thread of a cold engine at once (its own lock and the kernel's lock on the
// address space, for seconds at a small part of this load): it takes a load divided by the
// square of the time scale, so the probes still tell the listener's fairness rather than the
// sanitizer's cost. Its probes may each take the scale's times longer, so fewer of them fit in
// the load's time.
TEST_F(EngineH2Test, AColdEngineUnderAnHttp2LoadAnswersHealthThroughout) {
  using namespace std::chrono_literals;
  start_engine();
  const int scale = std::max(time_scale().value_or(1), 1);
  const int connections = std::max(400 / (scale * scale), 4);
  Prober prober(setup_.port, patience(1s));
  auto load = std::async(std::launch::async, [port = setup_.port, connections] {
    return run_program({"h2load", fmt::format("-c{}", connections), "-m100", "-D", "12",
                        fmt::format("http://127.0.0.1:{}/v1/health", port)});
  });
  const auto report = load.get();
  prober.stop();
  ASSERT_TRUE(report) << report.error().message();
  const auto requests = report->find("requests:");
  ASSERT_NE(requests, std::string::npos) << *report;
  std::printf("cold h2 load: %s\n", report->substr(requests, report->find('\n', requests) - requests).c_str());
  std::chrono::milliseconds worst{};
  const auto probes = prober.probes();
  for (const auto& p : probes) {
    worst = std::max(worst, p.wait);
    EXPECT_TRUE(p.answered) << "a probe waited " << p.wait.count() << " ms for \"" << p.status << "\"";
  }
  std::string waits;
  for (const auto& p : probes) waits += fmt::format(" {}", p.wait.count());
  std::printf("cold h2 load: probes=%zu worst_probe_ms=%lld waits_ms=%s\n", probes.size(),
              static_cast<long long>(worst.count()), waits.c_str());
  EXPECT_GE(probes.size(), 20u / static_cast<unsigned>(scale)) << "probed throughout the load";
  expect_health();
}

}  // namespace
}  // namespace qv::testing::e2e

// The running program over HTTP/2 with prior knowledge (the suite's Python client on
// 127.0.0.1): the event socket over extended CONNECT and its refusals, and a listener that
// refuses malformed frames, oversized and bombing header blocks, stream floods and a client that
// never reads, while it keeps answering everyone else.
#include <gtest/gtest.h>

#include <cstdio>

#include "quarvelline/base/json/value.h"
#include "quarvelline/testing/e2e/client.h"
#include "support/engine_fixture.h"

namespace qv::testing::e2e {
namespace {

constexpr std::uint64_t kProtocolError = 1;
constexpr std::uint64_t kInternalError = 2;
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

  // Requests reset as soon as they are sent: past a burst nghttp2 ends the connection (GOAWAY,
  // INTERNAL_ERROR), and before that no more handlers run at once than streams are allowed.
  const auto resets = h2({"attack", "rapid_reset"});
  EXPECT_EQ(member(resets, "goaway"), json::Value(kInternalError)) << json::dump(resets);
  expect_health();

  // A client that asks and never reads holds only itself up.
  const auto stuck = h2({"attack", "never_reads", token()});
  EXPECT_EQ(member(stuck, "other"), json::Value(200)) << json::dump(stuck);
  expect_health();
}

}  // namespace
}  // namespace qv::testing::e2e

// The event socket over real sockets: the upgrade checks, subprotocol selection, the session's
// replies, event delivery, lag, and many sessions on one runner.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "quarvelline/base/async/wake_signal.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/net/websocket.h"
#include "quarvelline/engine/api/service/event_protocol.h"
#include "quarvelline/engine/api/service/event_routes.h"
#include "quarvelline/engine/api/routes/route_table.h"
#include "support/api_harness.h"
#include "quarvelline/testing/raw_client.h"

namespace qv::engine::api::service {
namespace {

namespace asio = boost::asio;
using testing::ApiHarness;
using testing::Headers;

// The two look-ups in SetUp give these ids their meaning: the first claims kRunner, the second
// claims kLiveRun and, after a wait, kSlow. Neither claims kBacktestRun or kUnknown, so
// subscribing to those must produce an unknown_topic error.
const Uuid kRunner = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kLiveRun = *Uuid::parse("22222222-2222-4222-8222-222222222222");
const Uuid kBacktestRun = *Uuid::parse("33333333-3333-4333-8333-333333333333");
const Uuid kUnknown = *Uuid::parse("44444444-4444-4444-8444-444444444444");
const Uuid kSlow = *Uuid::parse("55555555-5555-4555-8555-555555555555");

// Runs one client coroutine to its end on the calling thread and returns its result. T cannot be
// deduced, so each caller names it. io.run() returns once the coroutine has finished, so get()
// does not wait, and it rethrows what the coroutine threw. The lambda stays alive in `make` for
// the whole run, which matters because a coroutine lambda reaches its captures through the closure
// object.
template <class T, class Make>
T run_client(Make make) {
  asio::io_context io;
  auto done = asio::co_spawn(io, make(io.get_executor()), asio::use_future);
  io.run();
  return done.get();
}

// Starts a server with the event route for each test and keeps everything the route borrows
// (random source, clock, the gates used by the slow look-up) as members, so that they outlive it.
// Tests act as clients over real sockets and publish straight into bus_.
class EventSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<log::CapturingSink>();
    // API and AUTH are lowered to debug because tests assert on debug lines from the API target;
    // at the general info level those lines would be filtered out.
    log::install(sink_, log::Level::info, {{"API", log::Level::debug}, {"AUTH", log::Level::debug}});
    auto router = std::make_shared<Router>();
    EventSocketSettings settings;
    settings.bus = bus_;
    settings.random = &random_;
    settings.clock = &clock_;
    // Runners, then runs in flight that have live history (the backtest run has none).
    settings.topic_lookups.push_back([](const core::events::Topic& t) -> asio::awaitable<bool> { co_return t.id == kRunner; });
    // Looking up kSlow parks the session: it reports through slow_entered_ that it has arrived,
    // then suspends until slow_gate_ is notified. A promise can be set only once, so a test may
    // cause just one look-up of kSlow; a second would throw.
    settings.topic_lookups.push_back([this](const core::events::Topic& t) -> asio::awaitable<bool> {
      if (t.id == kSlow) {
        slow_entered_.set_value();
        (void)co_await slow_gate_.wait();
        co_return true;
      }
      co_return t.id == kLiveRun;
    });
    auto events = event_socket_handler(std::move(settings));
    ASSERT_TRUE(events);
    ASSERT_TRUE(routes::mount(*router, routes::route_table({.events = std::move(*events)})));
    auto harness = ApiHarness::start(router);
    ASSERT_TRUE(harness) << harness.error().message();
    harness_ = std::move(*harness);
  }
  // Stopping the server here, while the fixture is still whole, means no session can touch the
  // bus, clock or gates during their destruction. If SetUp failed early the pointer is still null
  // and the reset does nothing.
  void TearDown() override { harness_.reset(); }

  net::WebSocketSettings client_settings(std::vector<std::string> protocols, bool require = true) const {
    net::WebSocketSettings s;
    s.subprotocols = std::move(protocols);
    s.require_subprotocol = require;
    return s;
  }
  // The token travels as a second subprotocol entry beside the real protocol name. The server must
  // select quarvelline.v1 and leave the token entry out of its answer.
  net::WebSocketSettings with_token() const {
    return client_settings({"quarvelline.v1", "auth.bearer." + harness_->token()});
  }

  // The default time, 1'700'000'000'250 ms, is what appears in delivered events as 22:13:20.250Z.
  // It is passed in with each event and is not read from clock_, which stands at the whole second.
  void publish(const Uuid& topic, json::Value payload, std::int64_t ms = 1'700'000'000'250) {
    bus_.publish(core::events::Event(core::events::Topic(topic), Instant(std::chrono::milliseconds{ms}), std::move(payload)));
  }

  std::shared_ptr<log::CapturingSink> sink_;
  core::events::EventBus bus_;
  SeededRandom random_{7};
  ManualClock clock_{UtcMillis{std::chrono::seconds{1'700'000'000}}};
  async::WakeSignal slow_gate_;
  // Set from the server's side when the slow look-up begins. A test waits on its future to know
  // that the session is busy before it publishes.
  std::promise<void> slow_entered_;
  // Declared last so that it is also destroyed first, ahead of the members that the running server
  // points to.
  std::unique_ptr<ApiHarness> harness_;
};

// Failures come back as a JSON string describing them, not as an exception, so a caller that
// checks the message type simply sees something that is not an event and stops.
asio::awaitable<json::Value> next_json(const net::WebSocket& ws) {
  auto m = co_await ws.read();
  if (!m) co_return json::Value("read failed: " + m.error().message());
  if (m->kind != net::WebSocketMessage::Kind::text) co_return json::Value("not text");
  auto v = json::parse_value(m->data);
  if (!v) co_return json::Value("not json: " + m->data);
  co_return *v;
}

// Returns the data of whatever message arrives without checking its kind. The "read failed" prefix
// is relied on by the subscribe test's loop to know when to give up.
asio::awaitable<std::string> next_text(const net::WebSocket& ws) {
  auto m = co_await ws.read();
  if (!m) co_return "read failed: " + m.error().message();
  co_return m->data;
}

// A missing or non-string type becomes "?", which matches none of the types the tests look for, so
// malformed messages fall into their error branches.
std::string type_of(const json::Value& v) {
  const json::Value* t = v.find("type");
  return t && t->is_string() ? t->as_string() : "?";
}

// The order of entries matters: the upgrade test changes Connection, Upgrade and
// Sec-WebSocket-Version through the indexes 0, 1 and 2.
const Headers kUpgrade = {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"},
                          {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};

// Each GET case spoils one header of an otherwise good handshake, so the status and body can be
// traced to that one check. The HTTP/1.0 request is sent by hand at the end because its version is
// part of the request line, not a header.
TEST_F(EventSocketTest, UpgradeChecksAnswerInOrderWithPlainText) {
  struct Case {
    std::string name;
    std::string method;
    std::function<void(Headers&)> change;
    int status;
    std::string body;
  };
  // Removes every header with this name, ignoring case, as HTTP header names are case-insensitive.
  auto drop = [](Headers& h, std::string_view name) {
    std::erase_if(h, [&](const auto& f) { return net::iequals(f.first, name); });
  };
  const std::vector<Case> cases = {
      {"HEAD", "HEAD", [](Headers&) {}, 405, ""},  // HEAD of a GET route: body not sent
      {"POST is not routed", "POST", [](Headers&) {}, 405, ""},
      {"no upgrade in Connection", "GET", [](Headers& h) { h[0].second.assign("close"); }, 400,
       "Connection header did not include 'upgrade'"},
      {"Upgrade h2c", "GET", [](Headers& h) { h[1].second.assign("h2c"); }, 400,
       "`Upgrade` header did not include 'websocket'"},
      {"no key", "GET", [&](Headers& h) { drop(h, "Sec-WebSocket-Key"); }, 400, "`Sec-WebSocket-Key` header missing"},
      {"version 8", "GET", [](Headers& h) { h[2].second.assign(std::string_view("8")); }, 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h = kUpgrade;
    // This must come before c.change, because the "no upgrade in Connection" case replaces the
    // same entry with a bare "close". In the other cases the value still contains the upgrade
    // token, so the Connection check passes and the later one is reached.
    h[0].second.assign("Upgrade, close");  // the refusal closes the connection
    c.change(h);
    auto r = harness_->authed(c.method, "/v1/events", h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // HTTP/1.0 cannot be upgraded.
  qv::testing::RawClient raw(harness_->port());
  std::string text = "GET /v1/events HTTP/1.0\r\nAuthorization: Bearer " + harness_->token() + "\r\n";
  // Connection is sent as a plain "Upgrade" here, while the other headers go out unchanged. The
  // blank line that ends the header block is added in the send below.
  for (const auto& [n, v] : kUpgrade) text += n + ": " + (n == "Connection" ? std::string("Upgrade") : v) + "\r\n";
  ASSERT_TRUE(raw.send(text + "\r\n"));
  auto r = testing::reply_of(raw.read_answer());
  EXPECT_EQ(r.status, 426);
  EXPECT_EQ(r.body, "WebSocket request couldn't be upgraded since no upgrade state was present");
}

// All listed cases carry a valid token, so all are upgraded with 101; what varies is whether a
// protocol is named in the answer. Matching is case-sensitive, ignores blanks around an entry,
// does not depend on the order of entries, and treats several header lines as one list.
TEST_F(EventSocketTest, OnlyTheEventSubprotocolIsSelectedAndTheTokenNeverEchoed) {
  const std::string token_entry = "auth.bearer." + harness_->token();
  struct Case {
    std::string name;
    std::vector<std::string> lines;  // Sec-WebSocket-Protocol header lines
    // nullopt means the answer must have no Sec-WebSocket-Protocol header at all; the upgrade
    // itself still succeeds.
    std::optional<std::string> answer;
  };
  const std::vector<Case> cases = {
      {"one line", {"quarvelline.v1, " + token_entry}, "quarvelline.v1"},
      {"two lines", {"quarvelline.v1", token_entry}, "quarvelline.v1"},
      {"token first", {token_entry + ", quarvelline.v1"}, "quarvelline.v1"},
      {"only the token", {token_entry}, std::nullopt},
      {"capitals are not ours", {"QUARVELLINE.V1, " + token_entry}, std::nullopt},
      {"blanks around", {"  quarvelline.v1\t, " + token_entry}, "quarvelline.v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h = kUpgrade;
    for (const auto& line : c.lines) h.emplace_back("Sec-WebSocket-Protocol", line);
    auto r = harness_->upgrade("/v1/events", h);
    EXPECT_EQ(r.status, 101);
    auto answer = r.headers.get("Sec-WebSocket-Protocol");
    EXPECT_EQ(answer.has_value(), c.answer.has_value());
    if (answer && c.answer) {
      EXPECT_EQ(*answer, *c.answer);
    }
    // Looks through every response header, not just the protocol one, so a token copied anywhere
    // into the headers fails the test.
    for (const auto& [name, value] : r.headers.fields()) EXPECT_EQ(value.find("auth.bearer"), std::string::npos) << name;
  }
  // Without a token the access layer answers; an empty first token entry decides.
  Headers h = kUpgrade;
  // A valid token follows the empty one in the same list. The 401 shows that the empty entry is
  // taken as the credential and that the later entry is not tried.
  h.emplace_back("Sec-WebSocket-Protocol", "quarvelline.v1, auth.bearer., " + token_entry);
  EXPECT_EQ(harness_->upgrade("/v1/events", h).status, 401);
  EXPECT_EQ(harness_->upgrade("/v1/events", kUpgrade).status, 401);
  EXPECT_TRUE(sink_->contains("API", log::Level::debug, "Websocket upgrade for alice"));
}

// Two sessions are opened one after the other, and the first message of each is taken as the
// welcome. Nothing is sent beforehand, so the greeting cannot be a reply to a command.
TEST_F(EventSocketTest, EverySessionIsWelcomedFirstWithItsOwnId) {
  auto ids = run_client<std::vector<std::string>>([this](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 2; ++i) {
      auto ws = co_await net::WebSocket::connect(ex, harness_->ws_url("/v1/events"), with_token());
      if (!ws) co_return std::vector<std::string>{"connect failed: " + ws.error().message()};
      EXPECT_EQ(ws->subprotocol(), "quarvelline.v1");
      auto text = co_await next_text(*ws);
      out.push_back(text);
      (void)co_await ws->close();  // the exchange is over: how the close went is not under test
    }
    co_return out;
  });
  ASSERT_EQ(ids.size(), 2u);
  for (const auto& text : ids) {
    // Only the text before and after the id is fixed, since the id differs from session to
    // session. Comparing the raw text also pins the order of the members, which a parsed
    // comparison would not.
    EXPECT_TRUE(text.starts_with(R"({"type":"welcome","connection_id":")")) << text;
    EXPECT_TRUE(text.ends_with(R"(","heartbeat_interval_ms":240000})")) << text;
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_TRUE(sink_->contains("API", log::Level::debug, "Websocket connection "));
}

// Plays a list of commands on one session and compares all replies in order, with "--" after each
// step so that a reply landing in the wrong step shows up as a difference.
TEST_F(EventSocketTest, SubscribeUnsubscribeAndPingAreAnswered) {
  const std::string runner = kRunner.to_string();
  struct Step {
    std::string send;
    std::vector<std::string> want;  // the replies, in order
  };
  const std::string unknown = kUnknown.to_string();
  const std::string plugin = core::events::PLUGIN_CATALOG_TOPIC.to_string();
  // Subscribe answers with the accepted topics first, then one error per unknown topic; ids
  // without hyphens are normalised and repeats are kept. An empty subscribe gets no reply, while
  // an empty unsubscribe is answered with an empty list. Unsubscribe echoes ids without looking
  // them up. The catalogue topic is accepted although neither look-up claims it. Ping ignores its
  // other members, even a badly typed "topics".
  const std::vector<Step> steps = {
      {R"({"action":"subscribe","topics":[")" + runner + R"(",")" + unknown + R"("]})",
       {R"({"type":"subscribed","topics":[")" + runner + R"("]})",
        R"({"type":"error","code":"unknown_topic","message":"No such topic: ')" + unknown + R"('","retryable":false})"}},
      {R"({"action":"subscribe","topics":["11111111111141118111111111111111",")" + runner + R"("]})",
       {R"({"type":"subscribed","topics":[")" + runner + R"(",")" + runner + R"("]})"}},
      {R"({"topics":[],"action":"subscribe"})", {}},
      {R"({"action":"subscribe","topics":[")" + kBacktestRun.to_string() + R"(",")" + kLiveRun.to_string() + R"(",")" +
           plugin + R"("]})",
       {R"({"type":"subscribed","topics":[")" + kLiveRun.to_string() + R"(",")" + plugin + R"("]})",
        R"({"type":"error","code":"unknown_topic","message":"No such topic: ')" + kBacktestRun.to_string() +
            R"('","retryable":false})"}},
      {R"({"action":"unsubscribe","topics":[")" + unknown + R"(",")" + unknown + R"("]})",
       {R"({"type":"unsubscribed","topics":[")" + unknown + R"(",")" + unknown + R"("]})"}},
      {R"({"action":"unsubscribe","topics":[]})", {R"({"type":"unsubscribed","topics":[]})"}},
      {R"({"action":"ping","topics":5,"extra":true})", {R"({"type":"pong"})"}},
  };
  auto got = run_client<std::vector<std::string>>([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto ws = co_await net::WebSocket::connect(ex, harness_->ws_url("/v1/events"), with_token());
    if (!ws) co_return std::vector<std::string>{"connect failed: " + ws.error().message()};
    (void)co_await next_text(*ws);  // welcome
    for (const auto& step : steps) {
      (void)co_await ws->send_text(step.send);
      // A ping after each step: its pong ends the step's replies.
      (void)co_await ws->send_text(R"({"action":"ping"})");
      // The ping step has to stay last. It causes two pongs, its own and the trailing one; the
      // first ends this loop and the second is left unread, so a following step would take it for
      // its own end mark.
      while (true) {
        auto text = co_await next_text(*ws);
        if (text == R"({"type":"pong"})") break;
        out.push_back(text);
        // The failure text is recorded before leaving, so it appears in the final comparison.
        // Without this exit a dead connection would keep the loop going for ever.
        if (text.starts_with("read failed")) co_return out;
      }
      out.push_back("--");
    }
    (void)co_await ws->close();  // the exchange is over: how the close went is not under test
    co_return out;
  });
  std::vector<std::string> want;
  for (const auto& step : steps) {
    // Pongs are left out of the expectation because the reading loop stops at a pong without
    // recording it.
    for (const auto& w : step.want)
      if (w != R"({"type":"pong"})") want.push_back(w);
    want.push_back("--");
  }
  // The ping step's own pong ends its replies, so it leaves none behind.
  EXPECT_EQ(got, want);
}

// A command naming `n` topics, all the same unknown one.
std::string command_with_topics(std::string_view action, std::size_t n) {
  // Doubled braces stand for a literal one in the format string. The closing "]}" is added
  // afterwards without formatting, so it needs no doubling. With n = 0 the result is a valid
  // command with an empty list.
  std::string out = fmt::format(R"({{"action":"{}","topics":[)", action);
  for (std::size_t i = 0; i < n; ++i) out += (i == 0 ? "\"" : ",\"") + kUnknown.to_string() + "\"";
  return out + "]}";
}

// Sends one bad command after another on the same session and expects exactly one invalid_message
// error for each, which also shows that a bad command does not end the session.
TEST_F(EventSocketTest, UnreadableCommandsGetTheReadersAccount) {
  struct Case {
    std::string send;
    std::string message;
  };
  // One topic too many. The members of a tagged command are held until its end, so the fault
  // points at the end of the list.
  const auto too_many = [](std::string_view action) {
    std::string command = command_with_topics(action, kMaxTopicsPerCommand + 1);
    // The size must be taken before the command is moved into the Case. Columns count from 1, so
    // the size is the column of the closing brace: {"action":"subscribe"} has 22 characters and
    // its error names column 22.
    const std::size_t column = command.size();
    return Case{std::move(command), fmt::format("invalid length: more than 1024 elements at line 1 column {}", column)};
  };
  // An empty message means the wording is not compared; the code, the retryable flag and the shape
  // are still checked. In the duplicate case the second "topics" key starts at column 35, but the
  // error names column 46, the closing brace. An unknown action is reported earlier, at column 21,
  // where its value ends.
  const std::vector<Case> cases = {
      {R"({"action":"subscribe"})", "missing field `topics` at line 1 column 22"},
      {R"({"action":"Subscribe","topics":[]})",
       "unknown variant `Subscribe`, expected one of `subscribe`, `unsubscribe`, `ping` at line 1 column 21"},
      {R"({"topics":[]})", "missing field `action` at line 1 column 13"},
      {R"({"action":"ping"} {"action":"ping"})", "trailing characters at line 1 column 19"},
      {R"({"action":"subscribe","topics":[],"topics":[]})", "duplicate field `topics` at line 1 column 46"},
      {R"({"action":"subscribe","topics":"x"})", ""},
      {R"({"action":"subscribe","topics":["nope"]})", ""},
      {"", ""},
      too_many("subscribe"),
      too_many("unsubscribe"),
  };
  auto got = run_client<std::vector<std::string>>([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto ws = co_await net::WebSocket::connect(ex, harness_->ws_url("/v1/events"), with_token());
    if (!ws) co_return std::vector<std::string>{"connect failed"};
    (void)co_await next_text(*ws);
    (void)co_await ws->send_binary("\x01\x02");  // ignored
    for (const auto& c : cases) {
      (void)co_await ws->send_text(c.send);
      // Pairs one reply with one command by position. An answer to the binary message above would
      // shift every later reply by one and make the comparisons fail.
      out.push_back(co_await next_text(*ws));
    }
    (void)co_await ws->close();  // the exchange is over: how the close went is not under test
    co_return out;
  });
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The commands with too many topics run to about 40,000 characters, so only the start is shown
    // in a failure trace.
    SCOPED_TRACE(cases[i].send.substr(0, 80));
    auto v = json::parse_value(got[i]);
    ASSERT_TRUE(v) << got[i];
    EXPECT_EQ(type_of(*v), "error");
    EXPECT_EQ(v->find("code")->as_string(), "invalid_message");
    EXPECT_FALSE(v->find("retryable")->as_bool());
    if (!cases[i].message.empty()) {
      EXPECT_EQ(v->find("message")->as_string(), cases[i].message);
    }
    // Checked on the raw text because looking members up by name, as above, cannot tell whether
    // they were sent in the right order.
    EXPECT_TRUE(got[i].starts_with(R"({"type":"error","code":"invalid_message","message":")")) << got[i];
  }
}

// Covers delivery first and lag second on one session. The events published before the
// subscription and on another topic must leave no trace, so the message right after the
// "subscribed" reply has to be the runner's own event.
TEST_F(EventSocketTest, EventsOfSubscribedTopicsAreForwardedAndLagIsReported) {
  auto got = run_client<std::vector<std::string>>([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto ws = co_await net::WebSocket::connect(ex, harness_->ws_url("/v1/events"), with_token());
    if (!ws) co_return std::vector<std::string>{"connect failed"};
    (void)co_await next_text(*ws);
    publish(kRunner, json::Value("before"));  // published before the subscription: dropped
    (void)co_await ws->send_text(R"({"action":"subscribe","topics":[")" + kRunner.to_string() + R"("]})");
    out.push_back(co_await next_text(*ws));
    publish(kUnknown, json::Value("other topic"));
    // The members are set as status, then run_id, but the expected text has run_id first: objects
    // are written with their keys in sorted order, not in the order of insertion.
    json::Object payload;
    payload.set("status", json::Value("running"));
    payload.set("run_id", json::Value("r"));
    publish(kRunner, json::Value(payload), 1'700'000'000'250);
    out.push_back(co_await next_text(*ws));

    // Hold the session in a topic look-up while 1100 events are published: it falls behind.
    (void)co_await ws->send_text(R"({"action":"subscribe","topics":[")" + kSlow.to_string() + R"("]})");
    // Blocks the client's only thread, which is harmless because the server runs on its own.
    // Publishing any sooner would let the session drain events while the loop runs, and the number
    // dropped would no longer be fixed.
    slow_entered_.get_future().wait();  // the session is inside the look-up now
    for (int i = 0; i < 1100; ++i) publish(kRunner, json::Value(i));
    slow_gate_.notify_one();
    // The "subscribed" reply comes first because the session is still inside that command when it
    // is released; it turns to the bus only afterwards.
    out.push_back(co_await next_text(*ws));  // subscribed
    out.push_back(co_await next_text(*ws));  // lagged
    out.push_back(co_await next_text(*ws));  // delivery resumes with the oldest kept
    (void)co_await ws->close();  // the exchange is over: how the close went is not under test
    co_return out;
  });
  // With 1100 published and 1024 kept, 1100 - 1024 = 76 are lost. Those are payloads 0 to 75, so
  // the report names 76 and the first event delivered after it carries the payload 76.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], R"({"type":"subscribed","topics":[")" + kRunner.to_string() + R"("]})");
  EXPECT_EQ(got[1], R"({"type":"event","topic":")" + kRunner.to_string() +
                        R"(","timestamp":"2023-11-14T22:13:20.250Z","payload":{"run_id":"r","status":"running"}})");
  EXPECT_EQ(got[2], R"({"type":"subscribed","topics":[")" + kSlow.to_string() + R"("]})");
  // 1100 published (plus the event of the other topic before them): the oldest 1024 are kept.
  EXPECT_EQ(got[3], R"({"type":"error","code":"lagged","message":"Dropped 76 event(s) because this connection fell behind","retryable":true})");
  EXPECT_EQ(got[4], R"({"type":"event","topic":")" + kRunner.to_string() +
                        R"(","timestamp":"2023-11-14T22:13:20.250Z","payload":76})");
  EXPECT_TRUE(sink_->contains("API", log::Level::warn, "Websocket connection lagged behind the event bus by 76 events"));
}

// Three attempts differ only in origin and token: a foreign origin with a valid token is refused
// with 403, a listed origin with the same token opens, and a request without a token gets 401. The
// refusals are recognised by the status number in the client's error message.
TEST_F(EventSocketTest, ForeignOriginsAndMissingTokensNeverReachTheSession) {
  const auto plain = client_settings({"quarvelline.v1"});
  auto outcomes = run_client<std::vector<std::string>>([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto foreign = with_token();
    foreign.headers.add("Origin", "http://evil.test");
    auto a = co_await net::WebSocket::connect(ex, harness_->ws_url("/v1/events"), foreign);
    out.push_back(a ? std::string("open") : a.error().message());
    auto listed = with_token();
    listed.headers.add("Origin", "http://localhost:3000");
    auto b = co_await net::WebSocket::connect(ex, harness_->ws_url("/v1/events"), listed);
    out.push_back(b ? std::string("open") : b.error().message());
    if (b) (void)co_await b->close();  // the exchange is over: how the close went is not under test
    auto c = co_await net::WebSocket::connect(ex, harness_->ws_url("/v1/events"), plain);
    out.push_back(c ? std::string("open") : c.error().message());
    co_return out;
  });
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_NE(outcomes[0], "open");
  EXPECT_NE(outcomes[0].find("403"), std::string::npos) << outcomes[0];
  EXPECT_EQ(outcomes[1], "open");
  EXPECT_NE(outcomes[2].find("401"), std::string::npos) << outcomes[2];
}

// One client of the load test: subscribes to the runner, then records `count` events.
asio::awaitable<void> follow_runner(std::string url, net::WebSocketSettings settings, std::size_t count,
                                    std::vector<std::string>* into, std::function<void()> on_subscribed) {
  // The url and settings are taken by value because the coroutine is spawned detached and outlives
  // the statement that created it. `into` is only a pointer, so the caller must keep that vector
  // in place until the coroutine has ended.
  auto ex = co_await asio::this_coro::executor;
  auto ws = co_await net::WebSocket::connect(ex, url, settings);
  if (!ws) {
    // A failed connection is counted as well; otherwise the publishing thread would wait for ever
    // for the last session. The failure still shows, as an empty list of received events.
    on_subscribed();
    co_return;
  }
  (void)co_await next_text(*ws);
  (void)co_await ws->send_text(R"({"action":"subscribe","topics":[")" + kRunner.to_string() + R"("]})");
  (void)co_await next_text(*ws);
  // Called only after the "subscribed" reply has been read, so the publisher cannot start before
  // the server has registered this session's interest.
  on_subscribed();
  // Stops at `count` events or at the first message that is not an event, such as a lag report or
  // a failed read. The list is then too short and the final comparison fails.
  while (into->size() < count) {
    auto v = co_await next_json(*ws);
    if (type_of(v) != "event") break;
    const json::Value* run = v.find("payload")->find("run_id");
    const json::Value* status = v.find("payload")->find("status");
    into->push_back(run->as_string() + ":" + status->as_string());
  }
  (void)co_await ws->close();  // the exchange is over: how the close went is not under test
}

// 50 runs with two states each give 100 events per session, far below the 1024 the bus keeps, so
// no session should lag and each must receive the full sequence in order.
TEST_F(EventSocketTest, HundredSessionsOnOneRunnerReceiveEveryStateChange) {
  constexpr int kSessions = 100;
  constexpr int kRuns = 50;
  std::atomic<int> subscribed{0};
  std::promise<void> all_subscribed;
  auto all_subscribed_future = all_subscribed.get_future();
  // Sized up front and never resized, because each client holds a pointer to its own element while
  // it runs.
  std::vector<std::vector<std::string>> received(kSessions);
  auto on_subscribed = [&] {
    // Exactly one call sees the count reach kSessions, so the promise is set once.
    if (++subscribed == kSessions) all_subscribed.set_value();
  };
  const std::string url = harness_->ws_url("/v1/events");
  const auto settings = with_token();
  // One thread serves all 100 clients. io.run() returns when the last of them has finished, so the
  // join below also means that every list is complete.
  std::thread clients([&] {
    asio::io_context io;
    for (auto& into : received) {
      asio::co_spawn(io, follow_runner(url, settings, 2 * kRuns, &into, on_subscribed), asio::detached);
    }
    io.run();
  });
  // Events published before a session has subscribed are not sent to it, so publishing waits until
  // all of them are in.
  all_subscribed_future.wait();
  std::vector<std::string> want;
  for (int run = 0; run < kRuns; ++run) {
    for (std::string status : {"running", "stopped"}) {
      json::Object payload;
      payload.set("type", json::Value("state_change"));
      payload.set("run_id", json::Value(fmt::format("run-{}", run)));
      payload.set("status", json::Value(status));
      publish(kRunner, json::Value(std::move(payload)));
      want.push_back(fmt::format("run-{}:{}", run, status));
    }
  }
  clients.join();
  // Read without a lock: the thread that filled these lists has been joined.
  for (int s = 0; s < kSessions; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(received[static_cast<std::size_t>(s)], want);
  }
}

// A session whose client stops reading blocks only itself: the other session receives every
// event while the stalled one falls behind the bus, and once its client reads again it is told
// how many it lost and then gets events again.
TEST_F(EventSocketTest, AStalledSessionLagsAndHoldsUpNoOther) {
  // 16 batches of 100 make 1600 events, more than the 1024 the bus keeps, so a session that stops
  // taking them must lose some. A single batch is well below 1024, so the reading session, awaited
  // after each batch, does not lag.
  constexpr int kBatches = 16;
  constexpr int kBatch = 100;
  const std::string pad(32 * 1024, 'x');  // ~50 MB in all: more than the stalled socket buffers
  // Guards ready, fast_got and fast_in_order, which the publishing thread reads while the clients
  // run. slow_seen needs no lock: only the client thread writes it, and it is read after the join.
  std::mutex mutex;
  std::condition_variable changed;
  int ready = 0;
  int fast_got = 0;
  bool fast_in_order = true;
  std::vector<std::string> slow_seen;
  async::WakeSignal slow_gate;
  const std::string url = harness_->ws_url("/v1/events");
  const auto settings = with_token();
  const std::string subscribe = R"({"action":"subscribe","topics":[")" + kRunner.to_string() + R"("]})";
  auto mark_ready = [&] {
    std::lock_guard lock(mutex);
    ++ready;
    changed.notify_all();
  };

  // Both clients share this one thread. The slow one suspends on its gate without blocking the
  // thread, so the fast one keeps reading.
  std::thread clients([&] {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto ws = co_await net::WebSocket::connect(io.get_executor(), url, settings);
      if (!ws) co_return;
      (void)co_await next_text(*ws);
      (void)co_await ws->send_text(subscribe);
      (void)co_await next_text(*ws);
      mark_ready();
      for (int i = 0; i < kBatches * kBatch; ++i) {
        const json::Value m = co_await next_json(*ws);
        const json::Value* payload = m.find("payload");
        // A failed read gives a value without a payload, so n is null and the next check marks the
        // order as broken, which ends the loop.
        const json::Value* n = payload && payload->is_object() ? payload->find("i") : nullptr;
        // Taken after the read and released at the end of each pass, so the lock is never held
        // across a co_await, where it would stall the publisher.
        std::lock_guard lock(mutex);
        if (!n || json::dump(*n) != std::to_string(i)) fast_in_order = false;
        ++fast_got;
        changed.notify_all();
        if (!fast_in_order) break;
      }
      (void)co_await ws->close();  // the exchange is over: how the close went is not under test
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto ws = co_await net::WebSocket::connect(io.get_executor(), url, settings);
      if (!ws) co_return;
      (void)co_await next_text(*ws);
      (void)co_await ws->send_text(subscribe);
      (void)co_await next_text(*ws);
      mark_ready();
      (void)co_await slow_gate.wait();  // reads nothing meanwhile
      // Read on until the lag report, then one event more.
      bool lagged = false;
      // At most 1600 events can arrive, plus lag reports, so this bound is never the normal way
      // out. It only keeps the loop finite.
      for (int i = 0; i < 2 * kBatches * kBatch; ++i) {
        const json::Value m = co_await next_json(*ws);
        const std::string type = type_of(m);
        if (type == "error") {
          slow_seen.push_back(json::dump(m));
          lagged = true;
        } else if (type == "event") {
          // Events that come before the report were sent before the stall took effect and were
          // waiting in the socket buffers. How many there are depends on the system, so they are
          // skipped uncounted.
          if (!lagged) continue;
          slow_seen.push_back("event after the lag");
          break;
        } else {
          slow_seen.push_back(json::dump(m));
          break;
        }
      }
      (void)co_await ws->close();  // the exchange is over: how the close went is not under test
    }, asio::detached);
    io.run();
  });

  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return ready == 2; }));
  }
  bool fast_kept_up = true;
  // Each batch is published only after the reading session has taken the one before. If the
  // stalled session held the other up, this wait would time out and fast_kept_up would turn false.
  for (int b = 0; b < kBatches && fast_kept_up; ++b) {
    for (int i = 0; i < kBatch; ++i) {
      json::Object payload;
      payload.set("i", json::Value(static_cast<std::int64_t>(b * kBatch + i)));
      payload.set("pad", json::Value(pad));
      publish(kRunner, json::Value(std::move(payload)));
    }
    std::unique_lock lock(mutex);
    // A break in the order also ends the wait, because the fast client has then stopped counting
    // and the full 30 seconds would pass for nothing.
    fast_kept_up = changed.wait_for(lock, std::chrono::seconds(30), [&] { return fast_got >= (b + 1) * kBatch || !fast_in_order; });
  }
  // Released even if the fast session fell behind; the slow client would otherwise stay suspended
  // and the join would never return.
  slow_gate.notify_one();
  clients.join();

  EXPECT_TRUE(fast_kept_up) << "the reading session was held up at " << fast_got;
  EXPECT_TRUE(fast_in_order);
  EXPECT_EQ(fast_got, kBatches * kBatch);
  // Exactly two entries are expected: one lag report, then one event. A second report before any
  // event, or a failed read, would change the count.
  ASSERT_EQ(slow_seen.size(), 2u) << ::testing::PrintToString(slow_seen);
  // The number lost is left open because it depends on how much the socket buffers took in. The
  // members are in sorted order here, with "type" last, because this text was parsed and written
  // out again; on the wire "type" comes first.
  EXPECT_TRUE(slow_seen[0].starts_with(R"({"code":"lagged","message":"Dropped )")) << slow_seen[0];
  EXPECT_TRUE(slow_seen[0].ends_with(R"( event(s) because this connection fell behind","retryable":true,"type":"error"})"))
      << slow_seen[0];
  EXPECT_EQ(slow_seen[1], "event after the lag");
  EXPECT_TRUE(sink_->contains("API", log::Level::warn, "Websocket connection lagged behind the event bus by "));
}

}  // namespace
}  // namespace qv::engine::api::service

namespace qv::engine::api::service {
namespace {

// Sets up its own server instead of using the fixture because it needs a small message limit. It
// contrasts two refusals: a command nested too deeply gets an error and the session goes on, while
// a message over the limit ends the session.
TEST(EventSocketAttackTest, DeepCommandsAreRefusedInBandAndOversizedMessagesEndTheSession) {
  auto sink = std::make_shared<log::CapturingSink>();
  log::install(sink, log::Level::info, {{"API", log::Level::debug}});
  core::events::EventBus bus;
  SeededRandom random(3);
  auto router = std::make_shared<Router>();
  EventSocketSettings settings;
  settings.bus = bus;
  settings.random = &random;
  const ManualClock clock{UtcMillis{std::chrono::seconds{1'700'000'000}}};
  settings.clock = &clock;
  // Lies between the two test messages: the nested command is 432 characters, so only its depth
  // can be at fault, while the oversized ping is 5026 and goes over.
  settings.limits.max_message_bytes = 4096;
  auto events = event_socket_handler(std::move(settings));
  ASSERT_TRUE(events);
  ASSERT_TRUE(routes::mount(*router, routes::route_table({.events = std::move(*events)})));
  auto started = ApiHarness::start(router);
  ASSERT_TRUE(started) << started.error().message();
  auto harness = std::move(*started);
  net::WebSocketSettings client;
  client.subprotocols = {"quarvelline.v1", "auth.bearer." + harness->token()};
  const std::string deep = R"({"action":"subscribe","topics":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // A well-formed ping apart from its length. Were the limit not applied, a pong would come back
  // and be recorded as "message", which the last check rejects.
  const std::string oversized = R"({"action":"ping","pad":")" + std::string(5000, 'x') + R"("})";
  const std::string url = harness->ws_url("/v1/events");
  auto got = run_client<std::vector<std::string>>([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto ws = co_await net::WebSocket::connect(ex, url, client);
    if (!ws) co_return std::vector<std::string>{"connect failed"};
    (void)co_await next_text(*ws);
    (void)co_await ws->send_text(deep);
    out.push_back(co_await next_text(*ws));
    (void)co_await ws->send_text(R"({"action":"ping"})");
    // The pong shows that the session survived the refused command and still answers.
    out.push_back(co_await next_text(*ws));
    (void)co_await ws->send_text(oversized);
    auto end = co_await ws->read();
    // Either a close message or a failed read is accepted as the end, since which of them the
    // client sees is not fixed.
    out.push_back(end ? std::string(end->kind == net::WebSocketMessage::Kind::close ? "close" : "message") : "failed");
    co_return out;
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].starts_with(R"({"type":"error","code":"invalid_message","message":"recursion limit exceeded at line 1 column )"))
      << got[0];
  EXPECT_EQ(got[1], R"({"type":"pong"})");
  EXPECT_NE(got[2], "message");
  // The client may read the close before the server's session has taken up its failed read: the
  // line is waited for (on the server's own thread) before the server stops.
  const auto logged = [&] { return sink->contains("API", log::Level::debug, "Websocket receive failed, closing connection: "); };
  // Polls for at most 30 seconds, so a log line that never comes fails the final expectation
  // instead of hanging the test.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !logged() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  harness.reset();
  EXPECT_TRUE(logged());
}

}  // namespace
}  // namespace qv::engine::api::service

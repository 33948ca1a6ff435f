#include "quarvelline/engine/quant/remote/remote_client.h"

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <mutex>
#include <condition_variable>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/log.h"
#include "quarvelline/testing/strategy_server.h"
#include "quarvelline/testing/watched_timers.h"

namespace qv::engine::quant::remote {
namespace {

using namespace std::chrono_literals;
using testing::StrategyReply;
using testing::StrategyServer;
using testing::WatchedTimers;

// A runtime for the sessions' duties between calls, with one waiting thread to run them.
std::unique_ptr<async::Runtime> make_runtime(std::size_t workers) {
  auto made = async::Runtime::create({.workers = workers, .blocking_threads = 1, .waiting_threads = 1});
  EXPECT_TRUE(made) << made.error().message();
  return made ? std::move(*made) : nullptr;
}

// The threads of this process.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::shared_ptr<async::Timers> real_timers() {
  return std::shared_ptr<async::Timers>(&async::SystemTimers::instance(), [](async::Timers*) {});
}

class RemoteClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = StrategyServer::start();
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    log::install(capture_, log::Level::trace);
  }
  void TearDown() override {
    // Every session of the test has ended once its handles are gone.
    EXPECT_EQ(sessions_->join_all(30s), 0u);
  }

  RemoteClient open(RemoteTransport transport, RemoteEncoding encoding = RemoteEncoding::Json,
                    std::string id = "3f2a9c1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f") {
    SessionOptions options;
    options.session_id = std::move(id);
    options.url = transport == RemoteTransport::Http ? server_->http_url() : server_->ws_url();
    options.transport = transport;
    options.encoding = encoding;
    options.connect_timeout = connect_timeout_;
    return RemoteClient::open(std::move(options), SessionSeams{timers_, sessions_, nullptr});
  }

  std::string call_text(const RemoteClient& client, std::string_view method, std::chrono::milliseconds timeout = 20s) {
    auto r = client.call(method, json::Value(), timeout);
    return r ? json::dump(*r) : r.error().message();
  }

  std::unique_ptr<StrategyServer> server_;
  std::shared_ptr<async::Timers> timers_ = real_timers();
  std::unique_ptr<async::Runtime> runtime_ = make_runtime(2);
  std::shared_ptr<RemoteSessions> sessions_ = std::make_shared<RemoteSessions>(*runtime_);
  std::shared_ptr<log::CapturingSink> capture_ = std::make_shared<log::CapturingSink>();
  std::chrono::milliseconds connect_timeout_{5000};
};

TEST_F(RemoteClientTest, RepliesAreReadTheSameOverEveryTransportAndEncoding) {
  struct Case {
    RemoteTransport transport;
    RemoteEncoding encoding;
  };
  const Case cases[] = {{RemoteTransport::Http, RemoteEncoding::Json},
                        {RemoteTransport::Http, RemoteEncoding::MessagePack},
                        {RemoteTransport::WebSocket, RemoteEncoding::Json},
                        {RemoteTransport::WebSocket, RemoteEncoding::MessagePack}};
  server_->on("parameters", StrategyReply::ok(R"({"parameters":{"fast":3},"n":1.5,"log":[{"level":"warn","message":"hi"}]})"));
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.transport) * 2 + static_cast<int>(c.encoding));
    const RemoteClient client = open(c.transport, c.encoding);
    EXPECT_EQ(call_text(client, "parameters"), R"({"n":1.5,"parameters":{"fast":3}})");
    EXPECT_EQ(call_text(client, "parameters"), R"({"n":1.5,"parameters":{"fast":3}})");
    client.notify("terminate", json::Value());
  }
  ASSERT_TRUE(server_->wait_until([&] { return server_->received("terminate").size() == 4; }));
  const auto calls = server_->received("parameters");
  ASSERT_EQ(calls.size(), 8u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].id, i % 2 == 0 ? "1" : "2");  // every session counts from 1
    EXPECT_EQ(calls[i].params, R"({"session":"3f2a9c1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f"})");
    EXPECT_EQ(calls[i].msgpack, i / 2 % 2 == 1);
    EXPECT_EQ(calls[i].websocket, i >= 4);
  }
  EXPECT_TRUE(capture_->contains("ALGORITHM", log::Level::warn, "3f2a9c1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f: [program] hi"));
}

TEST_F(RemoteClientTest, HttpAnswersAreTheirCallsRepliesWhateverTheyCarry) {
  struct Case {
    StrategyReply reply;
    std::string want;
  };
  const Case cases[] = {
      {StrategyReply::http_status(204), "transport: the server answered 204 No Content"},
      {StrategyReply::http_status(201, R"({"id":1,"result":1})"), "transport: the server answered 201 Created"},
      {StrategyReply::http_status(299), "transport: the server answered 299 <unknown status code>"},
      {StrategyReply::http_status(200), "{}"},
      {StrategyReply::bytes(R"({"id":"7","method":"log","result":5})"), "5"},
      {StrategyReply::bytes(R"({"result":1} {"result":2})"), "protocol: trailing characters at line 1 column 14"},
      {StrategyReply::bytes(R"({"id":1,"result":1,"error":{"code":7,"message":"no"}})"), "7: no"},
      {StrategyReply::failure(-32000, "refused"), "-32000: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    server_->on("validate", c.reply);
    const RemoteClient client = open(RemoteTransport::Http);
    EXPECT_EQ(call_text(client, "validate"), c.want);
  }
}

TEST_F(RemoteClientTest, AnUnknownSessionIsDeadAndSendsNothingMore) {
  for (RemoteTransport transport : {RemoteTransport::Http, RemoteTransport::WebSocket}) {
    SCOPED_TRACE(static_cast<int>(transport));
    server_->on("step", StrategyReply::failure(-32001, "who?"));
    {
      const RemoteClient client = open(transport);
      EXPECT_EQ(call_text(client, "step"), "the session is dead: the server does not know this session (at step)");
      EXPECT_EQ(call_text(client, "setup"), "the session is dead: the server does not know this session (at step)");
      client.notify("terminate", json::Value());
    }
    EXPECT_EQ(sessions_->join_all(30s), 0u);
  }
  EXPECT_EQ(server_->received("setup").size(), 0u);
  EXPECT_EQ(server_->received("terminate").size(), 0u);
}

TEST_F(RemoteClientTest, WebSocketRepliesMustCarryTheCallsId) {
  struct Case {
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {"8", "protocol: a reply to 8 while waiting for #1"},
      {"7.0", "protocol: a reply to 7.0 while waiting for #1"},
      {R"("1")", R"(protocol: a reply to "1" while waiting for #1)"},
      {"-1", "protocol: a reply to -1 while waiting for #1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    StrategyReply foreign = StrategyReply::ok("1");
    foreign.id = c.id;
    server_->on("validate", foreign);
    const RemoteClient client = open(RemoteTransport::WebSocket);
    EXPECT_EQ(call_text(client, "validate"), c.want);
  }
  // Notifications before the reply are handled and the call goes on waiting; an error reply
  // whose id is null counts as neither reply nor notification.
  StrategyReply chatty = StrategyReply::ok(R"({"done":true})");
  chatty.before = {R"({"jsonrpc":"2.0","method":"log","params":{"level":"info","target":"model","message":"m1"}})",
                   R"({"jsonrpc":"2.0","method":"progress","params":{}})",
                   R"({"jsonrpc":"2.0","method":"log","params":{"level":"info"}})",
                   R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"};
  server_->on("validate", chatty);
  const RemoteClient client = open(RemoteTransport::WebSocket);
  EXPECT_EQ(call_text(client, "validate"), R"({"done":true})");
  const std::string s = client.session_id();
  EXPECT_TRUE(capture_->contains("ALGORITHM", log::Level::info, s + ": [model] m1"));
  EXPECT_TRUE(capture_->contains("ALGORITHM", log::Level::debug, s + ": ignored a progress notification"));
  EXPECT_TRUE(capture_->contains("ALGORITHM", log::Level::debug, s + ": a log notification was not readable: missing field `message`"));
}

TEST_F(RemoteClientTest, TheProgramMustSelectTheSubprotocol) {
  struct Case {
    std::optional<std::string> selected;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, R"(transport: the server did not select the quarvelline.algorithm subprotocol (it offered ""))"},
      {"other", R"(transport: the server did not select the quarvelline.algorithm subprotocol (it offered "other"))"},
      {"quarvelline.algorithm, other",
       R"(transport: the server did not select the quarvelline.algorithm subprotocol (it offered "quarvelline.algorithm, other"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    server_->subprotocols({c.selected, std::string(kSubprotocol)});
    const RemoteClient client = open(RemoteTransport::WebSocket);
    EXPECT_EQ(call_text(client, "validate"), c.want);
    // Never lost, so not given up: the next call connects again at once and works.
    EXPECT_EQ(call_text(client, "validate"), "{}");
  }
}

TEST_F(RemoteClientTest, ALostConnectionIsReopenedOnceAfterAPause) {
  auto manual = std::make_shared<WatchedTimers>();
  timers_ = manual;
  server_->on("validate", {StrategyReply::cut(), StrategyReply::ok("1")});
  const RemoteClient client = open(RemoteTransport::WebSocket);
  // The first call's answer is a close in the middle of the call.
  EXPECT_EQ(call_text(client, "validate"), "transport: the server closed the connection");
  auto second = std::async(std::launch::async, [&] { return call_text(client, "validate"); });
  // The reopen waits on its 1 s pause and connects only after it.
  ASSERT_TRUE(manual->await_sleep(1s));
  EXPECT_EQ(server_->connections(), 1u);
  manual->advance(1s);
  EXPECT_EQ(second.get(), "1");
  EXPECT_EQ(server_->connections(), 2u);
}

// Manual time that never moves, in which sleeps of `cut` end at once: the first as the sleep of a
// cancelled task ends, the others as if their time had passed.
class CancelFirstSleepOf final : public async::Timers {
 public:
  explicit CancelFirstSleepOf(Duration cut) : cut_(cut) {}
  TimePoint now() const override { return inner_.now(); }
  boost::asio::awaitable<async::WaitStatus> sleep_until(TimePoint deadline) override {
    if (deadline - inner_.now() != cut_) co_return co_await inner_.sleep_until(deadline);
    if (!cancelled_.exchange(true)) co_return std::unexpected(async::WaitError::cancelled());
    co_return async::WaitStatus{};
  }

 private:
  async::ManualTimers inner_;
  const Duration cut_;
  std::atomic<bool> cancelled_{false};
};

TEST_F(RemoteClientTest, ACallWhosePauseBeforeTheReopenEndsEarlyDoesNotReopen) {
  timers_ = std::make_shared<CancelFirstSleepOf>(1s);
  server_->on("validate", {StrategyReply::cut(), StrategyReply::ok("1")});
  const RemoteClient client = open(RemoteTransport::WebSocket);
  EXPECT_EQ(call_text(client, "validate"), "transport: the server closed the connection");
  // The pause of the next call is cut short: that call fails without connecting again.
  EXPECT_EQ(call_text(client, "validate"), "transport: the connection was not reopened: wait cancelled");
  EXPECT_EQ(server_->connections(), 1u);
  // Not reopened, so the reopen is still to be tried: the call after it pauses and reconnects.
  EXPECT_EQ(call_text(client, "validate"), "1");
  EXPECT_EQ(server_->connections(), 2u);
  EXPECT_EQ(server_->received("validate").size(), 2u);
}

TEST_F(RemoteClientTest, TwoLossesInARowKillTheSession) {
  server_->on("step", StrategyReply::no_answer());
  const RemoteClient client = open(RemoteTransport::WebSocket);
  EXPECT_EQ(call_text(client, "step", 200ms), "no reply within 200ms");
  EXPECT_EQ(call_text(client, "step", 200ms), "no reply within 200ms");
  const std::string dead = "the session is dead: the connection could not be reopened: the reopened connection was lost too";
  EXPECT_EQ(call_text(client, "step", 200ms), dead);
  EXPECT_EQ(call_text(client, "step", 200ms), dead);
  client.notify("terminate", json::Value());
  EXPECT_EQ(server_->received("step").size(), 2u);
  EXPECT_EQ(server_->received("terminate").size(), 0u);
}

TEST_F(RemoteClientTest, AProgramThatStopsReadingCannotHoldACall) {
  server_->stop_reading();
  const RemoteClient client = open(RemoteTransport::WebSocket);
  // Far more than the connection's buffers take: the send itself cannot finish.
  json::Object params;
  params.set("blob", json::Value(std::string(64 * 1024 * 1024, 'x')));
  auto r = client.call("validate", json::Value(std::move(params)), 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no reply within 300ms");
  EXPECT_TRUE(capture_->contains("ALGORITHM", log::Level::debug, "the connection was dropped: a call timed out"));
}

TEST_F(RemoteClientTest, AnIdleWebSocketIsPingedEveryTwentySeconds) {
  auto manual = std::make_shared<WatchedTimers>();
  timers_ = manual;
  const RemoteClient client = open(RemoteTransport::WebSocket);
  const RemoteClient http = open(RemoteTransport::Http, RemoteEncoding::Json, "0d1e2f30-0000-4000-8000-000000000000");
  EXPECT_EQ(call_text(client, "validate", 7s), "{}");
  EXPECT_EQ(call_text(http, "validate", 7s), "{}");
  // (The calls' limits differ from 20 s, so only the idle waits last 20 s.)
  for (std::size_t pings = 1; pings <= 3; ++pings) {
    // Each session waits for its next command with one sleep of 20 s.
    ASSERT_TRUE(manual->await_sleep(20s, 2));
    manual->advance(19s);
    EXPECT_EQ(server_->pings(), pings - 1);
    manual->advance(1s);
    ASSERT_TRUE(server_->wait_until([&] { return server_->pings() == pings; }, 30s));
  }
  // Both sessions go on after their idle turns; the HTTP one had nothing to ping.
  EXPECT_EQ(call_text(client, "validate", 7s), "{}");
  EXPECT_EQ(call_text(http, "validate", 7s), "{}");
  EXPECT_EQ(server_->pings(), 3u);
  // Every ping was answered in time: the connection the first call opened was kept.
  EXPECT_FALSE(capture_->contains("ALGORITHM", log::Level::debug, "the connection was dropped"));
}

TEST_F(RemoteClientTest, AKeepAlivePingLeftUnansweredDropsTheConnection) {
  auto manual = std::make_shared<WatchedTimers>();
  timers_ = manual;
  // The program answers the first call and then reads nothing more on that connection, so the
  // pong of a ping never comes; a new connection is served as usual.
  StrategyReply last = StrategyReply::ok(R"({"n":1})");
  last.then_stop_reading = true;
  server_->on("validate", {last, StrategyReply::ok(R"({"n":2})")});
  const RemoteClient client = open(RemoteTransport::WebSocket);
  EXPECT_EQ(call_text(client, "validate", 7s), R"({"n":1})");
  ASSERT_TRUE(manual->await_sleep(20s));
  manual->advance(20s);
  // The ping goes out and its pong is awaited for the connect time-out, and the limit holds
  // exactly: a call made just before it waits behind the keep-alive until the connection is
  // dropped.
  ASSERT_TRUE(manual->await_sleep(5s));
  manual->advance(5s - 1ms);
  auto next = std::async(std::launch::async, [&] { return call_text(client, "validate", 7s); });
  // The call reopens the connection after the pause that follows a loss, and only then.
  manual->advance(1ms);
  ASSERT_TRUE(manual->await_sleep(1s));
  EXPECT_TRUE(capture_->contains("ALGORITHM", log::Level::debug,
                                 "the connection was dropped: the keep-alive ping was not answered in time"));
  EXPECT_EQ(server_->connections(), 1u);
  manual->advance(1s);
  EXPECT_EQ(next.get(), R"({"n":2})");
  EXPECT_EQ(server_->connections(), 2u);
  EXPECT_EQ(server_->received("validate").size(), 2u);
}

TEST_F(RemoteClientTest, ASessionPastTheLimitFailsEveryCall) {
  server_->handle("validate", [&](const testing::ReceivedCall&) { return StrategyReply::ok("1"); });
  {
    const RemoteClient client = open(RemoteTransport::Http);
    EXPECT_EQ(call_text(client, "validate"), "1");
    EXPECT_EQ(sessions_->running(), 1u);
  }
  EXPECT_EQ(sessions_->join_all(30s), 0u);
  sessions_ = std::make_shared<RemoteSessions>(*runtime_, 0);  // no session may open
  const RemoteClient client = open(RemoteTransport::Http);
  EXPECT_EQ(call_text(client, "validate"), "the session is dead: the session thread is gone");
  client.notify("terminate", json::Value());
  EXPECT_EQ(sessions_->running(), 0u);
  EXPECT_TRUE(capture_->contains("ALGORITHM", log::Level::error,
                                 "3f2a9c1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f: could not start the session thread: "
                                 "0 remote sessions are open, the most the engine runs at once"));
  EXPECT_EQ(server_->received("validate").size(), 1u);
  EXPECT_EQ(server_->received("terminate").size(), 0u);
}

// Many sessions at once start no thread of their own: their calls run on the callers' threads,
// and the keep-alives that fall due between calls on the runtime's one waiting thread.
TEST_F(RemoteClientTest, ManySessionsAddNoThreadsAndAreKeptAliveBetweenCalls) {
  auto manual = std::make_shared<WatchedTimers>();
  timers_ = manual;
  constexpr std::size_t kSessions = 64;
  const std::size_t before = thread_count();
  std::vector<RemoteClient> clients;
  for (std::size_t i = 0; i < kSessions; ++i) {
    clients.push_back(open(RemoteTransport::WebSocket, RemoteEncoding::Json,
                           fmt::format("3f2a9c1e-7b4d-4c2a-9e1f-{:012}", i)));
  }
  for (const RemoteClient& client : clients) EXPECT_EQ(call_text(client, "validate", 7s), "{}");
  EXPECT_EQ(sessions_->running(), kSessions);
  EXPECT_EQ(thread_count(), before);
  // Every session's idle timer sleeps on the runtime; the pings go out with no caller.
  ASSERT_TRUE(manual->await_sleep(20s, kSessions));
  manual->advance(20s);
  ASSERT_TRUE(server_->wait_until([&] { return server_->pings() == kSessions; }, 30s));
  EXPECT_LE(thread_count(), before + 1);
  for (const RemoteClient& client : clients) EXPECT_EQ(call_text(client, "validate", 7s), "{}");
  EXPECT_EQ(server_->connections(), kSessions);
  EXPECT_LE(thread_count(), before + 1);
  EXPECT_FALSE(capture_->contains("ALGORITHM", log::Level::debug, "the connection was dropped"));
}

// A session whose address names its host looks the name up without a thread of its own, over
// either transport; a name that does not resolve fails the call with the resolver's text.
TEST_F(RemoteClientTest, SessionsThatNameTheirHostAddNoThreads) {
  server_->handle("validate", [&](const testing::ReceivedCall&) { return StrategyReply::ok("{}"); });
  const auto by_name = [](std::string url) {
    const std::string literal = "127.0.0.1";
    const auto at = url.find(literal);
    EXPECT_NE(at, std::string::npos) << url;
    if (at != std::string::npos) url.replace(at, literal.size(), "localhost");
    return url;
  };
  const auto open_at = [&](std::string url, RemoteTransport transport, std::size_t i) {
    SessionOptions options;
    options.session_id = fmt::format("3f2a9c1e-7b4d-4c2a-9e1f-{:012}", i);
    options.url = std::move(url);
    options.transport = transport;
    options.connect_timeout = connect_timeout_;
    return RemoteClient::open(std::move(options), SessionSeams{timers_, sessions_, nullptr});
  };
  constexpr std::size_t kSessions = 8;
  std::vector<RemoteClient> clients;
  // The first session may start what the whole process shares; the others add nothing.
  clients.push_back(open_at(by_name(server_->ws_url()), RemoteTransport::WebSocket, 0));
  EXPECT_EQ(call_text(clients.back(), "validate"), "{}");
  const std::size_t before = thread_count();
  for (std::size_t i = 1; i < kSessions; ++i) {
    const RemoteTransport transport = i % 2 == 0 ? RemoteTransport::WebSocket : RemoteTransport::Http;
    clients.push_back(open_at(by_name(transport == RemoteTransport::Http ? server_->http_url() : server_->ws_url()),
                              transport, i));
    EXPECT_EQ(call_text(clients.back(), "validate"), "{}");
  }
  EXPECT_EQ(sessions_->running(), kSessions);
  EXPECT_LE(thread_count(), before + 1);

  for (RemoteTransport transport : {RemoteTransport::WebSocket, RemoteTransport::Http}) {
    SCOPED_TRACE(static_cast<int>(transport));
    const std::string url = transport == RemoteTransport::Http ? "http://no-such-host.invalid:9/run"
                                                               : "ws://no-such-host.invalid:9/run";
    const RemoteClient client = open_at(url, transport, 100 + static_cast<std::size_t>(transport));
    const std::string failed = call_text(client, "validate");
    EXPECT_NE(failed.find("no-such-host.invalid cannot be resolved: "), std::string::npos) << failed;
  }
}

// A program that stops answering between two calls cannot hold the next one: it ends by its own
// time limit with the protocol's text, over either transport.
TEST_F(RemoteClientTest, AProgramThatStopsAnsweringBetweenCallsFailsTheNextOne) {
  for (RemoteTransport transport : {RemoteTransport::Http, RemoteTransport::WebSocket}) {
    SCOPED_TRACE(static_cast<int>(transport));
    auto started = StrategyServer::start();
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    StrategyReply last = StrategyReply::ok(R"({"n":1})");
    last.then_stop_reading = true;
    server_->on("validate", {last, StrategyReply::no_answer()});
    const RemoteClient client = open(transport);
    EXPECT_EQ(call_text(client, "validate", 7s), R"({"n":1})");
    EXPECT_EQ(call_text(client, "validate", 300ms), "no reply within 300ms");
  }
}

// A task of the runtime that calls synchronously (a handler validating a runner) runs the call
// itself on its worker: with every worker calling, even on a runtime of one, the calls are
// answered and their time limits hold.
TEST_F(RemoteClientTest, CallsFromEveryWorkerOfTheRuntimeAreAnswered) {
  server_->handle("validate", [](const testing::ReceivedCall& call) { return StrategyReply::ok(call.params); });
  server_->on("step", StrategyReply::no_answer());
  for (std::size_t workers : {1u, 2u}) {
    SCOPED_TRACE(workers);
    ASSERT_EQ(sessions_->join_all(30s), 0u);
    sessions_.reset();
    runtime_ = make_runtime(workers);
    sessions_ = std::make_shared<RemoteSessions>(*runtime_);
    for (RemoteTransport transport : {RemoteTransport::Http, RemoteTransport::WebSocket}) {
      SCOPED_TRACE(static_cast<int>(transport));
      // Twice as many callers as workers, each blocking the worker it runs on; each opens its
      // session there and drops the handle there too.
      std::vector<std::future<std::string>> answers;
      for (std::size_t i = 0; i < 2 * workers; ++i) {
        answers.push_back(boost::asio::co_spawn(
            runtime_->executor(),
            [this, transport]() -> boost::asio::awaitable<std::string> {
              const RemoteClient client = open(transport);
              auto r = client.call("validate", json::Value(), 20s);
              std::string out = r ? json::dump(*r) : r.error().message();
              auto late = client.call("step", json::Value(), 200ms);
              out += " / " + (late ? json::dump(*late) : late.error().message());
              co_return out;
            },
            boost::asio::use_future));
      }
      for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "a call on a worker was never answered";
        EXPECT_EQ(answer.get(), R"({"session":"3f2a9c1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f"} / no reply within 200ms)");
      }
      EXPECT_EQ(sessions_->join_all(30s), 0u);
    }
  }
}

TEST_F(RemoteClientTest, CallsFromSeveralThreadsAreAnsweredOneAfterTheOther) {
  // Each call's answer is its own params, so an answer read by the wrong caller shows.
  server_->handle("validate", [](const testing::ReceivedCall& call) { return StrategyReply::ok(call.params); });
  constexpr int kThreads = 4;
  constexpr int kCalls = 25;
  for (RemoteTransport transport : {RemoteTransport::Http, RemoteTransport::WebSocket}) {
    SCOPED_TRACE(static_cast<int>(transport));
    const std::size_t earlier = server_->received("validate").size();
    const RemoteClient client = open(transport);
    std::vector<std::future<std::vector<std::string>>> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.push_back(std::async(std::launch::async, [&client, t] {
        std::vector<std::string> wrong;
        for (int i = 0; i < kCalls; ++i) {
          json::Object params;
          params.set("n", json::Value(static_cast<std::uint64_t>(t * 100 + i)));
          const std::string want =
              fmt::format(R"({{"n":{},"session":"3f2a9c1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f"}})", t * 100 + i);
          auto r = client.call("validate", json::Value(std::move(params)), 20s);
          const std::string got = r ? json::dump(*r) : r.error().message();
          if (got != want) wrong.push_back(got + " instead of " + want);
        }
        return wrong;
      }));
    }
    for (auto& caller : callers) EXPECT_EQ(caller.get(), std::vector<std::string>{});
    // One request at a time, each with an id of its own.
    const auto calls = server_->received("validate");
    std::set<std::string> ids;
    for (std::size_t i = earlier; i < calls.size(); ++i) ids.insert(calls[i].id.value_or("none"));
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kCalls));
    EXPECT_EQ(ids.count("1") + ids.count(std::to_string(kThreads * kCalls)), 2u);
  }
}

TEST_F(RemoteClientTest, ANotificationMadeDuringACallGoesOutAfterIt) {
  // The program holds its answer until the test lets it go.
  std::mutex mutex;
  std::condition_variable changed;
  bool calling = false;
  bool released = false;
  server_->handle("validate", [&](const testing::ReceivedCall&) {
    std::unique_lock lock(mutex);
    calling = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return StrategyReply::ok(R"({"n":1})");
  });
  for (RemoteTransport transport : {RemoteTransport::Http, RemoteTransport::WebSocket}) {
    SCOPED_TRACE(static_cast<int>(transport));
    {
      std::lock_guard lock(mutex);
      calling = false;
      released = false;
    }
    const std::size_t earlier = server_->received().size();
    const RemoteClient client = open(transport);
    auto call = std::async(std::launch::async, [&] { return call_text(client, "validate"); });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return calling; }));
    }
    // Handed over while the caller's thread runs the call: it returns at once.
    client.notify("progress", json::Value());
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    EXPECT_EQ(call.get(), R"({"n":1})");
    // Nobody calls any more: a duty on the runtime sends it.
    ASSERT_TRUE(server_->wait_until([&] { return server_->received().size() == earlier + 2; }));
    const auto seen = server_->received();
    EXPECT_EQ(seen[earlier].method, "validate");
    EXPECT_EQ(seen[earlier + 1].method, "progress");
    EXPECT_FALSE(seen[earlier + 1].id.has_value());
  }
}

TEST_F(RemoteClientTest, WhatArrivesBetweenCallsIsReadBeforeTheNextOne) {
  auto manual = std::make_shared<WatchedTimers>();
  timers_ = manual;
  // After its answer the program sends a second reply to the same call and a log line.
  StrategyReply first = StrategyReply::ok(R"({"n":1})");
  first.after = {R"({"jsonrpc":"2.0","id":1,"result":{"n":9}})",
                 R"({"jsonrpc":"2.0","method":"log","params":{"level":"info","message":"between"}})"};
  server_->on("validate", {first, StrategyReply::ok(R"({"n":2})")});
  const RemoteClient client = open(RemoteTransport::WebSocket);
  EXPECT_EQ(call_text(client, "validate", 7s), R"({"n":1})");
  // The idle ping's pong comes after both on the connection; the next call waits behind the
  // keep-alive, so both have arrived when it starts.
  ASSERT_TRUE(manual->await_sleep(20s));
  manual->advance(20s);
  ASSERT_TRUE(server_->wait_until([&] { return server_->pings() == 1; }));
  EXPECT_EQ(call_text(client, "validate", 7s), R"({"n":2})");
  const std::string s = client.session_id();
  EXPECT_TRUE(capture_->contains("ALGORITHM", log::Level::debug, s + ": ignored a late reply to 1"));
  EXPECT_TRUE(capture_->contains("ALGORITHM", log::Level::info, s + ": [program] between"));
  EXPECT_FALSE(capture_->contains("ALGORITHM", log::Level::debug, "the connection was dropped"));
}

TEST_F(RemoteClientTest, DroppingTheHandleStillSendsWhatWasQueued) {
  {
    const RemoteClient client = open(RemoteTransport::WebSocket);
    EXPECT_EQ(call_text(client, "validate"), "{}");
    client.notify("terminate", json::Value());
  }
  EXPECT_EQ(sessions_->join_all(30s), 0u);
  ASSERT_EQ(server_->received("terminate").size(), 1u);
  EXPECT_EQ(server_->received("terminate")[0].params, R"({"session":"3f2a9c1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f"})");
  EXPECT_FALSE(server_->received("terminate")[0].id.has_value());
}

TEST(RemoteClientTextsTest, DurationsAndAddressesAreWrittenCompactly) {
  EXPECT_EQ(duration_text(5000ms), "5s");
  EXPECT_EQ(duration_text(2500ms), "2.5s");
  EXPECT_EQ(duration_text(7s), "7s");
  EXPECT_EQ(duration_text(250ms), "250ms");
  EXPECT_EQ(without_user_info("https://user:secret@example.com:8443/rpc?x=@"), "https://example.com:8443/rpc?x=@");
  EXPECT_EQ(without_user_info("ws://127.0.0.1:9/a"), "ws://127.0.0.1:9/a");
}

}  // namespace
}  // namespace qv::engine::quant::remote

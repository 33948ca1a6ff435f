/*
 * Checks how messages from the data plane's event socket are read and how the connection is
 * opened, kept and renewed. The first two tests call the readers directly: a frame is read first,
 * its payload separately, and a known payload becomes a progress event. The others open an
 * EventSocket against a local peer server and watch three outputs, namely the log, the captured
 * events and the wake signal that a poller would wait on. Timers are moved by hand, so timeouts
 * and back-off steps are checked exactly; each sleep must have begun before it is advanced.
 */
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "quarvelline/base/log.h"
#include "quarvelline/engine/data/cloud/event_socket.h"
#include "quarvelline/testing/peer_server.h"
#include "support/cloud_fixture.h"

namespace qv::engine::data::cloud {
namespace {

using testing::PeerFrame;
using testing::PeerServer;
using testing::PeerSocketScript;

// Must be a valid UUID, because an event frame with any other topic is unreadable and a test below
// dereferences the parsed value.
constexpr std::string_view kTopic = "6f9619ff-8b86-4d01-b42d-00c04fc964ff";
constexpr std::string_view kTime = "2024-03-01T00:00:00Z";

// The payload is inserted as it is, so it must be JSON text already. Doubled braces are fmt's way
// of writing a single one.
std::string event_frame(std::string_view payload) {
  return fmt::format(R"({{"type":"event","topic":"{}","timestamp":"{}","payload":{}}})", kTopic, kTime, payload);
}

// Makes distinct valid UUIDs by padding the index to the twelve digits of the last group; index 1
// ends in 000000000001.
std::vector<std::string> ids(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("00000000-0000-4000-8000-{:012}", i));
  return out;
}

TEST(EventSocketFramesTest, FramesAreReadStrictlyAndPayloadsApart) {
  struct Case {
    std::string frame;
    std::string want;  // the kind read, or "unreadable"
  };
  // Both the object form and the array form are read, with keys in any order. Type names are
  // case-sensitive, and repeated keys, trailing text, a missing timestamp or a topic that is no
  // UUID make a frame unreadable. An event whose payload kind is unknown still counts as an event,
  // since payloads are not judged at this stage. An error code may be a name or a number, but only
  // a known one: 2 is read and 3 is not.
  const Case cases[] = {
      {event_frame(R"({"kind":"object_ready","series":"s","month":"2024-03"})"), "event"},
      {R"({"type":"welcome","connection_id":"6f9619ff-8b86-4d01-b42d-00c04fc964ff","heartbeat_interval_ms":1000})", "welcome"},
      {R"({"type":"pong"})", "pong"},
      {R"(["pong"])", "pong"},
      {fmt::format(R"(["event","{}","{}",{{"kind":"x"}}])", kTopic, kTime), "event"},
      {R"({"code":"lagged","type":"error","message":"m","retryable":true})", "error"},
      {R"({"type":"subscribed","topics":["6f9619ff-8b86-4d01-b42d-00c04fc964ff"]})", "subscribed"},
      {R"({"type":"Event"})", "unreadable"},
      {R"({"type":"pong"} x)", "unreadable"},
      {R"({"type":"pong","type":"pong"})", "unreadable"},
      {fmt::format(R"({{"type":"event","topic":"{}","payload":{{}}}})", kTopic), "unreadable"},
      {fmt::format(R"({{"type":"event","topic":"nope","timestamp":"{}","payload":{{}}}})", kTime), "unreadable"},
      {R"({"type":"error","code":"other","message":"m","retryable":true})", "unreadable"},
      {R"({"type":"error","code":2,"message":"m","retryable":true})", "error"},
      {R"({"type":"error","code":3,"message":"m","retryable":true})", "unreadable"},
      {R"({"message":"no type"})", "unreadable"},
      {"garbage", "unreadable"},
  };
  // The names must stand in the same order as the alternatives of the message variant, because its
  // index picks the name.
  const char* kinds[] = {"welcome", "subscribed", "unsubscribed", "event", "pong", "error"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto read = read_server_message(c.frame);
    EXPECT_EQ(read ? std::string(kinds[read->index()]) : std::string("unreadable"), c.want)
        << (read ? "" : read.error().message());
  }
}

TEST(EventSocketFramesTest, PayloadsBecomeProgressEventsOrNothing) {
  struct Case {
    std::string payload;
    std::string want;  // the published event's kind, "nothing", or "unreadable"
    bool retryable = false;
    std::string error = {};  // the reader's message of an unreadable payload, when it matters
  };
  // A kind that is not known, such as object_moved, is readable but publishes nothing, while a
  // known kind with a missing field is unreadable. In the array form the lengths in the messages
  // leave out the leading kind: four entries in an object_ready array are reported as length 3. A
  // retryable flag that is absent or null is read as false.
  const Case cases[] = {
      {R"({"kind":"object_ready","series":"s","month":"2024-03"})", "object_ready"},
      {R"({"kind":"object_unavailable","series":"s","month":"2024-03","reason":null})", "object_unavailable"},
      {R"({"kind":"object_failed","series":"s","month":"2024-03"})", "object_failed", false},
      {R"({"kind":"object_failed","series":"s","month":"2024-03","retryable":true,"reason":"r"})", "object_failed", true},
      {R"(["object_ready","s","2024-03"])", "object_ready"},
      {R"({"kind":"object_moved","anything":1})", "nothing"},
      {R"({"kind":"object_ready","series":"s"})", "unreadable"},
      {R"({"kind":5})", "unreadable"},
      {R"("object_ready")", "unreadable"},
      {R"(["object_ready","s","2024-03","extra"])", "unreadable", false,
       "invalid length 3, expected 2 elements in sequence"},
      // The optional values at the end of the array form may be left off.
      {R"(["object_failed","s","2024-05"])", "object_failed", false},
      {R"(["object_failed","s","2024-05",true])", "object_failed", true},
      {R"(["object_failed","s","2024-05",null,"r"])", "object_failed", false},
      {R"(["object_unavailable","s","2024-05"])", "object_unavailable"},
      {R"(["object_unavailable","s","2024-05","gone"])", "object_unavailable"},
      {R"(["object_failed","s"])", "unreadable", false,
       "invalid length 1, expected struct variant PlaneEvent::ObjectFailed with 4 elements"},
      {R"(["object_unavailable"])", "unreadable", false,
       "invalid length 0, expected struct variant PlaneEvent::ObjectUnavailable with 3 elements"},
      {R"(["object_failed","s","2024-05",true,"r",1])", "unreadable", false,
       "invalid length 5, expected 4 elements in sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto payload = json::parse_value(c.payload);
    ASSERT_TRUE(payload);
    auto read = read_plane_event(*payload);
    if (!read) {
      EXPECT_EQ("unreadable", c.want) << read.error().message();
      if (!c.error.empty()) {
        EXPECT_EQ(read.error().message(), c.error);
      }
      // There is no event to convert after a failed read, so the remaining checks are skipped.
      continue;
    }
    auto published = data_event_of(*read);
    EXPECT_EQ(published ? std::string(published->kind()) : std::string("nothing"), c.want);
    // Only a failed object carries the flag, and std::get would throw on any other alternative.
    if (published && c.want == "object_failed") {
      EXPECT_EQ(std::get<repository::DataEvent::ObjectFailed>(published->value()).retryable, c.retryable);
    }
  }
  EXPECT_EQ(subscribe_command({*Uuid::parse(kTopic)}), fmt::format(R"({{"action":"subscribe","topics":["{}"]}})", kTopic));
  EXPECT_EQ(ping_command(), R"({"action":"ping"})");
}

// Holds one peer server, one set of timers and one wake signal per test, and keeps the opened
// watch so that it can be ended in order.
class EventSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<log::CapturingSink>();
    // The sink is installed for the whole process. Other logging is switched off, so a test can
    // count the captured lines without strangers among them.
    log::install(log_, log::Level::off, {{"REPOSITORY", log::Level::trace}});
    peer_ = std::move(*PeerServer::start());
  }
  void TearDown() override {
    // The watch is ended and the loop drained before the peer stops; a socket still being watched
    // would take the closing as a reason to reconnect.
    if (task_) task_->abort();
    task_.reset();
    loop_.drain();
    peer_->stop();
    // Replaces this test's sink, so that later logging does not end up in it.
    log::install(std::make_shared<log::CapturingSink>(), log::Level::warn);
  }
  EventSocket socket(std::string token = "tok") {
    EventSocket s;
    s.url = peer_->ws_url("/v1/events");
    s.token = std::move(token);
    s.sink = quant::data::DataEventSink{Uuid{}, events_, std::nullopt, false};
    s.wake = wake_;
    s.executor = loop_.executor();
    s.timers = timers_;
    // A fixed seed gives the same random sequence on each run.
    s.random = std::make_shared<SeededRandom>(1);
    return s;
  }
  // Runs the loop until opening has succeeded or been given up. An empty task means that no socket
  // is watched; otherwise the task is kept here so that the watch goes on after the call.
  bool open(std::vector<std::string> task_ids, std::string token = "tok") {
    task_ = loop_.run(EventSocket::open(socket(std::move(token)), task_ids));
    return task_.has_value();
  }
  // Matches debug lines only, whereas lines_with counts a fragment at any level.
  bool logged(std::string_view fragment) const { return log_->contains("REPOSITORY", log::Level::debug, fragment); }
  std::size_t lines_with(std::string_view fragment) const {
    std::size_t n = 0;
    for (const auto& l : log_->lines()) n += l.message.find(fragment) != std::string::npos ? 1U : 0U;
    return n;
  }
  // Filters the recorded sleeps down to the pauses between connection attempts. Ten seconds is the
  // handshake limit, and sleeps of 120 seconds are dropped as well. Neither value occurs among the
  // expected pauses of 2, 4, 8, 16, 32 and 60 seconds, so no pause is lost.
  std::vector<std::chrono::milliseconds> backoffs() const {
    std::vector<std::chrono::milliseconds> out;
    for (auto d : timers_->sleeps()) {
      if (d != std::chrono::milliseconds(120000) && d != std::chrono::milliseconds(10000)) out.push_back(d);
    }
    return out;
  }

  std::shared_ptr<log::CapturingSink> log_;
  std::unique_ptr<PeerServer> peer_;
  std::shared_ptr<fixture::TestTimers> timers_ = std::make_shared<fixture::TestTimers>();
  std::shared_ptr<fixture::CapturedEvents> events_ = std::make_shared<fixture::CapturedEvents>();
  // Handed out by copy to the socket and to the waiting coroutines; the tests rely on the copies
  // sharing one signal.
  async::WakeSignal wake_;
  fixture::Loop loop_;
  // Declared after the loop and therefore destroyed before it.
  std::optional<async::Task<void>> task_;
};

TEST_F(EventSocketTest, IdsAreSubscribedInChunksOfAHundredWithTheBearerToken) {
  peer_->websocket("/v1/events", PeerSocketScript{});
  ASSERT_TRUE(open(ids(250)));
  loop_.run_until([&] { return peer_->messages().size() == 3; });
  const auto messages = peer_->messages();
  const auto all = ids(250);
  for (std::size_t chunk = 0; chunk < 3; ++chunk) {
    std::vector<Uuid> topics;
    // For 250 ids the chunks cover 0 to 99, 100 to 199 and 200 to 249; the minimum keeps the last
    // one from running past the end.
    for (std::size_t i = chunk * 100; i < std::min<std::size_t>(250, chunk * 100 + 100); ++i) topics.push_back(*Uuid::parse(all[i]));
    EXPECT_EQ(messages[chunk], subscribe_command(topics));
  }
  EXPECT_TRUE(logged(fmt::format("Watching {} for 250 object(s)", peer_->ws_url("/v1/events"))));
  const auto upgrade = peer_->requests().front();
  EXPECT_EQ(upgrade.headers.get("Authorization").value_or(""), "Bearer tok");
  // The token travels in the Authorization header alone and is not offered as a subprotocol.
  EXPECT_FALSE(upgrade.headers.contains("Sec-WebSocket-Protocol"));
}

TEST_F(EventSocketTest, NoUuidOrAnUnsafeTokenOpensNothing) {
  peer_->websocket("/v1/events", PeerSocketScript{});
  // With no valid id there is nothing to subscribe to, so this attempt ends before it logs
  // anything.
  EXPECT_FALSE(open({"not-a-uuid", "7"}));
  // A line break in the token would start a new header line in the upgrade request. The next case
  // uses the control character 0x7f.
  EXPECT_FALSE(open(ids(1), "tok\r\nX: y"));
  EXPECT_FALSE(open(ids(1), std::string("tok\x7f")));
  EXPECT_EQ(peer_->connections(), 0U);
  // Only the tokens' attempts announce themselves; neither says why it gave up.
  EXPECT_EQ(log_->lines().size(), 2U);
  EXPECT_EQ(lines_with("Watching"), 2U);
  // The token goes over plain ws to this machine only: another one is never contacted.
  EventSocket remote = socket();
  remote.url = "ws://data-plane.invalid/v1/events";
  EXPECT_FALSE(loop_.run(EventSocket::open(std::move(remote), ids(1))).has_value());
  EXPECT_TRUE(logged("The data plane's event socket could not be opened, polling instead: credentials are not sent over plain ws"));
}

TEST_F(EventSocketTest, AnUnreadableFrameWakesNobodyAndAnUnreadablePayloadDoes) {
  peer_->websocket("/v1/events", PeerSocketScript{});
  ASSERT_TRUE(open(ids(1)));
  loop_.run_until([&] { return peer_->open_sessions("/v1/events") == 1; });
  // The signal is a parameter and not a capture, because parameters are kept in the coroutine's
  // frame while the temporary lambda and its captures are gone after this statement.
  auto woken = loop_.start([](async::WakeSignal w) -> boost::asio::awaitable<bool> {
    auto waited = co_await w.wait();
    co_return waited.has_value();
  }(wake_));
  for (const std::string& frame : {std::string("garbage"), std::string(R"({"type":"pong"})"),
                                  std::string(R"({"type":"welcome","connection_id":"6f9619ff-8b86-4d01-b42d-00c04fc964ff","heartbeat_interval_ms":1000})")}) {
    peer_->push("/v1/events", PeerFrame::text(frame));
  }
  // The marker is unreadable on purpose. Frames are handled in order, so the second such log line,
  // after the one for garbage, shows that the pong and the welcome have been dealt with too.
  peer_->push("/v1/events", PeerFrame::text("marker"));
  loop_.run_until([&] { return lines_with("A frame from the data plane could not be read") == 2; });
  // Gives a mistaken wake-up the chance to run before its absence is checked.
  loop_.drain();
  EXPECT_FALSE(woken->has_value());
  // The frame is a valid event but its payload lacks series and month. It publishes nothing, yet
  // it wakes the waiter, so a poll can find out what happened.
  peer_->push("/v1/events", PeerFrame::text(event_frame(R"({"kind":"object_ready"})")));
  loop_.run_until([&] { return woken->has_value(); });
  EXPECT_TRUE(logged("An event from the data plane could not be read: "));
  EXPECT_TRUE(events_->events().empty());

  // A readable object event is published before the wake-up; a lagged error only wakes.
  auto again = loop_.start([](async::WakeSignal w) -> boost::asio::awaitable<bool> {
    auto waited = co_await w.wait();
    co_return waited.has_value();
  }(wake_));
  // The topic in this frame is not the id that was subscribed to, and the event is published all
  // the same.
  peer_->push("/v1/events", PeerFrame::text(event_frame(R"({"kind":"object_ready","series":"BTCUSDT-1h","month":"2024-03"})")));
  loop_.run_until([&] { return again->has_value(); });
  ASSERT_EQ(events_->events().size(), 1U);
  EXPECT_EQ(events_->events()[0].message(), "2024-03 of BTCUSDT-1h is ready.");
  peer_->push("/v1/events", PeerFrame::text(R"({"type":"error","code":"lagged","message":"fell behind","retryable":true})"));
  peer_->push("/v1/events", PeerFrame::text(R"({"type":"error","code":"unknown_topic","message":"no row","retryable":false})"));
  loop_.run_until([&] { return logged("The data plane's event socket reported Lagged: fell behind") &&
                               logged("The data plane knows no row for a subscribed id, polling: no row"); });
  // Neither error closes the connection, not even the one marked as not retryable.
  EXPECT_EQ(peer_->open_sessions("/v1/events"), 1U);
}

TEST_F(EventSocketTest, ReconnectionsBackOffFromTwoToSixtySecondsAndStartAgainAfterALongConnection) {
  std::vector<PeerSocketScript> scripts;
  scripts.push_back(PeerSocketScript{});
  // Six refusals follow the first connection, then one success and one more refusal, which makes
  // nine attempts in all.
  for (int i = 0; i < 6; ++i) {
    PeerSocketScript refused;
    refused.refuse_status = 503;
    scripts.push_back(refused);
  }
  scripts.push_back(PeerSocketScript{});
  PeerSocketScript refused;
  refused.refuse_status = 503;
  scripts.push_back(refused);
  peer_->websocket_sequence("/v1/events", scripts);
  ASSERT_TRUE(open(ids(1)));
  loop_.run_until([&] { return peer_->open_sessions("/v1/events") == 1; });
  // No time has passed since the connection opened, so it counts as short and the first new
  // attempt has to wait.
  peer_->push("/v1/events", PeerFrame::close());
  // The pause doubles from 2 to 32 seconds and is then capped, as 64 would exceed 60. The first
  // six pauses lead to refusals and the seventh to the connection that succeeds.
  const std::vector<std::chrono::milliseconds> expected = {std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8),
                                                           std::chrono::seconds(16), std::chrono::seconds(32), std::chrono::seconds(60),
                                                           std::chrono::seconds(60)};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The next pause is recorded only after the attempt before it was refused, so the loop has to
    // run up to that point before time moves again.
    loop_.run_until([&] { return backoffs().size() == i + 1; });
    EXPECT_EQ(backoffs()[i], expected[i]);
    timers_->advance(expected[i]);
  }
  auto woken = loop_.start([](async::WakeSignal w) -> boost::asio::awaitable<bool> {
    auto waited = co_await w.wait();
    co_return waited.has_value();
  }(wake_));
  // The waiter is woken by the reconnection itself; the test has pushed no event since.
  loop_.run_until([&] { return woken->has_value() && peer_->open_sessions("/v1/events") == 1; });
  EXPECT_TRUE(logged("Reconnected to the data plane's event socket"));
  // The second connection lasts a minute: the next attempt follows at once, then 2 s again.
  timers_->advance(std::chrono::seconds(60));
  peer_->push("/v1/events", PeerFrame::close());
  // The immediate attempt leaves no pause in the list. It is refused, and the eighth pause
  // recorded is the 2 seconds after that.
  loop_.run_until([&] { return backoffs().size() == expected.size() + 1; });
  EXPECT_EQ(backoffs().back(), std::chrono::seconds(2));
  EXPECT_EQ(peer_->requests().size(), 9U);
}

TEST_F(EventSocketTest, ASilentHandshakeEndsAfterTenSeconds) {
  PeerSocketScript silent;
  silent.stall_handshake = true;
  peer_->websocket("/v1/events", silent);
  // Started without waiting for its result, since opening cannot end until the timers are moved.
  auto opened = loop_.start(EventSocket::open(socket(), ids(1)));
  // Both conditions matter: the upgrade request has arrived, and the handshake limit is the one
  // timer pending.
  loop_.run_until([&] { return peer_->requests().size() == 1 && timers_->pending() == 1; });
  // One millisecond short of the limit nothing may have ended; the last millisecond then shows
  // that the limit is exactly ten seconds.
  timers_->advance(std::chrono::milliseconds(9999));
  loop_.drain();
  EXPECT_FALSE(opened->has_value());
  timers_->advance(std::chrono::milliseconds(1));
  loop_.run_until([&] { return opened->has_value(); });
  // The outer value says that the attempt has ended, the empty inner one that it left no watch to
  // keep.
  EXPECT_FALSE(opened->value().has_value());
  EXPECT_TRUE(logged("The data plane's event socket did not answer in time, polling instead"));
}

}  // namespace
}  // namespace qv::engine::data::cloud

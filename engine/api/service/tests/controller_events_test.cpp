// The event socket over a real runner controller (stand-in runs, real registry): which ids are
// topics, and many sessions following one runner through many runs.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "quarvelline/base/json/value.h"
#include "quarvelline/base/net/websocket.h"
#include "quarvelline/engine/api/service/controller_topics.h"
#include "quarvelline/engine/api/service/event_routes.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/runner_store.h"
#include "quarvelline/engine/api/routes/route_table.h"
#include "support/api_harness.h"
#include "support/controller_fixture.h"

namespace qv::engine::api::service {
namespace {

namespace asio = boost::asio;
using core::runner::controller::RunId;
using core::runner::controller::fixture::Behaviour;
using core::runner::controller::fixture::ControllerFixture;
using testing::ApiHarness;

// Connects WebSocket clients to an event route backed by a runner controller and compares the
// texts they receive. Events travel from the controller to the fixture's recorder, from there
// through BusPublisher onto the bus, and from the bus to the sockets subscribed to that runner's
// id. The fixture stores its runners before loading the controller, and connects publisher and
// route before a run starts. One test asks which ids may be subscribed to; the other compares the
// recorder's sequence with what a hundred sessions received.
const Uuid kRunner = *Uuid::parse("bbbbbbbb-0000-4000-8000-000000000001");
const Uuid kLiveRunner = *Uuid::parse("bbbbbbbb-0000-4000-8000-000000000002");
const Uuid kGone = *Uuid::parse("bbbbbbbb-0000-4000-8000-000000000003");

// The controller's events put on the bus, as the application does.
class BusPublisher final : public core::runner::controller::EventPublisher {
 public:
  // Keeps its own copy of the bus but just a reference to the clock, which must outlive the
  // publisher.
  BusPublisher(core::events::EventBus bus, const Clock& clock) : bus_(std::move(bus)), clock_(clock) {}
  // The topic is the id as the controller gives it, and the time comes from the fixture's clock.
  void publish(const Uuid& topic, json::Value payload) override {
    bus_.publish(core::events::Event(core::events::Topic(topic), Instant(clock_.now_utc()), std::move(payload)));
  }

 private:
  core::events::EventBus bus_;
  const Clock& clock_;
};

// Used to send an id in capitals and show that a topic is parsed and not compared as text.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

template <class T, class Make>
T run_client(Make make) {
  // Runs a client coroutine to its end on the calling thread. run() returns once no work is left,
  // and get() then hands over the result or rethrows what the coroutine threw. The callable stays
  // alive in this function meanwhile, so a coroutine lambda can use its captures.
  asio::io_context io;
  auto done = asio::co_spawn(io, make(io.get_executor()), asio::use_future);
  io.run();
  return done.get();
}

// A failed read comes back as text, so it ends up in the compared replies and shows its cause
// there. The socket is taken by reference and must outlive the call.
asio::awaitable<std::string> next_text(const net::WebSocket& ws) {
  auto m = co_await ws.read();
  if (!m) co_return "read failed: " + m.error().message();
  co_return m->data;
}

// Sets up three runners: one for backtests, one live and one that a test deletes. Each test gets
// its own bus, controller and server.
class ControllerEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.store_runner(kRunner, Behaviour::honour);
    fixture_.store_runner(kGone, Behaviour::honour);
    core::runner::records::Runner live = fixture_.store_runner(kLiveRunner, Behaviour::honour);
    // Paper mode together with a live data source makes this runner's runs live ones, whose run
    // ids may be topics.
    live.type = core::runner::records::RunnerMode::paper;
    const Uuid source = live.data.begin()->first;
    // Swaps the stored data set for a live feed of the same ticker. The right side is evaluated
    // first, so the ticker is read before the entry is overwritten.
    live.data[source] = core::runner::records::LiveDataDescription{std::get<core::runner::records::DataSetDescription>(live.data[source]).ticker,
                                                    sdk::quant::Interval::OneMinute, quant::data::LiveVenue::Binance};
    // Replaces the record stored a few lines above, and must come before load(), which would
    // otherwise read the backtest form.
    ASSERT_TRUE(core::runner::records::save_runner(qv::files::real_file_system(), live, core::runner::records::runner_file_path(fixture_.storage(), kLiveRunner)));
    fixture_.load();
    // Connected before any run starts, so the bus misses none of a run's events.
    fixture_.events().forward_to(std::make_shared<BusPublisher>(bus_, fixture_.clock()));

    auto router = std::make_shared<Router>();
    EventSocketSettings settings;
    settings.bus = bus_;
    // Plain pointers to members of this fixture, which must stay valid for as long as the server
    // runs.
    settings.random = &random_;
    settings.clock = &fixture_.clock();
    // These lookups ask the controller whether an id is a topic, so the answer follows the runners
    // and runs it holds at that moment.
    settings.topic_lookups = controller_topic_lookups(fixture_.shared());
    auto events = event_socket_handler(std::move(settings));
    ASSERT_TRUE(events);
    ASSERT_TRUE(routes::mount(*router, routes::route_table({.events = std::move(*events)})));
    auto harness = ApiHarness::start(router);
    ASSERT_TRUE(harness) << harness.error().message();
    harness_ = std::move(*harness);
  }
  // Ends the server first, while the controller, clock and random source it uses still exist.
  void TearDown() override { harness_.reset(); }

  // The token travels as a second subprotocol beside the protocol's own name, so no Authorization
  // header is needed.
  net::WebSocketSettings with_token() const {
    net::WebSocketSettings s;
    s.subprotocols = {"quarvelline.v1", "auth.bearer." + harness_->token()};
    return s;
  }

  // On failure it records the error and returns a default id, so the calling test goes on and
  // fails on its later comparisons.
  RunId start(const Uuid& runner) {
    auto started = fixture_.block(fixture_.controller().start_runner(runner, std::nullopt));
    EXPECT_TRUE(started) << started.error().message();
    return started ? *started : RunId{};
  }

  // Copies of the bus must reach the same subscribers: the publisher and the socket route hold
  // copies, and a test publishes through this one.
  core::events::EventBus bus_;
  SeededRandom random_{11};
  ControllerFixture fixture_{"controller-events"};
  std::unique_ptr<ApiHarness> harness_;
};

// A runner's events appear under its own id, so a backtest's run id is refused even while it runs.
// A live run has a topic of its own.
TEST_F(ControllerEventsTest, RunnersAndLiveRunsAreTopicsAndBacktestsAreNot) {
  const RunId backtest = start(kRunner);
  const RunId live = start(kLiveRunner);
  // Removes the runner from the controller's memory after loading, so an id that was once valid is
  // now unknown. The write access is given up when the coroutine ends.
  fixture_.block([](core::runner::controller::RunnerController& c) -> asio::awaitable<void> {
    auto runners = co_await c.write_runners();
    if (runners) (*runners)->erase(kGone);
  }(fixture_.controller()));
  const std::string plugin = core::events::PLUGIN_CATALOG_TOPIC.to_string();
  const std::string unknown = "bbbbbbbb-0000-4000-8000-0000000000ff";
  // Compared as a whole text, so the order of the keys matters too.
  const auto error = [](const std::string& topic) {
    return R"({"type":"error","code":"unknown_topic","message":"No such topic: ')" + topic + R"('","retryable":false})";
  };
  struct Case {
    std::string name;
    std::vector<std::string> topics;
    std::vector<std::string> want;
  };
  // The first case mixes a good and a bad topic: the good one is confirmed first, and the bad one
  // gets its own error without spoiling the rest. An id sent in capitals is confirmed in lower
  // case. When no topic is good, no confirmation comes, just one error per id.
  const std::vector<Case> cases = {
      {"a runner and its backtest in flight",
       {kRunner.to_string(), backtest.to_string()},
       {R"({"type":"subscribed","topics":[")" + kRunner.to_string() + R"("]})", error(backtest.to_string())}},
      {"a live run in flight, in capitals", {upper(live.to_string())}, {R"({"type":"subscribed","topics":[")" + live.to_string() + R"("]})"}},
      {"a deleted runner and an unknown id", {kGone.to_string(), unknown}, {error(kGone.to_string()), error(unknown)}},
      {"the plug-in catalogue", {plugin}, {R"({"type":"subscribed","topics":[")" + plugin + R"("]})"}},
  };
  auto got = run_client<std::vector<std::vector<std::string>>>(
      [&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::vector<std::string>>> {
        std::vector<std::vector<std::string>> out;
        auto ws = co_await net::WebSocket::connect(ex, harness_->ws_url("/v1/events"), with_token());
        // Returns an empty list when the connection fails, which the size check after the run
        // reports.
        if (!ws) co_return out;
        (void)co_await next_text(*ws);  // welcome
        for (const auto& c : cases) {
          std::string command = R"({"action":"subscribe","topics":[)";
          // Puts a comma before each topic but the first, so two topics become "a","b" inside the
          // array.
          for (std::size_t i = 0; i < c.topics.size(); ++i) command += (i ? ",\"" : "\"") + c.topics[i] + "\"";
          (void)co_await ws->send_text(command + "]}");
          (void)co_await ws->send_text(R"({"action":"ping"})");
          std::vector<std::string> replies;
          // The ping sent behind the command marks the end of its replies: what arrives before the
          // pong belongs to this case, so no waiting time is needed, even when the number of
          // replies is wrong.
          for (std::string text = co_await next_text(*ws); text != R"({"type":"pong"})"; text = co_await next_text(*ws)) {
            // Topics of earlier cases stay subscribed on this one socket, so their events can
            // arrive between the replies.
            if (text.starts_with(R"({"type":"event")")) continue;
            replies.push_back(text);
            // Without this a broken connection would loop forever, since the pong could not come.
            if (text.starts_with("read failed")) break;
          }
          out.push_back(std::move(replies));
        }
        (void)co_await ws->close();  // the exchange is over: how the close went is not under test
        co_return out;
      });
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i], cases[i].want);
  }
  // Both runs were kept in flight for the subscriptions, so they are stopped before the fixture
  // goes away.
  ASSERT_TRUE(fixture_.block(fixture_.controller().stop_run(backtest)));
  ASSERT_TRUE(fixture_.block(fixture_.controller().stop_run(live)));
}

// One follower: subscribes to the runner, then keeps every state change until the end mark.
asio::awaitable<void> follow_runner(std::string url, net::WebSocketSettings settings, std::vector<std::string>* into,
                                    std::function<void()> on_subscribed) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = co_await net::WebSocket::connect(ex, url, settings);
  if (!ws) {
    into->push_back("connect failed: " + ws.error().message());
    // Reported even after a failed connection, or the test would wait out its 30 seconds for this
    // session.
    on_subscribed();
    co_return;
  }
  (void)co_await next_text(*ws);
  (void)co_await ws->send_text(R"({"action":"subscribe","topics":[")" + kRunner.to_string() + R"("]})");
  // The confirmation is kept as the first entry, and only then is the session counted as ready for
  // events.
  into->push_back(co_await next_text(*ws));
  on_subscribed();
  while (true) {
    auto m = co_await ws->read();
    if (!m) {
      into->push_back("read failed: " + m.error().message());
      break;
    }
    auto v = json::parse_value(m->data);
    // A message that is not an event is kept as it came, so an unexpected error from the server
    // spoils the comparison and is not lost.
    if (!v || !v->find("payload")) {
      into->push_back(m->data);
      continue;
    }
    const json::Value& payload = *v->find("payload");
    // The mark is a plain string, so it cannot be mistaken for a controller event, which is an
    // object with a kind.
    if (payload.is_string() && payload.as_string() == "end") break;
    const json::Value* kind = payload.find("kind");
    // Other kinds of event are skipped. The payload is written out again so that it can be
    // compared with the recorder's text.
    if (kind && kind->is_string() && kind->as_string() == "state_change") into->push_back(json::dump(payload));
  }
  (void)co_await ws->close();  // the exchange is over: how the close went is not under test
}

// A session that loses, repeats or reorders a single state change fails, however quickly the runs
// follow one another.
TEST_F(ControllerEventsTest, AHundredSessionsSeeEveryStateChangeOfFiftyRunsStartedBackToBack) {
  constexpr int kSessions = 100;
  constexpr int kRuns = 50;
  // Makes the runs finish by themselves, so the loop need not stop them.
  fixture_.runs().behave(kRunner, Behaviour::complete);
  std::atomic<int> subscribed{0};
  std::promise<void> all_subscribed;
  auto all_subscribed_future = all_subscribed.get_future();
  // Sized up front, because each session keeps a pointer to its entry and growth would move the
  // entries.
  std::vector<std::vector<std::string>> received(kSessions);
  const std::string url = harness_->ws_url("/v1/events");
  const auto settings = with_token();
  // The hundred sessions share one thread and one context. Its run() returns after the last
  // session has seen the end mark or failed.
  std::thread clients([&] {
    asio::io_context io;
    for (auto& into : received) {
      asio::co_spawn(io, follow_runner(url, settings, &into, [&] {
        // True for exactly one session, the hundredth. A promise may be set once, and a second
        // call would throw.
        if (++subscribed == kSessions) all_subscribed.set_value();
      }), asio::detached);
    }
    io.run();
  });
  // No run starts before the last session is subscribed, since a late one would miss the first
  // changes.
  ASSERT_EQ(all_subscribed_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  for (int i = 0; i < kRuns; ++i) {
    const RunId run = start(kRunner);
    // The next starts as soon as this one has left the registry and its runner is free, its end
    // announced (the announcement follows the write of the runner's record).
    ASSERT_TRUE(fixture_.eventually([&] {
      auto r = fixture_.registered(kRunner);
      // A run can leave the registry before its runner is marked free, so both are checked before
      // the next start.
      if (fixture_.in_flight(run) || !r || r->status == core::runner::records::RunnerStatus::running) return false;
      const auto events = fixture_.events().under(kRunner);
      // The newest event must be a state change other than running. Otherwise the end of this run
      // could still be on its way when the next begins or the expected list is read.
      return !events.empty() && events.back().find(R"("kind":"state_change")") != std::string::npos &&
             events.back().find(R"("state":"running")") == std::string::npos;
    }));
  }
  // Every change published so far is on the bus before the end mark.
  std::vector<std::string> want = {R"({"type":"subscribed","topics":[")" + kRunner.to_string() + R"("]})"};
  // Expected texts come from the recorder in the order of publishing, so the test does not fix the
  // names of the end states.
  for (const auto& text : fixture_.events().under(kRunner)) {
    if (text.find(R"("kind":"state_change")") != std::string::npos) want.push_back(text);
  }
  // Sent on the same topic as the changes, so it reaches a session after them and tells it to stop
  // reading.
  bus_.publish(core::events::Event(core::events::Topic(kRunner), Instant(fixture_.clock().now_utc()), json::Value("end")));
  // The sessions write their lists without a lock, so the lists may be read only once this thread
  // has ended.
  clients.join();

  // One confirmation and two changes for each of 50 runs make at least 101 entries. This keeps the
  // comparison from passing on lists that are nearly empty.
  ASSERT_GE(want.size(), 1U + 2U * kRuns);  // at least running and an end state per run
  for (int s = 0; s < kSessions; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(received[static_cast<std::size_t>(s)], want);
  }
}

}  // namespace
}  // namespace qv::engine::api::service

// The history routes' refusals of a query, and the live routes over a paper run in flight
// whose in-memory history the test writes itself, over HTTP on 127.0.0.1.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/engine/api/runners/history_query.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/runner_store.h"
#include "support/run_routes_api.h"

namespace qv::engine::api::runners {
namespace {

using core::runner::controller::fixture::Behaviour;
using testing::RunRoutesApi;

// Dereferences the parse result without a check, so the text must be a well-formed UUID. The
// constants below call it during static initialisation, before a test runs.
Uuid id(std::string_view text) { return *Uuid::parse(text); }

const Uuid kRunner = id("11111111-0000-4000-8000-000000000001");
const Uuid kIdle = id("11111111-0000-4000-8000-000000000002");
const Uuid kNobody = id("11111111-0000-4000-8000-0000000000ff");
const Uuid kRun = id("22222222-0000-4000-8000-000000000001");
const Uuid kInstance = id("00000000-0000-4000-8000-0000000000d1");  // the fixture runner's instance
const Uuid kTicker = id("00000000-0000-4000-8000-0000000000b1");    // its ticker
const Uuid kUsd = id("00000000-0000-4000-8000-0000000000a1");
constexpr std::int64_t kStart = 1'704'067'200'000;  // 2024-01-01T00:00:00Z
constexpr std::int64_t kMinute = 60'000;

// Gives a marker text when the body is not an object or has no string `message`, so an unexpected
// reply shows up as a failed comparison and not as a null dereference.
std::string message_of(const service::testing::Reply& reply) {
  const json::Value body = RunRoutesApi::parsed(reply);
  const json::Value* message = body.is_object() ? body.find("message") : nullptr;
  return message != nullptr && message->is_string() ? message->as_string() : "<no message>";
}

// Builds the compact text of the `details` object that a live refusal carries. Tests compare it
// whole, so a missing, extra or differently worded member fails them.
std::string live_details(std::string_view error, const Uuid& runner) {
  return json::dump(json::Value(json::Object::from_members(
      {{"error", json::Value(error)}, {"runner_id", json::Value(runner.to_string())}})));
}

// No runner or run is stored here, so a 400 and not a 404 also shows that the query is checked
// before the runner is looked up.
TEST(LiveRoutesTest, EveryHistoryRouteRefusesAQueryWithoutItsRequiredFields) {
  RunRoutesApi api("history-routes-query");
  ASSERT_TRUE(api.start());
  const std::string run = fmt::format("/v1/runner/{}/run/{}", kRunner.to_string(), kRun.to_string());
  const std::string live = "/v1/live/" + kRunner.to_string();
  // Pairs each target with the usage text its refusal must quote. The recorded and live forms
  // share one query type for actions, account and performance, while the data routes have one
  // each.
  const std::pair<std::string, std::string_view> routes[] = {
      {run + "/data", RunDataQuery::kUsage},         {run + "/actions", RunActionsQuery::kUsage},
      {run + "/account", AccountJournalQuery::kUsage}, {run + "/performance", RunPerformanceQuery::kUsage},
      {live + "/data", LiveDataQuery::kUsage},       {live + "/actions", RunActionsQuery::kUsage},
      {live + "/account", AccountJournalQuery::kUsage}, {live + "/performance", RunPerformanceQuery::kUsage},
  };
  for (const auto& [target, usage] : routes) {
    // No query, a bare question mark, and a name in the wrong case. `Algorithm=x` does not count
    // as `algorithm`, and the reply still names the missing field and not the unknown `x`.
    for (std::string_view query : {"", "?", "?Algorithm=x&x=1"}) {
      SCOPED_TRACE(target + std::string(query));
      auto reply = api.get(target + std::string(query));
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(message_of(reply), "Invalid query parameters");
      EXPECT_EQ(RunRoutesApi::details(reply),
                json::dump(json::Value(json::Object::from_members(
                    {{"error", json::Value("Failed to deserialize query string: missing field `algorithm`")},
                     {"expected", json::Value(usage)}}))));
    }
  }
  // The usage texts end their interval lists with the ellipsis character.
  EXPECT_NE(std::string_view(RunDataQuery::kUsage).find("1d|\u2026>"), std::string_view::npos);
  // The logged path leaves out the `/v1` prefix that the request had.
  EXPECT_TRUE(api.logged("API", log::Level::trace,
                         fmt::format("GET /runner/{}/run/{}/performance", kRunner.to_string(), kRun.to_string())));
  EXPECT_TRUE(api.logged("API", log::Level::trace, fmt::format("GET /live/{}/account", kRunner.to_string())));
}

// A paper runner of the fixture (one 1m live source of kTicker, one buy-and-hold instance)
// with its run in flight, and a handle on that run's history.
class LiveRun : public ::testing::Test {
 protected:
  // Declared first, so it is destroyed last, after the handle in `history`.
  RunRoutesApi api{"live-routes"};
  Uuid run;
  // Empty until SetUp has started the run and looked it up. push_minutes dereferences it without a
  // check.
  std::optional<core::runner::run::LiveHistory> history;

  // Puts the changed runner on disk before the api starts, then starts its run and takes the
  // history from it. A failed ASSERT here makes GoogleTest skip the test body, but TearDown still
  // runs.
  void SetUp() override {
    core::runner::records::Runner paper = api.fixture().store_runner(kRunner, Behaviour::honour);
    api.fixture().store_runner(kIdle);
    // The source's key is kept and its description alone is replaced, so whatever refers to the
    // source by this id still finds it. The one-minute interval set here is what later makes 5m
    // foldable and 1s refused.
    const Uuid source = paper.data.begin()->first;
    paper.data[source] = core::runner::records::LiveDataDescription{kTicker, sdk::quant::Interval::OneMinute, quant::data::LiveVenue::Binance};
    paper.type = core::runner::records::RunnerMode::paper;
    ASSERT_TRUE(core::runner::records::save_runner(qv::files::real_file_system(), paper, core::runner::records::runner_file_path(api.storage(), kRunner)));
    ASSERT_TRUE(api.start());
    auto started = api.fixture().block(api.fixture().controller().start_runner(kRunner, std::nullopt));
    ASSERT_TRUE(started) << started.error().message();
    run = *started;
    auto live = api.fixture().block(api.fixture().controller().live_run(kRunner));
    ASSERT_TRUE(live) << live.error().fmt();
    // This handle reaches the same history that the routes read, which is why steps pushed through
    // it appear in the replies.
    history = live->history;
  }

  void TearDown() override {
    (void)api.fixture().block(api.fixture().controller().stop_run(run));
    // The stop is asked for first, then the fixture's time is moved on so that the run can act on
    // it, and then the test waits. The run should be over before `api` is destroyed.
    api.fixture().advance_when(2, std::chrono::seconds(1));
    EXPECT_TRUE(api.fixture().eventually([&] { return !api.fixture().in_flight(run); }));
  }

  // Steps at kStart + i minutes: a candle whose prices grow with i, and the instance's account.
  void push_minutes(std::size_t from, std::size_t count) {
    // The guard is held for the whole batch and released on return, so requests sent afterwards
    // can read the history. A failed ASSERT leaves this helper but not the test that called it.
    auto guard = history->try_write();
    ASSERT_TRUE(guard);
    // A later call has to continue where the last one stopped, as (0, 12) and then (12, 4989) do,
    // to keep the minutes free of gaps and repeats.
    for (std::size_t i = from; i < from + count; ++i) {
      core::runner::run::LiveStep step;
      step.run_id = run;
      step.timestamp_ms = kStart + static_cast<std::int64_t>(i) * kMinute;
      // Minute 4 gives p = 104, so its candle opens at 104, reaches 106 and 102, and closes at
      // 105. Each volume is 1.0, so a folded candle's volume tells how many minutes went into it.
      const double p = 100.0 + static_cast<double>(i);
      sdk::quant::OHLC candle;
      candle.open_time = Instant(std::chrono::milliseconds(step.timestamp_ms));
      candle.open = p;
      candle.high = p + 2;
      candle.low = p - 2;
      candle.close = p + 1;
      candle.volume = 1.0;
      step.candles[kTicker] = candle;
      core::runner::run::AlgorithmSnapshot snapshot;
      // The third value is what the `asset` series reports: 1000 + p, so 1104.0 at minute 4 and
      // 1109.0 at minute 9.
      snapshot.account = core::runner::run::AccountPoint{1000.0, 0.0, 1000.0 + p, p / 100.0, 0.0, std::nullopt};
      step.algorithms[kInstance] = snapshot;
      (*guard)->push(std::move(step));
    }
  }

  // An empty route gives the run's info target without a trailing slash, and an empty query leaves
  // out the question mark.
  std::string live(std::string_view route, std::string_view query = "") const {
    std::string target = "/v1/live/" + kRunner.to_string();
    if (!route.empty()) target += "/" + std::string(route);
    if (!query.empty()) target += "?" + std::string(query);
    return target;
  }
  // Puts the fixture's instance in front of the other fields. An empty tail leaves a trailing `&`,
  // which the account route accepts in the poisoned history test.
  static std::string q(std::string_view tail) {
    return fmt::format("algorithm={}&{}", kInstance.to_string(), tail);
  }
};

TEST_F(LiveRun, AnEmptyHistoryAnswersEveryViewWithNothingYet) {
  auto info = api.get(live(""));
  // Fatal on a wrong status, because the lines below dereference members that an error reply would
  // not have.
  ASSERT_EQ(info.status, 200) << info.body;
  const json::Value body = RunRoutesApi::parsed(info);
  EXPECT_EQ(body.find("run_id")->as_string(), run.to_string());
  EXPECT_EQ(body.find("clock")->as_string(), "live");
  EXPECT_EQ(body.find("steps")->as_unsigned(), 0u);
  EXPECT_TRUE(body.find("history_from")->is_null());
  EXPECT_TRUE(body.find("history_to")->is_null());
  EXPECT_TRUE(body.find("algorithms")->find(kInstance.to_string()));

  // The reply names the source's 1m interval although no candle has arrived, so that value cannot
  // come from the held steps.
  auto data = api.get(live("data", q("ticker=" + kTicker.to_string() + "&interval=5m")));
  ASSERT_EQ(data.status, 200) << data.body;
  EXPECT_EQ(data.body, fmt::format(R"({{"interval":"5m","source_interval":"1m","algorithm_id":"{}","ticker_id":"{}",)"
                                   R"("from":null,"to":null,"candles":[],"indicators":[]}})",
                                   kInstance.to_string(), kTicker.to_string()));
  auto actions = api.get(live("actions", q("ticker=" + kTicker.to_string())));
  ASSERT_EQ(actions.status, 200) << actions.body;
  EXPECT_EQ(actions.body, fmt::format(R"({{"algorithm_id":"{}","ticker_id":"{}","from":null,"to":null,"actions":[],)"
                                      R"("round_trips":[],"unattributed_quantity":0.0}})",
                                      kInstance.to_string(), kTicker.to_string()));
  // `kind` takes a comma-separated list, and the reply repeats it as an array. The asset id comes
  // back although the query did not name it.
  auto account = api.get(live("account", q("kind=margin_call,liquidation")));
  ASSERT_EQ(account.status, 200) << account.body;
  EXPECT_EQ(account.body, fmt::format(R"({{"algorithm_id":"{}","asset_id":"{}","from":null,"to":null,)"
                                      R"("kinds":["margin_call","liquidation"],"events":[]}})",
                                      kInstance.to_string(), kUsd.to_string()));
  auto performance = api.get(live("performance", q("resolution=1m")));
  ASSERT_EQ(performance.status, 200) << performance.body;
  const json::Value page = RunRoutesApi::parsed(performance);
  EXPECT_TRUE(page.find("points")->as_array().empty());
  EXPECT_TRUE(page.find("next_cursor")->is_null());

  // Refusals before the history: no such runner, a runner with no run, an unknown instance.
  EXPECT_EQ(RunRoutesApi::details(api.get("/v1/live/" + kNobody.to_string())),
            live_details("Runner with id " + kNobody.to_string() + " not found", kNobody));
  // This runner is stored but was never started, so the refusal speaks of a missing run and not of
  // a missing runner.
  auto idle = api.get("/v1/live/" + kIdle.to_string());
  EXPECT_EQ(idle.status, 404);
  EXPECT_EQ(message_of(idle), "No live run");
  EXPECT_EQ(RunRoutesApi::details(idle), live_details("Runner " + kIdle.to_string() + " has no run in progress", kIdle));
  // The runner and its run exist here and the instance alone is unknown. The details therefore
  // name kRunner as the runner and put the unknown id in the error text.
  const std::string other = "algorithm=" + kNobody.to_string();
  for (const auto& [route, tail, message] :
       std::initializer_list<std::tuple<std::string_view, std::string, std::string>>{
           {"actions", "&ticker=" + kTicker.to_string(), "Live actions not found"},
           {"account", "", "Live account journal not found"},
           {"performance", "&resolution=1h", "Live performance not found"}}) {
    SCOPED_TRACE(route);
    auto reply = api.get(live(route, other + tail));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(message_of(reply), message);
    EXPECT_EQ(RunRoutesApi::details(reply),
              live_details(fmt::format("Runner {} has no algorithm instance {}", kRunner.to_string(), kNobody.to_string()),
                           kRunner));
  }
}

TEST_F(LiveRun, TheDataWindowFoldsHeldStepsWithinItsLimits) {
  push_minutes(0, 12);
  // Leaves out the interval, so each request below adds its own.
  const std::string base = q("ticker=" + kTicker.to_string());
  auto five = api.get(live("data", base + "&interval=5m"));
  ASSERT_EQ(five.status, 200) << five.body;
  const json::Value window = RunRoutesApi::parsed(five);
  // Minutes 0-4, 5-9 and 10-11: first open, highest high, lowest low, last close, summed volume.
  EXPECT_EQ(json::dump(*window.find("candles")),
            fmt::format("[[{},100.0,106.0,98.0,105.0,5.0],[{},105.0,111.0,103.0,110.0,5.0],[{},110.0,113.0,108.0,112.0,2.0]]",
                        kStart, kStart + 5 * kMinute, kStart + 10 * kMinute));
  // Both ends are opening times of candles: `to` is 00:10, where the last bucket opens, and not
  // 00:11, the time of the last step held.
  EXPECT_EQ(window.find("from")->as_string(), "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(window.find("to")->as_string(), "2024-01-01T00:10:00.000Z");

  // A `from` inside a bucket takes the whole bucket; a `to` inside one the rest of it.
  auto inner = RunRoutesApi::parsed(
      api.get(live("data", base + "&interval=5m&from=2024-01-01T00:06:00Z&to=2024-01-01T00:07:00Z")));
  // The request spans one minute, 00:06 to 00:07, yet the candle has volume 5.0: minutes 5 to 9,
  // with the open of minute 5 (105) and the close of minute 9 (110).
  EXPECT_EQ(json::dump(*inner.find("candles")), fmt::format("[[{},105.0,111.0,103.0,110.0,5.0]]", kStart + 5 * kMinute));
  auto empty = RunRoutesApi::parsed(
      api.get(live("data", base + "&interval=5m&from=2024-01-01T00:07:00Z&to=2024-01-01T00:07:00Z")));
  // Equal ends make an empty window. It is not widened to the bucket around 00:07, unlike the
  // request above, and it is answered without an error.
  EXPECT_TRUE(empty.find("candles")->as_array().empty());
  EXPECT_TRUE(empty.find("from")->is_null());

  // A limit keeps the last candles.
  auto last = RunRoutesApi::parsed(api.get(live("data", base + "&interval=5m&limit=2")));
  // Of the buckets at 00:00, 00:05 and 00:10 the last two stay, so `from` moves to 00:05.
  ASSERT_EQ(last.find("candles")->as_array().size(), 2u);
  EXPECT_EQ(last.find("from")->as_string(), "2024-01-01T00:05:00.000Z");

  struct Refusal {
    std::string query;
    int status;
    std::string error;
  };
  // A zero limit and an interval finer than the source are faults of the request, hence 400. A
  // ticker the instance did not read is something not found, hence 404; kUsd stands in as such an
  // id.
  const Refusal refusals[] = {
      {base + "&interval=5m&limit=0", 400, "`limit` must be at least 1; omit it to ask for the whole window."},
      {base + "&interval=1s", 400,
       fmt::format("Candles at 1s cannot be folded from any interval algorithm instance {} read for ticker {}. It "
                   "read: 1m. A requested interval must be a whole number of the source's candles and share its "
                   "boundaries.",
                   kInstance.to_string(), kTicker.to_string())},
      {q("ticker=" + kUsd.to_string() + "&interval=5m"), 404,
       fmt::format("Algorithm instance {} did not read ticker {} in this run", kInstance.to_string(), kUsd.to_string())},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.query);
    auto reply = api.get(live("data", r.query));
    EXPECT_EQ(reply.status, r.status);
    EXPECT_EQ(RunRoutesApi::details(reply), live_details(r.error, kRunner));
  }

  // 5000 candles are one reply; 5001 need a limit, and a limit may pass the cap.
  push_minutes(12, 4989);
  // 12 + 4989 steps are held, minutes 0 to 5000. 5000 minutes are 3 days, 11 hours and 20 minutes,
  // so `to` falls exactly where the last candle opens and leaves it out.
  auto full = api.get(live("data", base + "&interval=1m&to=2024-01-04T11:20:00Z"));  // minute 5000 excluded
  ASSERT_EQ(full.status, 200) << full.body.substr(0, 300);
  EXPECT_EQ(RunRoutesApi::parsed(full).find("candles")->as_array().size(), 5000u);
  // Without bounds the window holds one candle too many. It is refused and not cut short, so a
  // client cannot mistake part of the window for the whole.
  auto over = api.get(live("data", base + "&interval=1m"));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(message_of(over), "Cannot report live data for this request");
  EXPECT_EQ(RunRoutesApi::details(over),
            live_details("That window holds 5001 candle(s) at 1m, more than the 5000 one response may carry. Ask for "
                         "a shorter window, a coarser interval, or a limit.",
                         kRunner));
  // The limit is larger than the 5001 candles held, so nothing is dropped.
  auto limited = api.get(live("data", base + "&interval=1m&limit=10000"));
  ASSERT_EQ(limited.status, 200);
  EXPECT_EQ(RunRoutesApi::parsed(limited).find("candles")->as_array().size(), 5001u);
}

TEST_F(LiveRun, PerformanceAndInfoFollowTheHistory) {
  push_minutes(0, 10);
  auto info = RunRoutesApi::parsed(api.get(live("")));
  // Ten steps at minutes 0 to 9: `history_to` is the time of the last step, 00:09, and not the end
  // of its minute.
  EXPECT_EQ(info.find("steps")->as_unsigned(), 10u);
  EXPECT_EQ(info.find("history_from")->as_string(), "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(info.find("history_to")->as_string(), "2024-01-01T00:09:00.000Z");

  auto page = RunRoutesApi::parsed(api.get(live("performance", q("resolution=5m&type=asset"))));
  // A point carries the opening time of its bucket and the value of the bucket's last step: minute
  // 4 gives 1104.0 and minute 9 gives 1109.0.
  EXPECT_EQ(json::dump(*page.find("points")), fmt::format("[[{},1104.0],[{},1109.0]]", kStart, kStart + 5 * kMinute));
  // Reading backward from the newest step takes minutes 9, 8 and 7. `prev_cursor` then names
  // minute 6, the next older one, and `next_cursor` is null because nothing newer is held.
  auto backward = RunRoutesApi::parsed(api.get(live("performance", q("resolution=1m&direction=backward&limit=3"))));
  ASSERT_EQ(backward.find("points")->as_array().size(), 3u);
  EXPECT_EQ(backward.find("prev_cursor")->as_string(), "2024-01-01T00:06:00.000Z");
  EXPECT_TRUE(backward.find("next_cursor")->is_null());

  struct Refusal {
    std::string query;
    std::string error;
  };
  // In the second query `percent` would be fine by itself; one series that a spot account lacks
  // refuses the whole request.
  const Refusal refusals[] = {
      {q("resolution=1s"), "Resolution 1s is finer than the 1m step this run steps at"},
      {q("resolution=1h&type=percent,margin_level"),
       fmt::format("Runner {} runs a spot account; the liabilities and margin_level series exist on a margin account only",
                   kRunner.to_string())},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.query);
    auto reply = api.get(live("performance", r.query));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(message_of(reply), "Cannot report live performance for this request");
    EXPECT_EQ(RunRoutesApi::details(reply), live_details(r.error, kRunner));
  }
}

// Steps are pushed first, so the refusals come from the flag and not from an empty history.
// TearDown still expects the run to end with its history in this state.
TEST_F(LiveRun, APoisonedHistoryIsRefusedByEveryView) {
  push_minutes(0, 3);
  {
    // The inner block releases the write guard before the requests below need to read.
    auto guard = history->try_write();
    ASSERT_TRUE(guard);
    (*guard)->poisoned = true;
  }
  const std::string ticker = "ticker=" + kTicker.to_string();
  // The queries are complete, so the reply is not a 400 for the query. The message differs by
  // view, while the details are the same for each.
  const std::pair<std::string, std::string> views[] = {
      {live(""), "Failed to read the live run"},
      {live("data", q(ticker + "&interval=1m")), "Failed to read live data"},
      {live("actions", q(ticker)), "Failed to read live actions"},
      {live("account", q("")), "Failed to read the live account journal"},
      {live("performance", q("resolution=1m")), "Failed to read live performance"},
  };
  for (const auto& [target, message] : views) {
    SCOPED_TRACE(target);
    auto reply = api.get(target);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(message_of(reply), message);
    EXPECT_EQ(RunRoutesApi::details(reply), live_details("IO Error: the live history is poisoned", kRunner));
  }
}

}  // namespace
}  // namespace qv::engine::api::runners

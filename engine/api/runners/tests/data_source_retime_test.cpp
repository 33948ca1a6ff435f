// Re-timing one data source of a runner over a real socket: a new interval and, for a
// historical source, a new range; the refusals of bodies, of unknown runners and sources, and
// of runners that are running or paused.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/runner_store.h"
#include "quarvelline/engine/core/runner/run/run_state.h"
#include "support/json_member.h"
#include "support/reply_body.h"
#include "support/runner_api.h"

namespace qv::engine::api::runners {
namespace {

using namespace std::chrono_literals;
using core::runner::controller::fixture::Behaviour;
using testing::Reply;
using testing::parse;
using testing::message;
using testing::details;
using testing::RunnerApi;

// Fixed ids, so that tests can put records in storage before the API starts and still know their
// paths. kUnknown is not stored by any test here, which makes it a valid id that finds nothing.
const Uuid kRunner = *Uuid::parse("00000000-0000-4000-8000-0000000000e1");
const Uuid kPausedRun = *Uuid::parse("00000000-0000-4000-8000-0000000000e2");
const Uuid kUnknown = *Uuid::parse("00000000-0000-4000-8000-0000000000ff");

// The runner comes first and then the source. Both are plain Uuids, so swapped arguments would
// still compile and would ask for the wrong thing.
std::string path_of(const Uuid& runner, const Uuid& source) {
  return fmt::format("/v1/runner/{}/data/{}", runner.to_string(), source.to_string());
}

// GoogleTest builds a new fixture object for each test, so no runner carries over from one test to
// the next. Start the API before calling the helpers, because they work through its requests.
class DataSourceRetimeTest : public ::testing::Test {
 protected:
  // A runner of `type` holding one source; its id and the source's.
  std::pair<Uuid, Uuid> runner_with(std::string_view type, const std::string& source) {
    // Uses EXPECT with an early return because the fatal ASSERT macros work only in functions that
    // return void. A failed step is reported and yields default ids.
    auto runner = api_.create(testing::create_body(type));
    EXPECT_TRUE(runner);
    if (!runner) return {};
    Reply added = api_.call("POST", fmt::format("/v1/runner/{}/data", runner->to_string()), source);
    EXPECT_EQ(added.status, 201) << added.body;
    // The reply is the new id as a JSON string: 36 characters and two quotes make 38, and
    // substr(1, 36) drops the quotes. Any other length is turned into a text that does not parse,
    // so the check below prints the body.
    auto id = Uuid::parse(added.body.size() == 38 ? added.body.substr(1, 36) : "");
    EXPECT_TRUE(id) << added.body;
    return {*runner, id ? *id : Uuid()};
  }

  std::string source_json(const Uuid& runner, const Uuid& source) {
    // Gives the source as the API shows it, as text, so that two states can be compared with a
    // plain string comparison.
    return json::dump(testing::member_of(testing::member_of(api_.runner_json(runner), "data"), source.to_string()));
  }

  RunnerApi api_{"retime"};
};

// The cases share one simulation and one paper runner and run in order, so each accepted change is
// the starting point for the next. "interval alone keeps the range" expects the range that the
// case before it set; moving or removing cases can therefore break others.
TEST_F(DataSourceRetimeTest, BodiesAreCheckedLikeANewSourceAndARefusalChangesNothing) {
  ASSERT_TRUE(api_.start());
  const auto [simulation, historical] = runner_with("simulation", testing::historical_source());
  const auto [paper, live] = runner_with("paper", testing::live_source());
  const std::string ticker(testing::Assets::btc_usd);
  // Only the two members, without braces, so that a case can add an interval beside them or leave
  // it out.
  const std::string range = R"("start":"2024-03-01T00:00:00Z","end":"2024-05-31T00:00:00Z")";

  // One PATCH request and its outcome. on_live picks the paper runner's live source instead of the
  // simulation's historical one. A filled `error` marks a refusal that comes with structured
  // details, not just plain text.
  struct Case {
    std::string name;
    bool on_live;
    std::string body;
    int status;
    std::string message;  // the ApiResponse message, or a part of the plain-text refusal
    std::string error;    // the details' "error" for the 400s
    std::string after;    // the source as the runner then holds it (empty: unchanged)
  };
  const std::string h = historical.to_string();
  const std::string s = simulation.to_string();
  const std::string l = live.to_string();
  const std::string p = paper.to_string();
  // In the format strings `{{{}` writes one literal brace and then the range. The offset case
  // moves 02:00 at +02:00 to 00:00Z on the same day. The 400s with an `error` are bodies that read
  // well but do not suit the source, such as a range for a live one or only one end of a range;
  // the 422s do not fit the expected shape, and the remaining 400s are not valid JSON.
  const std::vector<Case> cases = {
      {"range and interval", false, fmt::format(R"({{{},"interval":"4h"}})", range), 204, "", "",
       fmt::format(R"({{"type":"historical","start":"2024-03-01T00:00:00Z","end":"2024-05-31T00:00:00Z",)"
                   R"("interval":"4h","ticker":"{}"}})",
                   ticker)},
      {"interval alone keeps the range", false, R"({"interval":"15m"})", 204, "", "",
       fmt::format(R"({{"type":"historical","start":"2024-03-01T00:00:00Z","end":"2024-05-31T00:00:00Z",)"
                   R"("interval":"15m","ticker":"{}"}})",
                   ticker)},
      {"an offset is applied", false,
       R"({"start":"2024-01-01T02:00:00+02:00","end":"2024-01-02T00:00:00Z","interval":"1d"})", 204, "", "",
       fmt::format(R"({{"type":"historical","start":"2024-01-01T00:00:00Z","end":"2024-01-02T00:00:00Z",)"
                   R"("interval":"1d","ticker":"{}"}})",
                   ticker)},
      {"live interval", true, R"({"interval":"5m"})", 204, "", "",
       fmt::format(R"({{"type":"live","ticker":"{}","interval":"5m","venue":"binance"}})", ticker)},
      {"a range on a live source", true, fmt::format(R"({{{},"interval":"1m"}})", range), 400,
       "Failed to update data provider in runner",
       fmt::format("Failed to update runner: Runner Validation Error: Runner {}: Data source {} is a live "
                   "subscription, which has no range \u2014 only its interval can change.",
                   p, l),
       ""},
      {"start alone", false, R"({"start":"2024-03-01T00:00:00Z","interval":"1h"})", 400,
       "Failed to update data provider in runner",
       fmt::format("Failed to update runner: Runner Validation Error: Runner {}: Data source {} needs both ends of "
                   "its new range; only the start was given.",
                   s, h),
       ""},
      {"end alone", false, R"({"end":"2024-03-01T00:00:00Z","interval":"1h"})", 400,
       "Failed to update data provider in runner",
       fmt::format("Failed to update runner: Runner Validation Error: Runner {}: Data source {} needs both ends of "
                   "its new range; only the end was given.",
                   s, h),
       ""},
      {"start after end", false, R"({"start":"2024-06-01T00:00:00Z","end":"2024-03-01T00:00:00Z","interval":"1h"})",
       400, "Failed to update data provider in runner",
       fmt::format("Failed to update runner: Runner Validation Error: Runner {}: Data source {} would start after it "
                   "ends.",
                   s, h),
       ""},
      {"no interval", false, fmt::format("{{{}}}", range), 422, "missing field `interval`", "", ""},
      {"the month alias", false, R"({"interval":"1M"})", 422, "unknown variant `1M`", "", ""},
      {"a bare date", false, R"({"start":"2024-03-01","end":"2024-05-31T00:00:00Z","interval":"1h"})", 422, "", "",
       ""},
      {"a number for the start", false, R"({"start":5,"end":"2024-05-31T00:00:00Z","interval":"1h"})", 422,
       "an RFC 3339 formatted date and time string", "", ""},
      {"a member twice", false, R"({"interval":"1h","interval":"4h"})", 422, "duplicate field `interval`", "", ""},
      {"not JSON", false, R"({"interval":)", 400, "", "", ""},
      {"trailing characters", false, R"({"interval":"1h"} x)", 400, "", "", ""},
      {"an array", false, R"(["1h"])", 422, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid runner = c.on_live ? paper : simulation;
    const Uuid source = c.on_live ? live : historical;
    // Both views are taken before the request, what the API reports and the bytes on disk, so that
    // a refusal can be shown to leave each of them alone.
    const std::string before_json = source_json(runner, source);
    const std::string before_file = api_.stored_bytes(runner);
    Reply r = api_.call("PATCH", path_of(runner, source), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 204) {
      EXPECT_TRUE(r.body.empty()) << r.body;
      // The expected text goes through the same parser and writer as the held source, so its
      // spacing does not matter.
      EXPECT_EQ(source_json(runner, source), json::dump(parse(c.after)));
      // The stored record holds the change too.
      EXPECT_EQ(json::dump(testing::member_of(testing::member_of(parse(api_.stored_bytes(runner)), "data"),
                                              source.to_string())),
                json::dump(parse(c.after)));
      // The checks below are for refusals only and would fail here, since the source has just
      // changed.
      continue;
    }
    // A refusal by the runner's own rules has a message and details to compare exactly. One from
    // reading the body is plain text, which is only searched for a part of its wording.
    if (c.status == 400 && !c.error.empty()) {
      EXPECT_EQ(message(r), c.message);
      // The error is dumped as a JSON string first, which adds its quotes and escapes; that is why
      // its `{}` stands without quotes in the template. Parsing and dumping the whole then gives
      // the writer's own spelling, which also covers the dash in the live-source message.
      EXPECT_EQ(details(r),
                json::dump(parse(fmt::format(R"({{"data_provider_id":"{}","error":{},"runner_id":"{}"}})",
                                             source.to_string(), json::dump(json::Value(c.error)),
                                             runner.to_string()))));
    } else {
      // find matches an empty text at position 0, so a case without a message checks the status
      // alone.
      EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
    }
    EXPECT_EQ(source_json(runner, source), before_json);
    EXPECT_EQ(api_.stored_bytes(runner), before_file) << "a refusal writes nothing";
  }

  // Without a JSON content type the body is not read.
  Reply plain = api_.call("PATCH", path_of(simulation, historical), R"({"interval":"1h"})", "text/plain");
  EXPECT_EQ(plain.status, 415) << plain.body;
}

// The request body is a valid one throughout, so the ids in the path are the only reason for a
// refusal.
TEST_F(DataSourceRetimeTest, UnknownRunnersAndSourcesAnswerNotFound) {
  ASSERT_TRUE(api_.start());
  const auto [simulation, historical] = runner_with("simulation", testing::historical_source());
  const std::string before = api_.stored_bytes(simulation);
  struct Case {
    std::string name;
    Uuid runner;
    Uuid source;
    std::string message;
    std::string details;
  };
  // The two misses are told apart: an unknown runner is named alone in the details, while an
  // unknown source is reported together with the runner that lacks it.
  const std::vector<Case> cases = {
      {"no such runner", kUnknown, historical, "Simulation not found",
       fmt::format(R"({{"runner_id":"{}"}})", kUnknown.to_string())},
      {"no such source", simulation, kUnknown, "Data source not found in simulation",
       fmt::format(R"({{"data_provider_id":"{}","runner_id":"{}"}})", kUnknown.to_string(), simulation.to_string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = api_.call("PATCH", path_of(c.runner, c.source), R"({"interval":"1h"})");
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(message(r), c.message);
    // Compared as raw text, so the member order and the spacing of the details count.
    EXPECT_EQ(details(r), c.details);
  }
  // Checked once after both requests, as neither may touch the runner that does exist.
  EXPECT_EQ(api_.stored_bytes(simulation), before);
  // A path id that is not a UUID is refused before the handler.
  Reply bad = api_.call("PATCH", fmt::format("/v1/runner/{}/data/not-an-id", simulation.to_string()),
                        R"({"interval":"1h"})");
  // A malformed id is a bad request, unlike a well-formed one that matches nothing, which gets 404
  // above.
  EXPECT_EQ(bad.status, 400) << bad.body;
  // This is the request from the "no such source" case. The logged path lacks the /v1 prefix that
  // the request was sent with.
  EXPECT_TRUE(api_.logged("API", log::Level::trace,
                          fmt::format("PATCH /runner/{}/data/{}", simulation.to_string(), kUnknown.to_string())));
}

TEST_F(DataSourceRetimeTest, ARunningRunnerIsRefusedAndAcceptsOnceItHasStopped) {
  // Stored directly under a known id before the API starts, instead of being created through a
  // request.
  const core::runner::records::Runner stored = api_.fixture().store_runner(kRunner, Behaviour::honour);
  ASSERT_TRUE(api_.start());
  // The next line reads the first entry of the map, which would be undefined behaviour on an empty
  // one.
  ASSERT_FALSE(stored.data.empty());
  const Uuid source = stored.data.begin()->first;
  // The same body is sent while the runner runs and after it has stopped, so only the runner's
  // state can explain the different answers.
  const std::string body = R"({"start":"2024-01-01T00:00:00Z","end":"2024-01-10T00:00:00Z","interval":"4h"})";

  Reply started = api_.call("POST", "/v1/runner/" + kRunner.to_string() + "/operate", R"("start")");
  ASSERT_EQ(started.status, 200) << started.body;
  // Taken after the start, so that anything starting writes to the record is not mistaken for an
  // effect of the refused change.
  const std::string before = api_.stored_bytes(kRunner);
  Reply refused = api_.call("PATCH", path_of(kRunner, source), body);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(message(refused), "Runner is already running");
  EXPECT_EQ(details(refused), fmt::format(R"({{"error":"Runner is already running: {}","runner_id":"{}"}})",
                                          kRunner.to_string(), kRunner.to_string()));
  EXPECT_EQ(api_.stored_bytes(kRunner), before);

  Reply stop = api_.call("POST", "/v1/runner/" + kRunner.to_string() + "/operate", R"("stop")");
  // Stopping answers 202 where starting answered 200: the stop is accepted but the run may still
  // be ending, hence the wait below.
  ASSERT_EQ(stop.status, 202) << stop.body;
  // Each check moves the fixture's timers on by one second while any are pending, so a stop that
  // waits on them can finish. Both conditions must hold before the retry: the controller lists no
  // run for this runner, and its registered status is ready again.
  ASSERT_TRUE(api_.fixture().eventually([&] {
    if (api_.fixture().timers().pending() > 0) api_.fixture().timers().advance(1s);
    auto r = api_.fixture().registered(kRunner);
    return api_.fixture().block(api_.fixture().controller().runs_of_runner(kRunner)).empty() && r &&
           r->status == core::runner::records::RunnerStatus::ready;
  }));
  Reply accepted = api_.call("PATCH", path_of(kRunner, source), body);
  EXPECT_EQ(accepted.status, 204) << accepted.body;
  // The 204 carries no body, so the change is confirmed by reading the runner again.
  EXPECT_EQ(json::dump(testing::member_of(testing::member_of(testing::member_of(api_.runner_json(kRunner), "data"),
                                                             source.to_string()),
                                          "interval")),
            R"("4h")");
}

TEST_F(DataSourceRetimeTest, APausedRunnerIsRefused) {
  core::runner::records::Runner r = api_.fixture().store_runner(kRunner, Behaviour::honour);
  // The paused state is built in storage instead of by pausing a live run. The record is changed
  // in this copy and saved over the one store_runner wrote, which has to happen before the API
  // starts.
  r.status = core::runner::records::RunnerStatus::paused;
  r.paused_run = kPausedRun;
  ASSERT_TRUE(core::runner::records::save_runner(files::real_file_system(), r,
                                                 core::runner::records::runner_file_path(api_.storage(), kRunner)));
  // The other half of the paused state: its id matches paused_run in the record and its runner
  // points back to kRunner. Change either id and the two no longer refer to each other.
  core::runner::run::RunState state;
  state.id = kPausedRun;
  state.runner = kRunner;
  state.steps_completed = 3;
  ASSERT_TRUE(core::runner::run::write_run_state(files::real_file_system(), api_.storage(), state));
  ASSERT_TRUE(api_.start());
  // Makes sure the runner really came up as paused; otherwise the refusal below could have another
  // cause.
  ASSERT_EQ(testing::member_of(api_.runner_json(kRunner), "status").as_string(), "paused");

  const Uuid source = r.data.begin()->first;
  const std::string before = api_.stored_bytes(kRunner);
  // Even a change of the interval alone is refused, although no run is executing.
  Reply refused = api_.call("PATCH", path_of(kRunner, source), R"({"interval":"1d"})");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(message(refused), "Runner is paused");
  // The status is the same 409 as for a running runner, so clients tell the two apart by the
  // message. Only this one has a hint, which names the two ways out: stop the paused run, or
  // resume it and let it end.
  EXPECT_EQ(details(refused),
            fmt::format(R"({{"error":"Runner is paused: {}","hint":"stop the paused run to discard it, or resume it )"
                        R"(and let it end, before changing the runner's data sources","runner_id":"{}"}})",
                        kRunner.to_string(), kRunner.to_string()));
  EXPECT_EQ(api_.stored_bytes(kRunner), before);
}

}  // namespace
}  // namespace qv::engine::api::runners

// The runner-management routes over a real socket: creating, reading, listing, changing and
// deleting runners, their data providers and algorithm instances, and the refusals of bodies
// and paths before any handler runs.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/base/json/value.h"
#include "support/json_member.h"
#include "support/reply_body.h"
#include "support/runner_api.h"

namespace qv::engine::api::runners {
namespace {

namespace fs = std::filesystem;
using testing::Assets;
using testing::create_body;
using testing::Reply;
using testing::parse;
using testing::RunnerApi;

// Tells absence by a null pointer and leaves the verdict to the caller, unlike testing::member_of,
// which fails the test. The pointer leads into `v`, so the value must be held in a variable for as
// long as the pointer is used.
const json::Value* member(const json::Value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  return v.as_object().find(name);
}

std::string text_of(const json::Value& v, std::string_view name) {
  const json::Value* m = member(v, name);
  return m && m->is_string() ? m->as_string() : std::string("<none>");
}

// The "details" of an ApiResponse, written compactly.
std::string details(const Reply& r) {
  const json::Value body = parse(r.body);
  const json::Value* d = member(body, "details");
  return d ? json::dump(*d) : std::string("<none>");
}

std::string message(const Reply& r) { return text_of(parse(r.body), "message"); }

// GoogleTest builds a new fixture object for each test, so each one starts its own RunnerApi. The
// fatal assertion in SetUp keeps a test body from running against an API that did not start. Tests
// that expect an empty list or an empty runners folder count on starting without runners.
class RunnerRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(api_.start()); }
  RunnerApi api_{"routes"};
};

TEST_F(RunnerRoutesTest, CreateAnswersTheQuotedIdAndStoresTheRunner) {
  Reply r = api_.call("POST", "/v1/runner", create_body("sweep_simulation", "alpha"));
  ASSERT_EQ(r.status, 201) << r.body;
  // 36 characters of UUID and two quotes make 38. This is an ASSERT because front() and back()
  // below must not be called on an empty body.
  ASSERT_EQ(r.body.size(), 38u) << r.body;
  EXPECT_EQ(r.body.front(), '"');
  EXPECT_EQ(r.body.back(), '"');
  auto id = Uuid::parse(r.body.substr(1, 36));
  ASSERT_TRUE(id);
  EXPECT_EQ(r.body.substr(1, 36), id->to_string()) << "written in lower-case hyphenated form";
  EXPECT_TRUE(fs::exists(api_.runner_file(*id)));

  // The kind asked for is not stored under its own name: "sweep_simulation" comes back as type
  // "simulation" with `sweep` set to true and a "multi_simulated" configuration.
  const json::Value runner = api_.runner_json(*id);
  EXPECT_EQ(text_of(runner, "status"), "ready");
  EXPECT_EQ(text_of(runner, "name"), "alpha");
  EXPECT_EQ(text_of(runner, "type"), "simulation");
  EXPECT_EQ(json::dump(testing::member_of(runner, "sweep")), "true");
  EXPECT_EQ(text_of(testing::member_of(runner, "config"), "type"), "multi_simulated");
  // The file holds the same record as the reply.
  EXPECT_EQ(json::dump(parse(api_.stored_bytes(*id))), json::dump(runner));
  // The log entry spans two lines, the route and then the body as it was read. The text stops
  // after the name, so the remaining fields of the description are left unchecked.
  EXPECT_TRUE(api_.logged_part("API", "POST /runner\nSweepSimulation(SimulationDescription { name: \"alpha\""));

  // The same body again is another runner.
  auto second = api_.create(create_body("sweep_simulation", "alpha"));
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *id);
}

TEST_F(RunnerRoutesTest, CreateRefusalsNestTheRunnerErrorAndWriteNothing) {
  const std::string usd(Assets::usd);
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // Both bodies can be read, so the refusal comes from validating the runner and is a 500 instead
  // of the 422 given to a body of the wrong shape. The second body breaks two rules at once: it
  // holds -1 of one asset and nothing of the primary quote asset. The expected text pins down that
  // the negative amount is the one reported.
  const std::vector<Case> cases = {
      {"empty balances",
       fmt::format(R"({{"type":"simulation","name":"a","initial_balances":[],"primary_quote_asset":"{}",)"
                   R"("maker_fee":0,"taker_fee":0}})",
                   usd),
       fmt::format("Failed to create runner: Runner Validation Error: Initial holdings do not include the primary "
                   "quote asset {}. They hold: nothing.",
                   usd)},
      {"negative balance before the missing quote asset",
       fmt::format(R"({{"type":"paper","name":"a","initial_balances":[{{"asset":"{}","amount":-1}}],)"
                   R"("primary_quote_asset":"{}","maker_fee":0,"taker_fee":0}})",
                   Assets::btc, usd),
       "Failed to create runner: Runner Validation Error: Initial balance cannot be negative"},
  };
  for (const auto& c : cases) {
    Reply r = api_.call("POST", "/v1/runner", c.body);
    EXPECT_EQ(r.status, 500) << c.name << ": " << r.body;
    EXPECT_EQ(message(r), "Failed to create runner") << c.name;
    // The expected text is built as a JSON value and dumped, so that quoting and spacing match
    // what details() yields. Comparing the whole object also shows that "error" is its sole
    // member.
    EXPECT_EQ(details(r), json::dump(json::Value(json::Object::from_members({{"error", json::Value(c.error)}}))))
        << c.name;
  }

  // A live source in a simulation: the kind text names the runner and the source.
  const std::string source = "00000000-0000-4000-8000-00000000f001";
  std::string body = create_body("simulation");
  // Inserting at size() - 1 puts the text just before the closing brace, so the body must end in
  // "}" with nothing after it and already have a member for the leading comma to follow. For
  // example, {"a":1} has 7 characters, and the insertion at 6 gives {"a":1,"data":{...}}.
  body.insert(body.size() - 1, fmt::format(R"(,"data":{{"{}":{}}})", source, testing::live_source()));
  Reply r = api_.call("POST", "/v1/runner", body);
  EXPECT_EQ(r.status, 500) << r.body;
  const std::string error = text_of(testing::member_of(parse(r.body), "details"), "error");
  // The refused runner's id is not known to the test, so the message is matched by its beginning
  // and its end, leaving the id in between open.
  EXPECT_TRUE(error.starts_with("Failed to create runner: Runner Validation Error: Runner ")) << error;
  EXPECT_TRUE(error.ends_with(fmt::format(
      ": Data source {} is a live subscription, and a simulation replays history \u2014 it binds only historical "
      "sources.",
      source)))
      << error;
  EXPECT_TRUE(api_.logged_part("RUNNER", "does not match the runner's kind (simulation)."));

  // None of the three refused bodies may leave a trace, neither in the list the API serves nor on
  // disk. fs::is_empty throws on a path that does not exist, so the runners folder has to be there
  // even though no runner was created.
  EXPECT_EQ(parse(api_.call("GET", "/v1/runner").body), parse("[]"));
  EXPECT_TRUE(fs::is_empty(api_.storage() / "runners"));
}

TEST_F(RunnerRoutesTest, BodiesThatDoNotReadAreRefusedBeforeTheHandler) {
  // The cases below cut and patch this text, so they depend on its layout: `type` must be the
  // first member, "0.001" must occur as a fee, and the last character must be the closing brace.
  const std::string good = create_body();
  // Works on a copy, so one case cannot spoil the next. `extra` goes in before the closing brace
  // and must bring its own leading comma.
  auto with = [&](std::string_view extra) {
    std::string b = good;
    b.insert(b.size() - 1, extra);
    return b;
  };
  const std::string source = "00000000-0000-4000-8000-00000000f001";
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    int status;
    std::string says;  // a part of the plain-text refusal
  };
  // The statuses separate three stages: 415 for the media type, 400 for text that is not one JSON
  // value, 422 for JSON that does not fit a runner. Cutting at the first comma swaps or drops the
  // tag: {"type":"x","name":"n"} becomes {"type":"Simulation","name":"n"} or {"name":"n"}. The
  // fee's position is looked up in `good` but used on the extended body, which works because the
  // extension comes after it.
  const std::vector<Case> cases = {
      {"plain text", good, "text/plain", 415, "Content-Type"},
      {"a trailing value", good + " {}", "application/json", 400, ""},
      {"a capitalised type", std::string(R"({"type":"Simulation")") + good.substr(good.find(',')),
       "application/json", 422, "unknown variant `Simulation`"},
      {"no type", std::string("{").append(good.substr(good.find(',') + 1)), "application/json", 422, "missing field `type`"},
      {"a string fee", with(R"(,"margin":null)").replace(good.find("0.001"), 5, "\"0.001\""), "application/json", 422,
       "expected f64"},
      {"{} as margin", with(R"(,"margin":{})"), "application/json", 422, "leverage_levels"},
      {"an array as data", with(R"(,"data":[])"), "application/json", 422, "invalid type: sequence, expected a map"},
      {"a data key that is no UUID", with(fmt::format(R"(,"data":{{"abc":{}}})", testing::historical_source())),
       "application/json", 422, "UUID parsing failed"},
      {"a name given twice", with(R"(,"name":"again")"), "application/json", 422, "duplicate field `name`"},
      {"the interval 1M",
       with(fmt::format(R"(,"data":{{"{}":{}}})", source,
                        std::string(testing::historical_source()).replace(testing::historical_source().find("1h"), 2, "1M"))),
       "application/json", 422, "unknown variant `1M`"},
      {"historic", with(fmt::format(R"(,"data":{{"{}":{{"type":"historic","ticker":"{}"}}}})", source, Assets::btc_usd)),
       "application/json", 422, "unknown variant `historic`"},
  };
  for (const auto& c : cases) {
    // Starts each case with an empty log, so that a "POST /runner" line found below can be laid to
    // this request.
    api_.clear_log();
    Reply r = api_.call("POST", "/v1/runner", c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // These refusals are plain text and not the JSON that message() and details() read, so the
    // checks search the raw body.
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8") << c.name;
    // An empty `says` is found at position 0 of any text, so the trailing-value case checks the
    // status and the content type but not the wording.
    EXPECT_NE(r.body.find(c.says), std::string::npos) << c.name << ": " << r.body;
    EXPECT_FALSE(api_.logged_part("API", "POST /runner")) << c.name << " reached the handler";
  }
  // A body over 2 MiB is refused from its announced length, before it is read. (The head alone
  // is sent: a client still sending when the refusal comes may lose the answer to the reset.)
  Reply large = api_.send("POST", "/v1/runner",
                          {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(2'097'153)}});
  // 2 MiB is 2 * 1024 * 1024 = 2,097,152 bytes, so the announced length is one byte past the
  // limit.
  EXPECT_EQ(large.status, 413) << large.body;
  EXPECT_NE(large.body.find("length limit"), std::string::npos) << large.body;
  // This has to come before the create() below, which does store a runner.
  EXPECT_TRUE(fs::is_empty(api_.storage() / "runners"));

  // The same body reads once nothing follows it but white space.
  EXPECT_TRUE(api_.create(good + " \n\t"));
}

TEST_F(RunnerRoutesTest, PathIdsAreReadByTheRouter) {
  auto id = api_.create(create_body());
  ASSERT_TRUE(id);
  std::string upper = id->to_string();
  // std::toupper is undefined for negative values, which a plain char can hold, hence the cast
  // through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Drops what creating the runner logged, so that the missing "GET /runner/" line speaks for the
  // malformed request alone.
  api_.clear_log();
  Reply bad = api_.call("GET", "/v1/runner/not-a-uuid");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Invalid URL: ")) << bad.body;
  EXPECT_FALSE(api_.logged_part("API", "GET /runner/")) << api_.all_lines();

  // The id is sent once in capitals and once in braces; the triple braces in the format string
  // yield a literal "{", the id and a literal "}". Both must be logged in the lower-case
  // hyphenated form, which shows that the handler works with a parsed id and not with the text of
  // the path.
  for (const std::string& form : {upper, fmt::format("{{{}}}", id->to_string())}) {
    api_.clear_log();
    Reply r = api_.call("GET", "/v1/runner/" + form);
    EXPECT_EQ(r.status, 200) << form;
    EXPECT_TRUE(api_.logged("API", log::Level::trace, "GET /runner/" + id->to_string())) << api_.all_lines();
  }
  // The path has other methods but no PUT, so the answer is 405 and not 404.
  EXPECT_EQ(api_.call("PUT", "/v1/runner", create_body()).status, 405);
  EXPECT_EQ(api_.call_without_token("GET", "/v1/runner").status, 401);

  // A well-formed id that belongs to no runner passes the router and is refused with 404, not the
  // 400 of a malformed one. The two routes word it differently: reading the runner echoes the id
  // in `details`, while listing its algorithms speaks of a simulation and sends null details.
  const std::string unknown = "00000000-0000-4000-8000-0000000000ff";
  Reply missing = api_.call("GET", "/v1/runner/" + unknown);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(message(missing), "Runner not found");
  EXPECT_EQ(details(missing), fmt::format(R"({{"id":"{}"}})", unknown));
  Reply algorithms = api_.call("GET", "/v1/runner/" + unknown + "/algorithm");
  EXPECT_EQ(algorithms.status, 404);
  EXPECT_EQ(message(algorithms), "Simulation not found");
  EXPECT_EQ(details(algorithms), "null");
}

TEST_F(RunnerRoutesTest, ListingFiltersByKind) {
  auto sim = api_.create(create_body("multi_simulation", "s"));
  auto paper = api_.create(create_body("paper", "p"));
  ASSERT_TRUE(sim && paper);
  // Returns the ids sorted, because the order of the listing is not under test, and `both` is
  // sorted the same way to match. A reply that is not an array gives an empty vector, which then
  // fails the comparison at the call.
  auto ids_of = [&](const std::string& target) {
    Reply r = api_.call("GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    std::vector<std::string> out;
    const json::Value list = parse(r.body);
    if (list.is_array()) {
      for (const auto& entry : list.as_array()) out.push_back(text_of(entry, "id"));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> both{sim->to_string(), paper->to_string()};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(ids_of("/v1/runner"), both);
  EXPECT_EQ(ids_of("/v1/runner?type=all"), both);
  // The filter groups kinds: "simulation" finds the runner created as multi_simulation, and "live"
  // below finds the paper one.
  EXPECT_EQ(ids_of("/v1/runner?type=simulation"), std::vector<std::string>{sim->to_string()});
  EXPECT_EQ(ids_of("/v1/runner?limit=5&type=live"), std::vector<std::string>{paper->to_string()});
  // When `type` is given twice the last one counts: live, then all, lists both runners.
  EXPECT_EQ(ids_of("/v1/runner?type=live&type=all"), both);
  EXPECT_TRUE(api_.logged("API", log::Level::trace, R"(Query params: {"type": "all"})")) << api_.all_lines();

  // The filter values are matched by exact case, and an empty value is refused instead of being
  // treated as an absent one. "paper" names a kind of runner but is not a filter value; such
  // runners are found under "live".
  for (std::string_view type : {"Simulation", "", "paper"}) {
    Reply r = api_.call("GET", fmt::format("/v1/runner?type={}", type));
    EXPECT_EQ(r.status, 400) << type;
    EXPECT_EQ(message(r), "Invalid query parameter for type");
    EXPECT_EQ(details(r), fmt::format(R"({{"accepted":["all","simulation","live"],"type":"{}"}})", type));
  }
  // A "%" without two hex digits is kept as written: the rest of the query reads, and a value
  // holding one is refused as the value it is.
  EXPECT_EQ(ids_of("/v1/runner?type=simulation&x=%zz"), std::vector<std::string>{sim->to_string()});
  // %6C is the letter l, so the value decodes to "live" and the filter applies, although the name
  // of the pair before it holds an escape that cannot be decoded.
  EXPECT_EQ(ids_of("/v1/runner?%G1=2&type=%6Cive"), std::vector<std::string>{paper->to_string()});
  // "live%" is not cut back to the accepted "live", and `details` must echo each value just as it
  // was sent. The lone "%" that ends the query must not disturb the reading of `type`.
  for (std::string_view type : {"%zz", "live%", "%4"}) {
    Reply r = api_.call("GET", fmt::format("/v1/runner?type={}&other=%", type));
    EXPECT_EQ(r.status, 400) << type;
    EXPECT_EQ(details(r), fmt::format(R"({{"accepted":["all","simulation","live"],"type":"{}"}})", type));
  }
}

TEST_F(RunnerRoutesTest, UpdatesApplyWholeOrNotAtAll) {
  auto id = api_.create(create_body("simulation", "before"));
  ASSERT_TRUE(id);
  const std::string target = "/v1/runner/" + id->to_string();
  const std::string config_usd = fmt::format(
      R"("config":{{"type":"multi_simulated","initial_holdings":{{"{}":5}},"primary_quote_asset":"{}","taker_fee":0.1,"maker_fee":0.2}})",
      Assets::usd, Assets::usd);
  // With no holdings at all, the primary quote asset cannot be among them, so this configuration
  // breaks the same rule that creation checks.
  const std::string config_empty = fmt::format(
      R"("config":{{"type":"simulated","initial_holdings":{{}},"primary_quote_asset":"{}","taker_fee":0,"maker_fee":0}})",
      Assets::usd);
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;  // the end of the "error" detail
    std::string name_after;
    bool favourite_after;
  };
  // The cases run in order against one runner, so each expectation builds on the case before it:
  // once the second sets "after" and true, the refused updates must still show both. An unknown
  // member is ignored and a null favourite leaves the value alone, but an empty name is a real
  // change. The name "lost" comes with a bad configuration and must not be applied on its own.
  const std::vector<Case> cases = {
      {"only the tag", R"({"type":"simulation"})", 204, "", "before", false},
      {"name and favourite", R"({"is_favorite":true,"type":"simulation","name":"after","extra":1})", 204, "", "after",
       true},
      {"a null favourite", R"({"type":"simulation","is_favorite":null})", 204, "", "after", true},
      {"the other kind", R"({"type":"paper","name":"x"})", 404,
       fmt::format("Runner {}: This update addresses a different kind of runner \u2014 this one is a simulation.",
                   id->to_string()),
       "after", true},
      {"a name with empty holdings", fmt::format(R"({{"type":"simulation","name":"lost",{}}})", config_empty), 404,
       fmt::format("Initial holdings do not include the primary quote asset {}. They hold: nothing.", Assets::usd),
       "after", true},
      {"a multi configuration", fmt::format(R"({{"type":"simulation","name":"",{}}})", config_usd), 204, "", "", true},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, so that a refusal can be held to leaving the file the same byte
    // for byte, not merely equal as JSON.
    const std::string before = api_.stored_bytes(*id);
    Reply r = api_.call("PATCH", target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 204) {
      EXPECT_TRUE(r.body.empty()) << c.name;
    } else {
      EXPECT_EQ(message(r), "Failed to update runner") << c.name;
      const json::Value d = testing::member_of(parse(r.body), "details");
      EXPECT_EQ(text_of(d, "id"), id->to_string());
      EXPECT_EQ(text_of(d, "error"), "Failed to update runner: Runner Validation Error: " + c.error) << c.name;
      EXPECT_EQ(api_.stored_bytes(*id), before) << c.name << ": runner.json changed";
    }
    // Read back after refusals as well as successes, then compared with the file, so that the
    // served record and the stored one cannot drift apart unnoticed.
    const json::Value runner = api_.runner_json(*id);
    EXPECT_EQ(text_of(runner, "name"), c.name_after) << c.name;
    EXPECT_EQ(json::dump(testing::member_of(runner, "is_favorite")), c.favourite_after ? "true" : "false") << c.name;
    EXPECT_EQ(json::dump(parse(api_.stored_bytes(*id))), json::dump(runner)) << c.name;
  }
  EXPECT_EQ(text_of(testing::member_of(api_.runner_json(*id), "config"), "type"), "multi_simulated");

  const std::string unknown = "00000000-0000-4000-8000-0000000000ff";
  Reply missing = api_.call("PATCH", "/v1/runner/" + unknown, R"({"type":"simulation"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(details(missing), fmt::format(R"({{"error":"Runner not found with ID: {}","id":"{}"}})", unknown, unknown));
  // A repeated member is refused when the body is read, as it is on creation, instead of letting
  // one of the two names win.
  EXPECT_EQ(api_.call("PATCH", target, R"({"type":"simulation","name":"a","name":"b"})").status, 422);
}

TEST_F(RunnerRoutesTest, ADataSourceStartMayEndInWhiteSpaceButNotBeginWithIt) {
  auto id = api_.create(create_body("simulation"));
  ASSERT_TRUE(id);
  const std::string target = "/v1/runner/" + id->to_string() + "/data";
  const std::string good = testing::historical_source();
  // Swaps the start inside the JSON text without escaping it, so `start` must already be valid
  // inside a JSON string. The source has to contain exactly this timestamp; otherwise find() gives
  // npos and replace() throws.
  const auto with_start = [&](std::string_view start) {
    std::string body = good;
    return body.replace(body.find("2024-01-01T00:00:00Z"), std::string_view("2024-01-01T00:00:00Z").size(), start);
  };
  struct Case {
    std::string start;
    int status;
    std::string reason;  // a fragment of the refusal
  };
  // The second start is 01:00 at an offset of +01:00, which is 00:00 UTC and so the same instant
  // as the original; that is why both accepted cases can be compared with `good`. Its \t and \n
  // stand in a raw string, so they reach the server as JSON escapes and become white space there.
  // In the last case the space is allowed, but the dot after it is left over.
  const Case cases[] = {
      {"2024-01-01T00:00:00Z ", 201, ""},
      {R"(2024-01-01T01:00:00+01:00\t\n)", 201, ""},
      {" 2024-01-01T00:00:00Z", 422, "start: input contains invalid characters"},
      {"2024-01-01T00:00:00Z .", 422, "start: trailing input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    Reply reply = api_.call("POST", target, with_start(c.start));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status != 201) {
      EXPECT_NE(reply.body.find(c.reason), std::string::npos) << reply.body;
      continue;
    }
    // The reply is the new provider's id as a JSON string, which is also its key under "data". The
    // result is copied into `stored` because member_of returns a reference into a temporary that
    // ends with this statement.
    const json::Value stored = testing::member_of(testing::member_of(api_.runner_json(*id), "data"), parse(reply.body).as_string());
    EXPECT_EQ(json::dump(stored), json::dump(parse(good))) << "written back in UTC with a Z";
  }
}

TEST_F(RunnerRoutesTest, DataProvidersAreAddedAndRemoved) {
  auto id = api_.create(create_body("simulation"));
  ASSERT_TRUE(id);
  const std::string target = "/v1/runner/" + id->to_string() + "/data";

  // The same source posted twice makes two providers with ids of their own; nothing is merged.
  Reply first = api_.call("POST", target, testing::historical_source());
  Reply second = api_.call("POST", target, testing::historical_source());
  ASSERT_EQ(first.status, 201) << first.body;
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_NE(first.body, second.body);
  const std::string a = parse(first.body).as_string();
  const std::string b = parse(second.body).as_string();
  json::Value data = testing::member_of(api_.runner_json(*id), "data");
  EXPECT_EQ(data.as_object().size(), 2u);
  EXPECT_EQ(json::dump(testing::member_of(data, a)), json::dump(parse(testing::historical_source())));

  // A live source does not fit a simulation: the description comes back in the details.
  const std::string before = api_.stored_bytes(*id);
  Reply live = api_.call("POST", target, testing::live_source());
  EXPECT_EQ(live.status, 400);
  EXPECT_EQ(message(live), "Failed to add data provider to runner");
  const json::Value d = testing::member_of(parse(live.body), "details");
  // On a refused addition there is no id yet, so `data_provider_id` carries the whole description
  // that was sent.
  EXPECT_EQ(json::dump(testing::member_of(d, "data_provider_id")),
            fmt::format(R"({{"interval":"1m","ticker":"{}","type":"live","venue":"binance"}})", Assets::btc_usd));
  EXPECT_TRUE(text_of(d, "error").starts_with("Failed to update runner: Runner Validation Error: Runner "));
  EXPECT_EQ(api_.stored_bytes(*id), before);

  // An instance bound to a twice, then a removal listing a twice and an unknown id.
  Reply algorithm =
      api_.call("POST", "/v1/runner/" + id->to_string() + "/algorithm",
                testing::algorithm_body(fmt::format(R"(["{}","{}","{}"])", a, b, a)));
  ASSERT_EQ(algorithm.status, 201) << algorithm.body;
  const std::string unknown = "00000000-0000-4000-8000-0000000000ee";
  Reply removed = api_.call("DELETE", target, fmt::format(R"(["{}","{}","{}"])", a, unknown, a));
  // An unknown id does not fail the removal: it is logged as a warning and the known ids are still
  // removed.
  EXPECT_EQ(removed.status, 204) << removed.body;
  EXPECT_TRUE(api_.logged("RUNNER", log::Level::warn,
                          fmt::format("Data provider {} not found in runner {}", unknown, id->to_string())));
  const json::Value runner = api_.runner_json(*id);
  EXPECT_EQ(testing::member_of(runner, "data").as_object().size(), 1u);
  // Removing a provider from the runner also takes it out of the instances bound to it: [a, b, a]
  // becomes [b]. The reference stays valid because `runner` is a named local that outlives it.
  const json::Value& instance = testing::member_of(runner, "algorithms").as_object().begin()->value;
  EXPECT_EQ(json::dump(testing::member_of(instance, "data_sources")), fmt::format(R"(["{}"])", b));
  // An empty list is accepted as a removal of nothing.
  EXPECT_EQ(api_.call("DELETE", target, "[]").status, 204);

  // Both data routes answer 400 for a runner that does not exist, where reading or updating one
  // answers 404.
  const std::string nobody = "00000000-0000-4000-8000-0000000000ff";
  Reply add_missing = api_.call("POST", "/v1/runner/" + nobody + "/data", testing::historical_source());
  EXPECT_EQ(add_missing.status, 400);
  EXPECT_EQ(text_of(testing::member_of(parse(add_missing.body), "details"), "error"), "Runner not found with ID: " + nobody);
  Reply remove_missing = api_.call("DELETE", "/v1/runner/" + nobody + "/data", fmt::format(R"(["{}"])", a));
  EXPECT_EQ(remove_missing.status, 400);
  // Here `data_provider_id` is the list of ids from the request, not a description as in the
  // refused addition.
  EXPECT_EQ(details(remove_missing),
            fmt::format(R"({{"data_provider_id":["{}"],"error":"Runner not found with ID: {}","runner_id":"{}"}})", a,
                        nobody, nobody));
  // A failed addition must not bring a record into being for the unknown runner.
  EXPECT_FALSE(fs::exists(api_.runner_file(*Uuid::parse(nobody))));
}

TEST_F(RunnerRoutesTest, AlgorithmInstancesAreAddedChangedAndRemoved) {
  auto id = api_.create(create_body("simulation"));
  ASSERT_TRUE(id);
  const std::string base = "/v1/runner/" + id->to_string() + "/algorithm";
  // None of these ids belongs to a data provider of the runner, yet the steps below bind them, so
  // an instance's sources are not checked against the runner's data.
  const std::string a = "00000000-0000-4000-8000-00000000000a";
  const std::string b = "00000000-0000-4000-8000-00000000000b";
  const std::string c = "00000000-0000-4000-8000-00000000000c";

  Reply empty = api_.call("GET", base);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");

  Reply added = api_.call("POST", base, testing::algorithm_body(fmt::format(R"(["{}","{}"])", a, c)));
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(message(added), "Algorithm added to runner.");
  // Unlike creating a runner or adding a provider, which answer with a bare quoted id, this route
  // puts the new id inside `details`.
  const std::string instance = text_of(testing::member_of(parse(added.body), "details"), "algorithm_instance_id");
  EXPECT_EQ(text_of(testing::member_of(parse(added.body), "details"), "runner_id"), id->to_string());
  // This second instance is left alone from here on; it is the one still listed at the end.
  Reply again = api_.call("POST", base, testing::algorithm_body());
  ASSERT_EQ(again.status, 201);
  EXPECT_NE(text_of(testing::member_of(parse(again.body), "details"), "algorithm_instance_id"), instance);

  const std::string one = base + "/" + instance;
  // Fetches the runner anew on each call, so every step is judged by the state it left behind.
  auto sources = [&] {
    const json::Value runner = api_.runner_json(*id);
    return json::dump(testing::member_of(testing::member_of(testing::member_of(runner, "algorithms"), instance), "data_sources"));
  };
  struct Step {
    std::string body;
    std::string sources_after;
  };
  // The steps build on each other, starting from [a, c]. Adding b, a, b skips the a already there
  // and takes b once, at the end: [a, c, b]. Removing c and an unknown id leaves [a, b], and
  // adding nothing keeps that. The second step puts `type` after `data`, so the tag need not come
  // first.
  const std::vector<Step> steps = {
      {fmt::format(R"({{"type":"add_data_provider","data":["{}","{}","{}"]}})", b, a, b),
       fmt::format(R"(["{}","{}","{}"])", a, c, b)},
      {fmt::format(R"({{"data":["{}","00000000-0000-4000-8000-0000000000ee"],"type":"remove_data_provider"}})", c),
       fmt::format(R"(["{}","{}"])", a, b)},
      {R"({"type":"add_data_provider","data":[]})", fmt::format(R"(["{}","{}"])", a, b)},
  };
  for (const auto& step : steps) {
    Reply r = api_.call("PATCH", one, step.body);
    EXPECT_EQ(r.status, 202) << step.body << ": " << r.body;
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(sources(), step.sources_after) << step.body;
  }
  // New parameters replace the old ones as a whole: after {"x":1} and then {"y":2}, no x remains.
  EXPECT_EQ(api_.call("PATCH", one, R"({"type":"change_parameters","params":{"x":1}})").status, 202);
  EXPECT_EQ(api_.call("PATCH", one, R"({"type":"change_parameters","params":{"y":2}})").status, 202);
  const json::Value changed = testing::member_of(testing::member_of(api_.runner_json(*id), "algorithms"), instance);
  EXPECT_EQ(json::dump(testing::member_of(changed, "parameters")), R"({"y":2})");
  // The logged path is not the requested one: it says "algorithms" and ends in "/data", so a
  // search of the log has to use this spelling.
  EXPECT_TRUE(api_.logged("API", log::Level::trace,
                          fmt::format("PATCH /runner/{}/algorithms/{}/data", id->to_string(), instance)));

  const std::string nobody = "00000000-0000-4000-8000-0000000000ff";
  // The runner is looked up before the instance, so an existing instance id under an unknown
  // runner is reported as a missing simulation. Null params still pass the reading of the body,
  // otherwise the answer would be 422.
  Reply no_runner = api_.call("PATCH", "/v1/runner/" + nobody + "/algorithm/" + instance,
                              R"({"type":"change_parameters","params":null})");
  EXPECT_EQ(no_runner.status, 404);
  EXPECT_EQ(message(no_runner), "Simulation not found");
  Reply no_instance = api_.call("PATCH", base + "/" + nobody, R"({"type":"change_parameters","params":null})");
  EXPECT_EQ(no_instance.status, 404);
  EXPECT_EQ(message(no_instance), "Algorithm not found in simulation");
  EXPECT_EQ(details(no_instance), "null");
  EXPECT_EQ(api_.call("PATCH", one, R"({"type":"rename","params":null})").status, 422);

  EXPECT_EQ(api_.call("DELETE", one).status, 204);
  // Repeating the removal must give the same refusal each time. Its `details` is a bare JSON
  // string and not an object, so the expected text is dumped as a string value to get its quotes.
  for (int i = 0; i < 2; ++i) {
    Reply gone = api_.call("DELETE", one);
    EXPECT_EQ(gone.status, 400);
    EXPECT_EQ(message(gone), "Failed to remove algorithm from simulation");
    EXPECT_EQ(details(gone),
              json::dump(json::Value(fmt::format(
                  "Failed to update runner: Runner Validation Error: Algorithm with id {} not found.", instance))));
  }
  // An unknown runner gives 404 when removing an instance but 400 when adding one, while an
  // unknown instance in a known runner gives 400 above.
  EXPECT_EQ(api_.call("DELETE", "/v1/runner/" + nobody + "/algorithm/" + instance).status, 404);
  Reply add_missing = api_.call("POST", "/v1/runner/" + nobody + "/algorithm", testing::algorithm_body());
  EXPECT_EQ(add_missing.status, 400);
  EXPECT_EQ(text_of(testing::member_of(parse(add_missing.body), "details"), "error"), "Runner not found with ID: " + nobody);
  Reply listed = api_.call("GET", base);
  // What remains is the second instance, so removing the first did not touch it.
  EXPECT_EQ(parse(listed.body).as_array().size(), 1u);
}

TEST_F(RunnerRoutesTest, DeletingRemovesTheRecordAndKeepsTheFolder) {
  auto id = api_.create(create_body());
  auto orphan = api_.create(create_body("paper", "orphan"));
  ASSERT_TRUE(id && orphan);
  // Stands for a run's folder, lying next to runner.json in the runner's own folder. It makes that
  // folder non-empty, so a deletion that cleared the whole folder would be caught.
  const fs::path run_folder = api_.runner_file(*id).parent_path() / "00000000-0000-4000-8000-0000000000aa";
  fs::create_directories(run_folder);

  Reply deleted = api_.call("DELETE", "/v1/runner/" + id->to_string());
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_TRUE(deleted.body.empty());
  EXPECT_FALSE(fs::exists(api_.runner_file(*id)));
  EXPECT_TRUE(fs::exists(run_folder)) << "the runner's runs stay on disk";
  EXPECT_EQ(api_.call("GET", "/v1/runner/" + id->to_string()).status, 404);
  EXPECT_TRUE(api_.logged("API", log::Level::trace, "DELETE /runner/" + id->to_string()));

  // The runner is gone for the API too, not just from disk, so deleting it again is a 404.
  Reply again = api_.call("DELETE", "/v1/runner/" + id->to_string());
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(message(again), "Failed to delete runner");
  EXPECT_EQ(details(again),
            fmt::format(R"({{"error":"Runner not found with ID: {}","id":"{}"}})", id->to_string(), id->to_string()));

  // A record already gone from disk does not stop the deletion.
  fs::remove(api_.runner_file(*orphan));
  // The API still knows the runner although its file was removed behind its back, so the deletion
  // succeeds, and the empty list below shows that it took effect.
  EXPECT_EQ(api_.call("DELETE", "/v1/runner/" + orphan->to_string()).status, 204);
  EXPECT_EQ(parse(api_.call("GET", "/v1/runner").body), parse("[]"));
  EXPECT_EQ(api_.call("DELETE", "/v1/runner/not-a-uuid").status, 400);
}

}  // namespace
}  // namespace qv::engine::api::runners

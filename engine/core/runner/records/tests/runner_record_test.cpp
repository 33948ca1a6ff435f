/*
 * Pins down the stored form of a runner record: its JSON text, the exact messages for refused
 * input, the paths under the storage folder and the texts of runner errors. Test texts are written
 * with placeholders such as $RUNNER, which sub turns into ids before the reader sees them.
 * runner_object builds a complete, valid runner and appends extra members to it, so a case can
 * state only what differs. Accepted input is mostly checked by writing it back and comparing text,
 * refused input through what_of, which drops the position from the message.
 */
#include "quarvelline/engine/core/runner/records/runner.h"

#include <string>

#include <gtest/gtest.h>

#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/runner_error.h"

namespace qv::engine::core::runner::records {
namespace {

// Each id repeats its own digit, so a value that lands in the wrong member is easy to spot in a
// failed text comparison.
constexpr std::string_view kRunner = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kSource = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kInstance = "33333333-3333-4333-8333-333333333333";
constexpr std::string_view kDefinition = "44444444-4444-4444-8444-444444444444";
constexpr std::string_view kTicker = "55555555-5555-4555-8555-555555555555";
constexpr std::string_view kUsd = "66666666-6666-4666-8666-666666666666";
constexpr std::string_view kRun = "77777777-7777-4777-8777-777777777777";

// Text without placeholders passes through unchanged, so applying this twice does no harm, and
// several tests do so.
std::string sub(std::string text) {
  // $RUNNER must come before $RUN, its own prefix. The other way round, "$RUNNER" would turn into
  // the run's id followed by "NER".
  const std::pair<std::string_view, std::string_view> names[] = {
      {"$RUNNER", kRunner}, {"$SOURCE", kSource}, {"$INSTANCE", kInstance}, {"$DEF", kDefinition},
      {"$TICKER", kTicker}, {"$USD", kUsd},       {"$RUN", kRun}};
  for (const auto& [name, value] : names) {
    // The search starts from the front after each replacement. It ends because no id contains a
    // `$`, so a replacement never creates a new match.
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

// The message of a failed read without its position.
template <class T>
std::string what_of(const std::string& text) {
  auto r = json::from_text<T>(text);
  // A text that was read although a refusal was expected yields this marker, so the comparison
  // fails and shows what happened.
  if (r) return "(read)";
  const std::string& m = r.error().message();
  return m.substr(0, m.rfind(" at line "));
}

// Still holds $USD placeholders, so it must go through sub before it is parsed. It leaves out
// `margin`, which the writer then shows as null.
const std::string kConfig =
    R"({"type":"simulated","initial_holdings":{"$USD":1000},"primary_quote_asset":"$USD","taker_fee":0.001,"maker_fee":0.0005})";

// The extra members follow the config inside the same object, so a non-empty argument has to begin
// with a comma. Repeating a member that is already present is allowed here and is how the
// duplicate field case is made.
std::string runner_object(const std::string& extra_members) {
  return sub(R"({"type":"simulation","id":"$RUNNER","name":"Trend","status":"ready",)"
             R"("created_at":"2024-03-01T10:00:00.123Z","is_favorite":false,)"
             R"("data":{"$SOURCE":{"type":"historical","start":"2024-01-01T00:00:00Z","end":"2024-02-01T00:00:00Z","interval":"1h","ticker":"$TICKER"}},)"
             R"("algorithms":{"$INSTANCE":{"id":"$DEF","label":"fast","parameters":{"period":14},"data_sources":["$SOURCE"]}},)"
             R"("config":)" + kConfig + extra_members + "}");
}

TEST(RunnerRecordTest, WritesPrettyInDeclaredOrderAndReadsItBack) {
  auto runner = runner_from_json(runner_object(""));
  ASSERT_TRUE(runner) << runner.error().message();
  EXPECT_FALSE(runner->paused_run);
  EXPECT_FALSE(runner->sweep);
  EXPECT_FALSE(runner->last_run_at);
  // The input left out last_run_at, margin, paused_run and sweep, yet all four are written, three
  // as null and sweep as false. The holding 1000 comes back as 1000.0 because it is a
  // floating-point amount, while the parameter 14 stays an integer because parameters are kept as
  // they were given.
  const std::string want = sub(R"({
  "type": "simulation",
  "id": "$RUNNER",
  "name": "Trend",
  "status": "ready",
  "created_at": "2024-03-01T10:00:00.123Z",
  "last_run_at": null,
  "is_favorite": false,
  "data": {
    "$SOURCE": {
      "type": "historical",
      "start": "2024-01-01T00:00:00Z",
      "end": "2024-02-01T00:00:00Z",
      "interval": "1h",
      "ticker": "$TICKER"
    }
  },
  "algorithms": {
    "$INSTANCE": {
      "id": "$DEF",
      "label": "fast",
      "parameters": {
        "period": 14
      },
      "data_sources": [
        "$SOURCE"
      ]
    }
  },
  "config": {
    "type": "simulated",
    "initial_holdings": {
      "$USD": 1000.0
    },
    "primary_quote_asset": "$USD",
    "taker_fee": 0.001,
    "maker_fee": 0.0005,
    "margin": null
  },
  "paused_run": null,
  "sweep": false
})");
  const std::string pretty = to_json(*runner);
  EXPECT_EQ(pretty, want);
  auto again = runner_from_json(pretty);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(to_json(*again, json::Layout::compact), to_json(*runner, json::Layout::compact));
  // This search works only because no string in the record contains a blank; a name of two words
  // would break it.
  EXPECT_EQ(to_json(*runner, json::Layout::compact).find_first_of(" \n"), std::string::npos);
}

TEST(RunnerRecordTest, ReadsOptionalMembersOffsetsAndUnknownKeys) {
  auto r = runner_from_json(
      runner_object(sub(R"(,"paused_run":"$RUN","sweep":true,"last_run_at":"2024-03-02T12:00:00.123456+02:00",)"
                        R"("created_at_v2":{"x":[1,2]})")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->paused_run->to_string(), kRun);
  EXPECT_TRUE(r->sweep);
  const std::string compact = to_json(*r, json::Layout::compact);
  // Times are stored in UTC with milliseconds: 12:00 at +02:00 becomes 10:00Z, and .123456 is cut
  // to .123.
  EXPECT_NE(compact.find(R"("last_run_at":"2024-03-02T10:00:00.123Z")"), std::string::npos) << compact;
  // The unknown key is skipped with its nested value and is lost on writing. Its name begins like
  // `created_at`, so the match must be on the full name.
  EXPECT_EQ(compact.find("created_at_v2"), std::string::npos);

  // For these two members null means the same as leaving them out. `sweep` is stricter and refuses
  // null, as the next test shows.
  auto nulls = runner_from_json(runner_object(R"(,"paused_run":null,"last_run_at":null)"));
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_FALSE(nulls->paused_run);
  EXPECT_FALSE(nulls->last_run_at);

  // An empty runner writes empty objects.
  Runner empty;
  empty.id = *Uuid::parse(kRunner);
  empty.config = BrokerConfig::simulated({});
  const std::string text = to_json(empty, json::Layout::compact);
  EXPECT_NE(text.find(R"("data":{},"algorithms":{})"), std::string::npos) << text;
}

TEST(RunnerRecordTest, RefusesWithTheReadersMessages) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Erases from the quoted name through the next comma. That suits only a member that is present,
  // is not the last one and has no comma in its value; for an absent name erase would throw.
  auto without = [](std::string text, const std::string& member) {
    const auto at = text.find("\"" + member + "\":");
    const auto end = text.find(',', at);
    return text.erase(at, end - at + 1);
  };
  const std::string full = runner_object("");
  // With two members missing, the one declared first is reported, so `name` wins over
  // `is_favorite`. A bad value is reported as soon as it is reached, which is why
  // {"status":"Ready"} complains about the variant and not about the missing members.
  const Case cases[] = {
      {without(full, "is_favorite"), "missing field `is_favorite`"},
      {without(without(full, "name"), "is_favorite"), "missing field `name`"},
      {runner_object(R"(,"sweep":null)"), "invalid type: null, expected a boolean"},
      {runner_object(R"(,"name":"again")"), "duplicate field `name`"},
      {sub(R"({"status":"Ready"})"),
       "unknown variant `Ready`, expected one of `ready`, `running`, `paused`, `stopped`, `error`"},
      {sub(R"({"type":"Simulation"})"), "unknown variant `Simulation`, expected `simulation` or `paper`"},
      {sub(R"({"type":"paper","id":"not-a-uuid"})"), "UUID parsing failed: invalid character: found `n` at 1"},
      {sub(R"(["paper","$RUNNER","n","ready","2024-01-01T00:00:00Z",null,false,{},{}])"),
       "invalid length 9, expected struct Runner with 12 elements"},
      {full + " x", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(what_of<Runner>(c.text), c.want);
  }
  // The position is the reader's.
  auto r = runner_from_json("{\n  \"type\": \"simulation\"\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing field `id` at line 3 column 1");
}

// For this list it matters only that reading ends in an error instead of a crash or a success. The
// message is checked for the nesting case alone.
TEST(RunnerRecordTest, RefusesHostileInputWithoutCrashing) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  const std::string nested = runner_object("");
  std::string deep_parameters = nested;
  // 13 is the length of {"period":14}, so exactly that object is swapped for 200 nested arrays and
  // the rest of the runner stays valid.
  deep_parameters.replace(deep_parameters.find(R"({"period":14})"), 13, deep);
  const std::string cases[] = {
      deep_parameters,
      deep,
      nested.substr(0, nested.size() / 2),  // cut short
      std::string("{\"name\":\"\xff\xfe\"}"),
      runner_object(R"(,"created_at":"2024-13-45T99:00:00Z")"),
      runner_object(R"(,"data":{"$SOURCE":{"type":"historical","start":"2024-01-01T00:00:00Z","end":1e999}})"),
      std::string(1 << 20, ' ') + "{",
      "",
      std::string("\0", 1),
  };
  for (const std::string& text : cases) {
    // One of the texts is a megabyte of blanks, so the trace shows no more than its start.
    SCOPED_TRACE(text.substr(0, 80));
    auto r = runner_from_json(sub(text));
    EXPECT_FALSE(r);
  }
  auto deep_read = runner_from_json(deep_parameters);
  ASSERT_FALSE(deep_read);
  // Naming the limit proves that the reader stopped by counting depth, and that the parameters,
  // which may hold arbitrary JSON, are counted as well.
  EXPECT_NE(deep_read.error().message().find("recursion limit exceeded"), std::string::npos)
      << deep_read.error().message();
}

TEST(RunnerRecordTest, ReadsThePositionalForm) {
  // All twelve places are filled. The null after the creation time is last_run_at, which keeps its
  // place even when there is no value.
  const std::string twelve = sub(R"(["paper","$RUNNER","n","paused","2024-01-01T00:00:00Z",null,true,{},{},)") +
                             sub(kConfig) + sub(R"(,"$RUN",true])");
  auto r = runner_from_json(twelve);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->type, RunnerMode::paper);
  EXPECT_EQ(r->status, RunnerStatus::paused);
  EXPECT_TRUE(r->is_favorite);
  EXPECT_EQ(r->paused_run->to_string(), kRun);
  EXPECT_TRUE(r->sweep);
  // The last two places, paused_run and sweep, may be dropped together with their defaults
  // applying. Ten is the shortest length accepted, since the nine elements in the refusal test
  // lack the config.
  const std::string ten = sub(R"(["paper","$RUNNER","n","ready","2024-01-01T00:00:00Z",null,false,{},{},)") +
                          sub(kConfig) + "]";
  auto t = runner_from_json(ten);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_FALSE(t->paused_run);
  EXPECT_FALSE(t->sweep);
}

TEST(DescriptionsTest, DataSourcesReadTagAnywhereAndWriteTypeFirst) {
  // The tag comes after other members here, so the reader has to hold on to them until it knows
  // which kind of source they belong to. Writing puts `type` first again.
  auto live = json::from_text<DataSourceDescription>(sub(R"({"interval":"1m","ticker":"$TICKER","type":"live","venue":"binance"})"));
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_TRUE(live->is_live());
  EXPECT_EQ(json::to_text(*live), sub(R"({"type":"live","ticker":"$TICKER","interval":"1m","venue":"binance"})"));

  auto shifted = json::from_text<DataSourceDescription>(
      sub(R"({"type":"historical","start":"2024-01-01 02:00:00+02:00","end":"2024-01-02T00:00:00.5Z","interval":"1d","ticker":"$TICKER"})"));
  ASSERT_TRUE(shifted) << shifted.error().message();
  // Moves 02:00 at +02:00 to midnight UTC. A fraction is written with three digits, so .5 becomes
  // .500, and a whole second is written without one.
  EXPECT_EQ(json::to_text(*shifted),
            sub(R"({"type":"historical","start":"2024-01-01T00:00:00Z","end":"2024-01-02T00:00:00.500Z","interval":"1d","ticker":"$TICKER"})"));

  // "UTC" in any case stands for "Z", and a blank for the "T".
  auto utc = json::from_text<DataSourceDescription>(
      sub(R"({"type":"historical","start":"2024-01-01T00:00:00UTC","end":"2024-01-02 00:00:00utc","interval":"1d","ticker":"$TICKER"})"));
  ASSERT_TRUE(utc) << utc.error().message();
  EXPECT_EQ(json::to_text(*utc),
            sub(R"({"type":"historical","start":"2024-01-01T00:00:00Z","end":"2024-01-02T00:00:00Z","interval":"1d","ticker":"$TICKER"})"));

  // In an array the tag takes the first place and the members of that kind follow in their
  // declared order: ticker, interval, venue.
  auto positional = json::from_text<DataSourceDescription>(sub(R"(["live","$TICKER","5m","binance"])"));
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->interval(), sdk::quant::Interval::FiveMinutes);
  // Start and end beside "live" are skipped like any unknown key.
  EXPECT_TRUE(json::from_text<DataSourceDescription>(
      sub(R"({"type":"live","start":5,"ticker":"$TICKER","interval":"1m","venue":"binance"})")));
}

TEST(DescriptionsTest, RefusesWithTheReadersMessages) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Lengths in the array cases do not count the tag: four elements beginning with "historical" are
  // reported as length 3, and ["live","$TICKER"] as length 1. Names are case-sensitive, so `1H`
  // and `Binance` are refused.
  const Case cases[] = {
      {R"({"type":"Historical"})", "unknown variant `Historical`, expected `historical` or `live`"},
      {R"({"ticker":"$TICKER"})", "missing field `type`"},
      {R"({"type":"live","type":"live"})", "duplicate field `type`"},
      {R"({"type":"live","ticker":"$TICKER","interval":"1m","venue":"Binance"})",
       "unknown variant `Binance`, expected `binance`"},
      {R"({"type":"live","ticker":"$TICKER","interval":"1H","venue":"binance"})",
       "unknown variant `1H`, expected one of `1s`, `1m`, `3m`, `5m`, `15m`, `30m`, `1h`, `2h`, `4h`, `6h`, `8h`, "
       "`12h`, `1d`, `3d`, `1w`, `1mo`"},
      {R"({"type":"historical","end":"2024-01-01T00:00:00Z","interval":"1h","ticker":"$TICKER"})",
       "missing field `start`"},
      {R"({"type":"live","interval":"1h","ticker":"$TICKER"})", "missing field `venue`"},
      // Texts only: the one-member object form of an enumeration is no interval or venue here.
      {R"({"type":"live","ticker":"$TICKER","interval":{"1h":null},"venue":"binance"})",
       "invalid type: map, expected a string"},
      {R"({"type":"live","ticker":"$TICKER","interval":"1h","venue":{"binance":null}})",
       "invalid type: map, expected a string"},
      {R"({"type":"historical","start":"2024-01-01T00:00:00GMT","end":"2024-01-01T00:00:00Z","interval":"1h","ticker":"$TICKER"})",
       "input contains invalid characters"},
      {R"({"type":"historical","start":"2024-01-01T00:00:00","end":"2024-01-01T00:00:00Z","interval":"1h","ticker":"$TICKER"})",
       "premature end of input"},
      {R"({"type":"historical","start":5,"end":"2024-01-01T00:00:00Z","interval":"1h","ticker":"$TICKER"})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"({"type":"live","ticker":7,"interval":"1h","venue":"binance"})",
       "invalid type: integer `7`, expected a formatted UUID string"},
      {R"("historical")", "invalid type: string \"historical\", expected internally tagged enum DataSourceDescription"},
      {"[]", "missing field `type`"},
      {R"(["historical","2024-01-01T00:00:00Z","2024-01-02T00:00:00Z","1h"])",
       "invalid length 3, expected struct DataSetDescription with 4 elements"},
      {R"(["live","$TICKER"])", "invalid length 1, expected struct LiveDataDescription with 3 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The placeholders are replaced only here, so the trace above shows the shorter text as it
    // stands in the table.
    EXPECT_EQ(what_of<DataSourceDescription>(sub(c.text)), c.want);
  }
}

TEST(DescriptionsTest, ADateTimeMayEndInWhiteSpaceAfterItsOffsetAndNowhereElse) {
  struct Case {
    std::string start;
    std::string want;  // the start as written back, or the reader's message
  };
  const Case cases[] = {
      {"2024-01-01T00:00:00Z ", "2024-01-01T00:00:00Z"},
      {R"(2024-01-01T00:00:00Z\t\n\r )", "2024-01-01T00:00:00Z"},
      {"2024-01-01T02:00:00+02:00  ", "2024-01-01T00:00:00Z"},
      {"2024-01-01 00:00:00.5utc ", "2024-01-01T00:00:00.500Z"},
      {R"(2024-01-01T00:00:00Z\u00a0\u3000)", "2024-01-01T00:00:00Z"},
      {" 2024-01-01T00:00:00Z", "input contains invalid characters"},
      {R"(\t2024-01-01T00:00:00Z)", "input contains invalid characters"},
      {"2024-01-01T00:00:00 Z", "input contains invalid characters"},
      {"2024-01-01T00:00:00.5 Z", "input contains invalid characters"},
      {"2024-01-01T00:00:00Z x", "trailing input"},
      {R"(2024-01-01T00:00:00Z \u00a0.)", "trailing input"},
      {"2024-01-01T00:00:00 ", "input contains invalid characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    const std::string text = sub(R"({"type":"historical","start":")" + c.start +
                                 R"(","end":"2024-02-01T00:00:00Z","interval":"1h","ticker":"$TICKER"})");
    auto read = json::from_text<DataSourceDescription>(text);
    // The outcome decides how `want` is understood. A date wrongly refused is still caught,
    // because its message is then compared with a date, and the reverse holds for one wrongly
    // accepted.
    if (!read) {
      EXPECT_EQ(what_of<DataSourceDescription>(text), c.want);
      continue;
    }
    EXPECT_EQ(json::to_text(*read), sub(R"({"type":"historical","start":")" + c.want +
                                        R"(","end":"2024-02-01T00:00:00Z","interval":"1h","ticker":"$TICKER"})"));
  }
}

TEST(DescriptionsTest, AlgorithmDescriptionsKeepParametersAndRefuseWhatIsMissing) {
  auto bare = json::from_text<AlgorithmDescription>(sub(R"({"id":"$DEF","data_sources":[]})"));
  ASSERT_TRUE(bare) << bare.error().message();
  // `data_sources` must be present but may be empty. `label` and `parameters` may be missing and
  // are written as null.
  EXPECT_EQ(json::to_text(*bare), sub(R"({"id":"$DEF","label":null,"parameters":null,"data_sources":[]})"));

  auto upper = std::string(kSource);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto kept = json::from_text<AlgorithmDescription>(
      sub(R"({"parameters":[1,2.5,"x"],"id":"$DEF","data_sources":[")" + upper + R"("]})"));
  ASSERT_TRUE(kept) << kept.error().message();
  // Parameters need not be an object: this array keeps its element types and order, with 1 still
  // an integer beside 2.5.
  EXPECT_EQ(json::to_text(*kept), sub(R"({"id":"$DEF","label":null,"parameters":[1,2.5,"x"],"data_sources":["$SOURCE"]})"));
  auto number = json::from_text<AlgorithmDescription>(sub(R"(["$DEF","x",7,[]])"));
  ASSERT_TRUE(number) << number.error().message();
  // Even a bare number is accepted as parameters. Its place in the array form is third, after the
  // id and the label.
  EXPECT_EQ(*number->parameters, json::Value(7));

  EXPECT_EQ(what_of<AlgorithmDescription>(sub(R"({"id":"$DEF"})")), "missing field `data_sources`");
  // Null fills the places of label and parameters, so what is missing is the fourth element,
  // data_sources.
  EXPECT_EQ(what_of<AlgorithmDescription>(sub(R"(["$DEF",null,null])")),
            "invalid length 3, expected struct AlgorithmDescription with 4 elements");
  EXPECT_EQ(what_of<AlgorithmDescription>("5"), "invalid type: integer `5`, expected struct AlgorithmDescription");
}

TEST(RunPathsTest, BuildsTheStorageLayout) {
  const auto storage = std::filesystem::path("storage");
  // The ids are parsed from upper-case, lower-case and braced text, yet the path has to use the
  // plain lower-case form. Otherwise one runner could end up with two folders on a file system
  // that tells case apart.
  const Uuid runner = *Uuid::parse("AAAAAAAA-0000-4000-8000-000000000001");
  const Uuid run = *Uuid::parse("bbbbbbbb-0000-4000-8000-000000000002");
  const Uuid instance = *Uuid::parse("{cccccccc-0000-4000-8000-000000000003}");
  const std::string r = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string u = "bbbbbbbb-0000-4000-8000-000000000002";
  const std::string a = "cccccccc-0000-4000-8000-000000000003";
  EXPECT_EQ(runner_file_path(storage, runner), storage / "runners" / r / "runner.json");
  EXPECT_EQ(run_info_path(storage, runner, run), storage / "runners" / r / u / "info.json");
  // The instance comes before the run in this call and the next, but after it in feed_file_path.
  // Both are Uuid, so swapped arguments compile and quietly give a wrong path.
  EXPECT_EQ(algorithm_file_path(storage, runner, instance, run), storage / "runners" / r / u / (a + ".parquet"));
  EXPECT_EQ(algorithm_state_path(storage, runner, instance, run), storage / "runners" / r / u / (a + ".json"));
  // Feed files take the same file name as the algorithm's own output, and the `feed` folder keeps
  // the two from colliding.
  EXPECT_EQ(feed_file_path(storage, runner, run, instance), storage / "runners" / r / u / "feed" / (a + ".parquet"));
}

// Each error has two texts: fmt puts a readable prefix before the message, and diagnostic puts the
// message in quotes inside the name of the kind. Cancelled and paused carry no message and give
// fixed texts.
TEST(RunnerErrorTest, DisplaysFixedTexts) {
  struct Case {
    RunnerError error;
    std::string display;
    std::string diagnostic;
  };
  const Case cases[] = {
      {RunnerError::cancelled(), "Run was cancelled", "Cancelled"},
      {RunnerError::paused(), "Run was paused", "Paused"},
      {RunnerError::validation("No algorithms added to the runner."),
       "Runner Validation Error: No algorithms added to the runner.",
       R"(ValidationError("No algorithms added to the runner."))"},
      {RunnerError::algorithm(sdk::quant::AlgorithmError::validation_error("needs one pair")),
       "Algorithm Error: Algorithm Validation Error: needs one pair",
       R"(AlgorithmError("Algorithm Validation Error: needs one pair"))"},
      {RunnerError::io("Failed to write"), "IO Error: Failed to write", R"(IOError("Failed to write"))"},
      {RunnerError::not_found("Run x"), "Not Found: Run x", R"(NotFound("Run x"))"},
      {RunnerError::algorithm_factory("f"), "Algorithm Factory Error: f", R"(AlgorithmFactoryError("f"))"},
      {RunnerError::broker_adapter("b"), "Broker Adapter Error: b", R"(BrokerAdapterError("b"))"},
      {RunnerError::data("d"), "Data Error: d", R"(DataError("d"))"},
      {RunnerError::catalog("c"), "Catalog Error: c", R"(CatalogError("c"))"},
      {RunnerError::data_adapter("a"), "Data Adapter Error: a", R"(DataAdapterError("a"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.fmt(), c.display);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
}

}  // namespace
}  // namespace qv::engine::core::runner::records

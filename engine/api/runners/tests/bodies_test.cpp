/*
 * Checks how JSON request bodies for runners become typed values, and which status and text a
 * refused body gets. Bodies go through read_json_body, which yields either the typed value or an
 * error with an HTTP status and a plain-text message. The JSON is written with short $
 * placeholders that sub swaps for fixed UUIDs, and description supplies the members a runner body
 * needs, so a case spells out only what it varies. The last test leaves body reading aside and
 * calls changed_description directly, to show how a change request alters an algorithm's data
 * sources and parameters.
 */
#include "quarvelline/engine/api/runners/bodies.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quarvelline/engine/api/runners/json_body.h"

namespace qv::engine::api::runners {
namespace {

constexpr std::string_view kUsd = "66666666-6666-4666-8666-666666666666";
constexpr std::string_view kSource = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kTicker = "55555555-5555-4555-8555-555555555555";
constexpr std::string_view kDefinition = "44444444-4444-4444-8444-444444444444";

// Replaces each placeholder wherever it occurs, so `"$DEF"` becomes
// `"44444444-4444-4444-8444-444444444444"`. No placeholder is the beginning of another, so the
// order of the table does not matter; a new name such as $DEFAULT would break that, because $DEF
// would match inside it.
std::string sub(std::string text) {
  const std::pair<std::string_view, std::string_view> names[] = {
      {"$USD", kUsd}, {"$SOURCE", kSource}, {"$TICKER", kTicker}, {"$DEF", kDefinition}};
  for (const auto& [name, value] : names) {
    // The search restarts at the beginning after each replacement. It ends only because no value
    // contains its own placeholder.
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) text.replace(at, name.size(), value);
  }
  return text;
}

constexpr std::string_view kJson = "application/json";

// A minimal create body with `extra` members added after the required ones.
std::string description(std::string_view type, std::string_view extra = "") {
  // The type is inserted as raw JSON, so callers pass it with its quotes, as in `"simulation"`,
  // and `extra` has to bring its own leading comma. Doubled braces are literal ones for fmt.
  // Placeholders are replaced after formatting, so they also work inside `extra`.
  return sub(fmt::format(R"({{"type":{},"name":"Trend","initial_balances":[],"primary_quote_asset":"$USD",)"
                         R"("maker_fee":0,"taker_fee":0{}}})",
                         type, extra));
}

// Its ticker is already filled in here, so the text can be joined into larger bodies whether or
// not those pass through sub again.
const std::string kHistorical =
    sub(R"({"type":"historical","start":"2024-01-01T00:00:00Z","end":"2024-02-01T00:00:00Z","interval":"1h","ticker":"$TICKER"})");

TEST(RunnerDescriptionBodyTest, ReadsTheMinimalBodyWithTheTypeAnywhere) {
  // The first body has `type` as its first member and the second as its last, so the reader cannot
  // rely on knowing the kind before it meets the other members.
  for (const std::string& body :
       {description(R"("simulation")"),
        sub(R"({"name":"Trend","initial_balances":[],"primary_quote_asset":"$USD","maker_fee":0,"taker_fee":0,"type":"simulation"})")}) {
    SCOPED_TRACE(body);
    auto d = read_json_body<RunnerDescription>(kJson, body);
    // A fatal assertion leaves the test at once, which keeps the lines below from reaching into a
    // failed result.
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(d->kind, core::runner::records::RunnerKind::simulation);
    EXPECT_EQ(d->name, "Trend");
    EXPECT_EQ(d->primary_quote_asset.to_string(), kUsd);
    // Left-out members are not errors: margin and algorithms come back unset, while data comes
    // back as an empty map.
    EXPECT_FALSE(d->margin);
    EXPECT_TRUE(d->data.empty());
    EXPECT_FALSE(d->algorithms);
  }
}

TEST(RunnerDescriptionBodyTest, ReadsEveryKindAndTheOptionalMembers) {
  const std::pair<std::string_view, core::runner::records::RunnerKind> kinds[] = {
      {"simulation", core::runner::records::RunnerKind::simulation},   {"multi_simulation", core::runner::records::RunnerKind::multi_simulation},
      {"sweep_simulation", core::runner::records::RunnerKind::sweep_simulation}, {"paper", core::runner::records::RunnerKind::paper},
      {"multi_paper", core::runner::records::RunnerKind::multi_paper},  {"sweep_paper", core::runner::records::RunnerKind::sweep_paper}};
  for (const auto& [text, kind] : kinds) {
    SCOPED_TRACE(text);
    // The format adds the quotes that description expects around the type.
    auto d = read_json_body<RunnerDescription>(kJson, description(fmt::format("\"{}\"", text)));
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(d->kind, kind);
  }
  // One body with several tolerances at once: unknown members (`initial_balances_note`, `extra`)
  // are skipped, a UUID key may stand in braces, and the two data keys are the same id written
  // once with braces and once without.
  const std::string full = description(
      R"("sweep_paper")",
      sub(R"(,"initial_balances_note":1,"margin":{"leverage_levels":[2,3]},"data":{"{$SOURCE}":)" + kHistorical +
          R"(,"$SOURCE":)" + kHistorical +
          R"(},"algorithms":[{"id":"$DEF","parameters":{},"data_sources":[],"extra":true},{"id":"$DEF","label":null,"parameters":null,"data_sources":["$SOURCE"]}])"));
  auto d = read_json_body<RunnerDescription>(kJson, full);
  ASSERT_TRUE(d) << d.error().text;
  ASSERT_TRUE(d->margin);
  // The levels are written as the integers 2 and 3 but are held as doubles.
  EXPECT_EQ(d->margin->leverage_levels, (std::vector<double>{2.0, 3.0}));
  EXPECT_EQ(d->data.size(), 1u);  // the same id twice keeps one entry
  ASSERT_TRUE(d->algorithms);
  ASSERT_EQ(d->algorithms->size(), 2u);
  // An empty object and null stay distinct: `{}` is kept as a value, while null reads as no
  // parameters at all.
  EXPECT_EQ((*d->algorithms)[0].parameters, json::Value(json::Object{}));
  EXPECT_FALSE((*d->algorithms)[1].parameters);
  EXPECT_EQ((*d->algorithms)[1].data_sources.at(0).to_string(), kSource);
}

// The refusal table: what the body reading answers before any handler runs.
TEST(RunnerDescriptionBodyTest, RefusesBodiesWithTheStatusOfTheirFault) {
  // One refused request. An unset content_type stands for a request without that header, and
  // `says` is only searched for, so the rest of the message may change freely.
  struct Case {
    std::string name;
    std::optional<std::string_view> content_type;
    std::string body;
    int status;
    std::string_view says;  // a piece of the plain-text reply
  };
  const std::string good = description(R"("simulation")");
  // The status tells the kind of fault: 415 for the content type, 413 for the size, 400 for text
  // that is not one complete JSON value, and 422 for valid JSON that does not fit the description.
  // The oversized body is a good one padded with spaces to one byte over the limit, so only its
  // length is at fault. The cut at 20 characters falls just after `{"type":"simulation"`, which
  // leaves the object open.
  const Case cases[] = {
      {"plain text", "text/plain", good, 415, "Content-Type"},
      {"no content type", std::nullopt, good, 415, "Content-Type"},
      {"just over 2 MiB", kJson, good + std::string(kMaxJsonBodyBytes + 1 - good.size(), ' '), 413, "2097152"},
      {"a trailing value", kJson, good + " {}", 400, "trailing characters"},
      {"empty", kJson, "", 400, "EOF while parsing"},
      {"cut short", kJson, good.substr(0, 20), 400, "EOF while parsing"},
      {"capitalised type", kJson, description(R"("Simulation")"), 422, "unknown variant `Simulation`"},
      {"unknown type", kJson, description(R"("live")"), 422, "unknown variant `live`"},
      {"missing type", kJson, sub(R"({"name":"x","initial_balances":[],"primary_quote_asset":"$USD","maker_fee":0,"taker_fee":0})"), 422, "missing field `type`"},
      {"string fee", kJson, sub(R"({"type":"simulation","name":"x","initial_balances":[],"primary_quote_asset":"$USD","maker_fee":"0","taker_fee":0})"), 422, "invalid type: string \"0\", expected f64"},
      {"empty margin", kJson, description(R"("simulation")", R"(,"margin":{})"), 422, "missing field `leverage_levels`"},
      {"array as data", kJson, description(R"("simulation")", R"(,"data":[])"), 422, "invalid type: sequence, expected a map"},
      {"non-UUID data key", kJson, description(R"("simulation")", R"(,"data":{"abc":{}})"), 422, "UUID parsing failed"},
      {"duplicate name", kJson, description(R"("simulation")", R"(,"name":"y")"), 422, "duplicate field `name`"},
      {"duplicate type", kJson, description(R"("simulation")", R"(,"type":"paper")"), 422, "duplicate field `type`"},
      {"1M interval", kJson, description(R"("simulation")", sub(R"(,"data":{"$SOURCE":{"type":"historical","start":"2024-01-01T00:00:00Z","end":"2024-02-01T00:00:00Z","interval":"1M","ticker":"$TICKER"}})")), 422, "unknown variant `1M`"},
      {"historic", kJson, description(R"("simulation")", sub(R"(,"data":{"$SOURCE":{"type":"historic"}})")), 422, "unknown variant `historic`, expected `historical` or `live`"},
      {"algorithm without data_sources", kJson, description(R"("simulation")", sub(R"(,"algorithms":[{"id":"$DEF"}])")), 422, "missing field `data_sources`"},
      {"null name", kJson, sub(R"({"type":"simulation","name":null,"initial_balances":[],"primary_quote_asset":"$USD","maker_fee":0,"taker_fee":0})"), 422, "invalid type: null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = read_json_body<RunnerDescription>(c.content_type, c.body);
    // Being fatal, this stops the whole table at the first body that is wrongly accepted, since
    // there would be no error to inspect.
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().status, c.status);
    EXPECT_NE(d.error().text.find(c.says), std::string::npos) << d.error().text;
  }
}

TEST(RunnerDescriptionBodyTest, AcceptsJsonContentTypesOnly) {
  // Letter case and parameters such as a charset do not matter, and a `+json` suffix counts if
  // something stands before it. The main type must be `application`, so `text/json` is refused.
  const std::pair<std::string_view, bool> cases[] = {
      {"application/json", true},         {"application/json; charset=utf-8", true},
      {"Application/JSON", true},         {"application/vnd.api+json", true},
      {"application/+json", false},       {"text/json", false},
      {"application/jsonx", false},       {"application", false},
      {"", false},                        {"application/x-www-form-urlencoded", false},
  };
  for (const auto& [type, json] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(is_json_content_type(type), json);
  }
}

TEST(RunnerDescriptionBodyTest, WritesTheDescriptionInItsOwnForm) {
  auto d = read_json_body<RunnerDescription>(kJson, description(R"("multi_paper")"));
  ASSERT_TRUE(d);
  // The comparison is on exact text, so it fixes the member order and the number format: a fee
  // read from `0` is written as `0.0`. Members absent from the input are written out, as null or
  // as an empty map.
  EXPECT_EQ(json::to_text(*d),
            sub(R"({"type":"multi_paper","name":"Trend","initial_balances":[],"primary_quote_asset":"$USD",)"
                R"("maker_fee":0.0,"taker_fee":0.0,"margin":null,"data":{},"algorithms":null})"));
  // The debug form differs from the JSON: the kind becomes the outer name, the id has no quotes,
  // the fee is a plain `0`, and empty data shows as None.
  EXPECT_EQ(debug_form(*d),
            sub("MultiPaper(SimulationDescription { name: \"Trend\", initial_balances: [], primary_quote_asset: $USD, "
                "maker_fee: 0, taker_fee: 0, margin: None, data: None, algorithms: None })"));
}

// The operate body is a bare command text: any other JSON value says so, and the one-member
// object form of the enumeration is refused like any other object.
TEST(OtherBodiesTest, TheOperateBodyIsACommandText) {
  const std::string expected = R"(a command text: "start", "stop", "pause", "resume" or "reset")";
  struct Case {
    std::string body;
    std::string want;  // the refusal's text after the prefix
  };
  // The column is part of the checked text. A scalar is reported at its last character, so `true`
  // gives 4 and `"Start"` with its quotes gives 7, while an object or array is refused at column
  // 0.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected " + expected + " at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected " + expected + " at line 1 column 4"},
      {"null", "invalid type: null, expected " + expected + " at line 1 column 4"},
      {R"({"resume":null})", "invalid type: map, expected " + expected + " at line 1 column 0"},
      {R"(["start"])", "invalid type: sequence, expected " + expected + " at line 1 column 0"},
      {R"("Start")",
       "unknown variant `Start`, expected one of `start`, `stop`, `pause`, `resume`, `reset` at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_json_body<OperateAction>(kJson, c.body);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().status, 422);
    // Compared in full, unlike the refusal table above, so the prefix, the wording and the
    // position are all fixed.
    EXPECT_EQ(read.error().text, "Failed to deserialize the JSON body into the target type: " + c.want);
  }
}

TEST(OtherBodiesTest, ReadTheirFormsAndRefuseTheRest) {
  EXPECT_EQ(*read_json_body<OperateAction>(kJson, R"("resume")"), OperateAction::resume);
  EXPECT_EQ(read_json_body<OperateAction>(kJson, R"("Start")").error().status, 422);
  EXPECT_EQ(read_json_body<OperateAction>("text/plain", R"("start")").error().status, 415);

  // The mode comes from `type` even though it stands last. An empty name is kept as a given name,
  // whereas a null is_favorite reads the same as one left out.
  auto update = read_json_body<RunnerUpdate>(kJson, R"({"name":"","is_favorite":null,"extra":1,"type":"paper"})");
  ASSERT_TRUE(update) << update.error().text;
  EXPECT_EQ(update->mode, RunnerMode::paper);
  EXPECT_EQ(update->update.name, std::optional<std::string>(""));
  EXPECT_FALSE(update->update.is_favorite);
  EXPECT_EQ(debug_form(*update), R"(Paper(SimulationUpdate { name: Some(""), is_favorite: None, config: None }))");
  // Neither body fits: the first gives a string where a flag belongs, and the second has no `type`
  // to choose the mode.
  EXPECT_EQ(read_json_body<RunnerUpdate>(kJson, R"({"is_favorite":"yes","type":"simulation"})").error().status, 422);
  EXPECT_EQ(read_json_body<RunnerUpdate>(kJson, R"({"name":"x"})").error().status, 422);

  auto change = read_json_body<ChangeAlgorithmRequest>(kJson, R"({"params":null,"type":"change_parameters"})");
  ASSERT_TRUE(change) << change.error().text;
  // std::get throws if the request holds another alternative, so this also checks that `type`
  // chose the right one.
  EXPECT_FALSE(std::get<ChangeParameters>(*change).params);
  auto unknown = read_json_body<ChangeAlgorithmRequest>(kJson, R"({"type":"rename"})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text.find(
                "expected one of `add_data_provider`, `remove_data_provider`, `change_parameters`"),
            std::string::npos)
      << unknown.error().text;
  // A known type without the member it needs is refused with the same status as an unknown type.
  EXPECT_EQ(read_json_body<ChangeAlgorithmRequest>(kJson, R"({"type":"add_data_provider"})").error().status, 422);

  // This request can also be read from an array, by position: the label first, then the tags.
  auto relabel = read_json_body<UpdateRunRequest>(kJson, R"(["best", null])");
  ASSERT_TRUE(relabel) << relabel.error().text;
  EXPECT_EQ(relabel->label, std::optional<std::string>("best"));
  EXPECT_FALSE(relabel->tags);
  auto wrong = read_json_body<UpdateRunRequest>(kJson, "5");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text.find("struct UpdateRunRequest"), std::string::npos) << wrong.error().text;
}

TEST(ChangedDescriptionTest, AddsRemovesAndReplaces) {
  // Repeats one character eight times in front of a fixed tail, so 'b' gives
  // bbbbbbbb-aaaa-4aaa-8aaa-aaaaaaaaaaaa. The character must be a hex digit for the id to parse.
  const auto id = [](char c) { return *Uuid::parse(std::string(8, c) + "-aaaa-4aaa-8aaa-aaaaaaaaaaaa"); };
  AlgorithmDescription d;
  d.data_sources = {id('a'), id('c')};
  d.parameters = json::Value(1);
  // Adding {b, a, b} to {a, c} gives {a, c, b}: a keeps its place, and b is appended once although
  // it is asked for twice.
  const AlgorithmDescription added = changed_description(d, AddDataProvider{{id('b'), id('a'), id('b')}});
  EXPECT_EQ(added.data_sources, (std::vector<DataSourceId>{id('a'), id('c'), id('b')}));
  AlgorithmDescription twice = d;
  twice.data_sources = {id('a'), id('a'), id('c')};
  // Duplicates already in the list go too, even when nothing is added: {a, a, c} becomes {a, c}.
  EXPECT_EQ(changed_description(twice, AddDataProvider{}).data_sources, (std::vector<DataSourceId>{id('a'), id('c')}));
  // Removal takes out both copies of a, and d, which is not in the list, is ignored.
  EXPECT_EQ(changed_description(twice, RemoveDataProvider{{id('a'), id('d')}}).data_sources,
            (std::vector<DataSourceId>{id('c')}));
  // Parameters are replaced, not merged: a change without any clears the old value 1, and a change
  // with `{}` stores the empty object.
  EXPECT_FALSE(changed_description(d, ChangeParameters{}).parameters);
  EXPECT_EQ(changed_description(d, ChangeParameters{json::Value(json::Object{})}).parameters,
            json::Value(json::Object{}));
}

}  // namespace
}  // namespace qv::engine::api::runners

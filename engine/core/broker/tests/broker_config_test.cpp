/*
 * Checks how broker settings are read from JSON, written back and tested for allowed values. The
 * reading tests build a text around fixed asset ids, parse it and compare either the fields or the
 * error message, which error_of extracts so that refusals fit in tables. Range rules are a
 * separate step: the later tests fill records in code and pass them to validate_margin_config,
 * check_values or check_initial_holdings. The tests share constants and helpers but no changing
 * state, so their order does not matter.
 */
#include "quarvelline/engine/core/broker/broker_config.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::engine::core::broker {
namespace {

// Kept as text because the tests splice the ids into JSON and into expected messages; asset turns
// them into ids.
const std::string kUsd = "6f1d2c3b-0000-4000-8000-000000000001";
const std::string kBtc = "6f1d2c3b-0000-4000-8000-000000000002";

// The parse result is used unchecked, so the text must be a valid UUID.
AssetId asset(const std::string& text) { return *Uuid::parse(text); }

// A text that reads without error gives "(read)", which matches no expected message, so a case
// that should be refused fails with a clear difference.
std::string error_of(std::string_view text) {
  auto r = json::from_text<BrokerConfig>(text);
  return r ? std::string("(read)") : r.error().message();
}

TEST(BrokerConfigTest, ReadsTagAnywhereAndWritesInDeclaredOrder) {
  // This text puts the tag first and leaves margin out; the next puts the tag last and gives
  // margin as null. Both must read as equal settings.
  const std::string first = R"({"type":"simulated","initial_holdings":{")" + kUsd +
                            R"(":1000},"primary_quote_asset":")" + kUsd + R"(","taker_fee":0.001,"maker_fee":0})";
  const std::string last = R"({"initial_holdings":{")" + kUsd + R"(":1000},"primary_quote_asset":")" + kUsd +
                           R"(","taker_fee":0.001,"maker_fee":0,"margin":null,"type":"simulated"})";
  auto a = json::from_text<BrokerConfig>(first);
  auto b = json::from_text<BrokerConfig>(last);
  // Asserted, not just expected, because the lines below dereference both results.
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(a->is_multi());
  EXPECT_FALSE(a->settings().margin.has_value());
  EXPECT_EQ(a->settings().initial_holdings.at(asset(kUsd)), 1000.0);
  // Whatever the input order, the tag is written first, whole numbers gain a ".0", and a margin
  // that was left out appears as null.
  EXPECT_EQ(json::to_text(*a), R"({"type":"simulated","initial_holdings":{")" + kUsd +
                                   R"(":1000.0},"primary_quote_asset":")" + kUsd +
                                   R"(","taker_fee":0.001,"maker_fee":0.0,"margin":null})");
  // The pretty layout keeps the same field order and number format, with two spaces for each level
  // of nesting.
  EXPECT_EQ(json::to_text(*a, json::Layout::pretty),
            "{\n  \"type\": \"simulated\",\n  \"initial_holdings\": {\n    \"" + kUsd +
                "\": 1000.0\n  },\n  \"primary_quote_asset\": \"" + kUsd +
                "\",\n  \"taker_fee\": 0.001,\n  \"maker_fee\": 0.0,\n  \"margin\": null\n}");
}

TEST(BrokerConfigTest, MarginTakesDefaultsFieldByField) {
  // Only the ladder and normal_level are given, so the other margin values checked below must be
  // the defaults.
  const std::string text = R"({"type":"multi_simulated","initial_holdings":{},"primary_quote_asset":")" +
                           kUsd + R"(","taker_fee":0,"maker_fee":0,"margin":{"leverage_levels":[2,3,5],"normal_level":1.7}})";
  auto c = json::from_text<BrokerConfig>(text);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->is_multi());
  const MarginConfig& m = *c->settings().margin;
  // Reading does not apply the margin rules: a top level of 5 with a call level of 1.3 is accepted
  // here, though validate_margin_config refuses that pair in a later test.
  EXPECT_EQ(m.leverage_levels, (std::vector<double>{2.0, 3.0, 5.0}));
  EXPECT_EQ(m.margin_call_level, 1.3);
  EXPECT_EQ(m.normal_level, 1.7);
  EXPECT_EQ(m.liquidation_level, 1.1);
  EXPECT_EQ(m.hourly_interest_rate, 0.00001);
  EXPECT_TRUE(m.interest_rates.empty());
  EXPECT_EQ(m.liquidation_fee, 0.02);
  // The writer spells out the defaults too, so the text shows all the values in force and not just
  // the two that were given.
  EXPECT_EQ(json::to_text(m),
            R"({"leverage_levels":[2.0,3.0,5.0],"margin_call_level":1.3,"normal_level":1.7,"liquidation_level":1.1,)"
            R"("hourly_interest_rate":0.00001,"interest_rates":{},"liquidation_fee":0.02})");
  // Positional: only the ladder is required; the rest default from the end.
  auto p = json::from_text<MarginConfig>("[[2], 1.4]");
  ASSERT_TRUE(p) << p.error().message();
  // The second position is margin_call_level; normal_level, which comes after it, was not given
  // and stays at 1.5.
  EXPECT_EQ(p->margin_call_level, 1.4);
  EXPECT_EQ(p->normal_level, 1.5);
}

TEST(BrokerConfigTest, ReadsPositionalFormsAndUuidSpellings) {
  // The same id as kUsd, in capitals and without hyphens.
  const std::string upper = "6F1D2C3B000040008000000000000001";
  // In the array form the tag comes first, then holdings, quote asset, taker fee and maker fee;
  // margin may be left off the end. The quote asset is given in a third spelling, with the urn
  // prefix.
  auto c = json::from_text<BrokerConfig>(R"(["simulated", {")" + upper + R"(": 5, ")" + kUsd + R"(": 7}, "urn:uuid:)" +
                                         kUsd + R"(", 0.1, 0.2])");
  ASSERT_TRUE(c) << c.error().message();
  // Keys are compared as parsed ids, not as text, so the two spellings make one entry.
  EXPECT_EQ(c->settings().initial_holdings.size(), 1u);
  EXPECT_EQ(c->settings().initial_holdings.at(asset(kUsd)), 7.0);  // the later entry wins
  EXPECT_EQ(c->settings().primary_quote_asset, asset(kUsd));
  EXPECT_EQ(c->settings().taker_fee, 0.1);
  EXPECT_EQ(c->settings().maker_fee, 0.2);
}

TEST(BrokerConfigTest, RefusesWithTheReadersMessages) {
  struct Case {
    std::string text;
    std::string want;  // the message without its position
  };
  // The valid part shared by the cases that go wrong later in the record, so that each of them
  // breaks one thing.
  const std::string holdings = R"("initial_holdings":{},"primary_quote_asset":")" + kUsd + R"(")";
  // Some rows also fix which error comes first: a repeated tag is reported before the missing
  // holdings, and an empty array counts as lacking its tag. The array with three values after the
  // tag reports length 3, so the tag itself is not counted.
  const Case cases[] = {
      {R"({"initial_holdings":{}})", "missing field `type`"},
      {R"({"type":"simulated","type":"simulated"})", "duplicate field `type`"},
      {R"({"type":"Simulated"})", "unknown variant `Simulated`, expected `simulated` or `multi_simulated`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"("simulated")", "invalid type: string \"simulated\", expected internally tagged enum BrokerConfig"},
      {"null", "invalid type: null, expected internally tagged enum BrokerConfig"},
      {R"({"type":"simulated","primary_quote_asset":")" + kUsd + R"("})", "missing field `initial_holdings`"},
      {R"({"type":"simulated",)" + holdings + R"(,"maker_fee":0})", "missing field `taker_fee`"},
      {R"({"type":"simulated",)" + holdings + R"(,"taker_fee":0,"taker_fee":0,"maker_fee":0})",
       "duplicate field `taker_fee`"},
      {R"({"type":"simulated",)" + holdings + R"(,"taker_fee":"0.1","maker_fee":0})",
       "invalid type: string \"0.1\", expected f64"},
      {R"({"type":"simulated",)" + holdings + R"(,"taker_fee":0,"maker_fee":0,"margin":true})",
       "invalid type: boolean `true`, expected struct MarginConfig"},
      {R"({"type":"simulated",)" + holdings + R"(,"taker_fee":0,"maker_fee":0,"margin":{"normal_level":2}})",
       "missing field `leverage_levels`"},
      {R"({"type":"simulated","initial_holdings":{"xyz":1},"primary_quote_asset":")" + kUsd +
           R"(","taker_fee":0,"maker_fee":0})",
       "UUID parsing failed: invalid character: found `x` at 1"},
      {R"(["simulated", {}, ")" + kUsd + R"(", 0])", "invalid length 3, expected struct SimulatorConfig with 5 elements"},
      {"[]", "missing field `type`"},
      {R"({"type":"simulated",)" + holdings + R"(,"taker_fee":0,"maker_fee":0,"margin":[]})",
       "invalid length 0, expected struct MarginConfig with 7 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = error_of(c.text);
    // If the message has no position, find returns npos and the whole text is compared; the next
    // check then reports the missing position.
    EXPECT_EQ(got.substr(0, got.find(" at line ")), c.want);
    EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << got;
  }
}

TEST(BrokerConfigTest, ValidatesMarginRulesInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each case starts from a ladder that passes and changes one setting. The first case changes
  // nothing, which proves that the base itself is valid.
  auto with = [](auto change) {
    MarginConfig m;
    m.leverage_levels = {2.0, 3.0};
    change(m);
    return m;
  };
  struct Case {
    MarginConfig config;
    // No value means the settings pass.
    std::optional<std::string> want;
  };
  // Several rows break more than one rule and so fix the order of the checks. Nine levels up to 10
  // would also fail the opening margin level, but the count is reported first. At leverage 5 the
  // account opens with 5 in assets against 4 in debt, a level of 1.25, which is below 1.3. The
  // bars must differ: 1.3 against 1.3 is refused.
  const Case cases[] = {
      {with([](MarginConfig&) {}), std::nullopt},
      {with([](MarginConfig& m) { m.leverage_levels.clear(); }),
       "margin.leverage_levels is empty; a margin account has to offer at least one level above 1"},
      {with([](MarginConfig& m) { m.leverage_levels = {2, 3, 4, 5, 6, 7, 8, 9, 10}; }),
       "margin.leverage_levels lists 9 levels; at most 8 can be offered"},
      {with([](MarginConfig& m) { m.leverage_levels = {1.0, 2.0}; }),
       "margin.leverage_levels holds 1, which is not a finite leverage above 1"},
      {with([&](MarginConfig& m) { m.leverage_levels = {2.0, nan}; }),
       "margin.leverage_levels holds NaN, which is not a finite leverage above 1"},
      {with([](MarginConfig& m) { m.leverage_levels = {3.0, 2.5}; }),
       "margin.leverage_levels must be strictly ascending; 2.5 follows 3"},
      {with([](MarginConfig& m) { m.margin_call_level = 1.0; }),
       "margin.margin_call_level is 1, which is not a finite margin level above 1"},
      {with([](MarginConfig& m) { m.liquidation_level = std::numeric_limits<double>::infinity(); }),
       "margin.liquidation_level is inf, which is not a finite margin level above 1"},
      {with([](MarginConfig& m) { m.liquidation_level = 1.3; }),
       "margin.liquidation_level (1.3) must be strictly below margin.margin_call_level (1.3)"},
      {with([](MarginConfig& m) { m.normal_level = 1.2; }),
       "margin.margin_call_level (1.3) must be strictly below margin.normal_level (1.2)"},
      {with([](MarginConfig& m) { m.leverage_levels = {2.0, 5.0}; }),
       "an order at the highest offered leverage (5x) opens the account at a margin level of 1.2500, which is "
       "already at or below the margin call level (1.3); lower the ladder or the bars"},
      {with([](MarginConfig& m) { m.hourly_interest_rate = -0.1; }),
       "margin.hourly_interest_rate is -0.1, which is not a finite rate of zero or more"},
      {with([&](MarginConfig& m) { m.interest_rates[asset(kBtc)] = nan; }),
       "margin.interest_rates[" + kBtc + "] is NaN, which is not a finite rate of zero or more"},
      {with([](MarginConfig& m) { m.liquidation_fee = -0.0001; }),
       "margin.liquidation_fee is -0.0001, which is not a finite fee of zero or more"},
  };
  for (const Case& c : cases) {
    // The wanted message names the case in a failure; the one case without a message is shown as
    // "passes".
    SCOPED_TRACE(c.want.value_or("passes"));
    EXPECT_EQ(validate_margin_config(c.config), c.want);
  }
}

// A runner's broker settings come from outside: every float field refuses a string, null and
// a literal beyond a double's range, with the reader's message.
TEST(BrokerConfigTest, FloatFieldsTakeNumbersOnly) {
  struct Input {
    std::string text;
    std::string want;
  };
  // The quotes are part of the first two inputs, so they arrive as JSON strings. 1e400 is a
  // well-formed number, but the largest double is about 1.8e308.
  const Input inputs[] = {
      {R"("NaN")", "invalid type: string \"NaN\", expected f64"},
      {R"("inf")", "invalid type: string \"inf\", expected f64"},
      {"null", "invalid type: null, expected f64"},
      {"1e400", "number out of range"},
  };
  // Each field's place in a record, with @ where its value goes.
  const std::string fields[] = {
      R"({"type":"simulated","initial_holdings":{")" + kUsd + R"(":@},"primary_quote_asset":")" + kUsd +
          R"(","taker_fee":0,"maker_fee":0})",
      R"({"type":"simulated","initial_holdings":{},"primary_quote_asset":")" + kUsd +
          R"(","taker_fee":@,"maker_fee":0})",
      R"({"type":"simulated","initial_holdings":{},"primary_quote_asset":")" + kUsd +
          R"(","taker_fee":0,"maker_fee":@})",
  };
  // These are margin records alone; the loop below places each inside a full settings record. They
  // cover an array element and a map value as well as plain fields.
  const std::string margin_fields[] = {
      R"({"leverage_levels":[2,@]})",
      R"({"leverage_levels":[2],"margin_call_level":@})",
      R"({"leverage_levels":[2],"normal_level":@})",
      R"({"leverage_levels":[2],"liquidation_level":@})",
      R"({"leverage_levels":[2],"hourly_interest_rate":@})",
      R"({"leverage_levels":[2],"interest_rates":{")" + kBtc + R"(":@}})",
      R"({"leverage_levels":[2],"liquidation_fee":@})",
  };
  // Three outer fields and seven margin fields make ten records, and four inputs for each give 40
  // texts.
  std::vector<std::string> records(std::begin(fields), std::end(fields));
  for (const std::string& m : margin_fields) {
    records.push_back(R"({"type":"multi_simulated","initial_holdings":{},"primary_quote_asset":")" + kUsd +
                      R"(","taker_fee":0,"maker_fee":0,"margin":)" + m + "}");
  }
  for (const std::string& record : records) {
    for (const Input& input : inputs) {
      // A fresh copy for each input, since the replacement uses up the placeholder that the next
      // input needs.
      std::string text = record;
      text.replace(text.find('@'), 1, input.text);
      SCOPED_TRACE(text);
      const std::string got = error_of(text);
      // The message must be the same wherever the number stands, so one expected text serves all
      // ten places.
      EXPECT_EQ(got.substr(0, got.find(" at line ")), input.want);
      EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << got;
    }
  }
}

// What the writer makes of a value no reader takes: null, which the reader refuses, so a
// settings record holding one never reads back as something else.
TEST(BrokerConfigTest, NonFiniteValuesAreWrittenAsNullAndRefusedOnReading) {
  SimulatorConfig c;
  c.initial_holdings = {{asset(kUsd), 1000.0}};
  c.primary_quote_asset = asset(kUsd);
  // Set in code, because the reader accepts no text that would give these values.
  c.taker_fee = std::numeric_limits<double>::quiet_NaN();
  c.maker_fee = -std::numeric_limits<double>::infinity();
  // Writing does not fail on such values; the loss shows only as null in the text.
  const std::string text = json::to_text(BrokerConfig::simulated(c));
  EXPECT_EQ(text, R"({"type":"simulated","initial_holdings":{")" + kUsd + R"(":1000.0},"primary_quote_asset":")" +
                      kUsd + R"(","taker_fee":null,"maker_fee":null,"margin":null})");
  const std::string got = error_of(text);
  // Both fees are null here and give the same message. The null margin is not the cause, since
  // that is accepted as no margin.
  EXPECT_EQ(got.substr(0, got.find(" at line ")), "invalid type: null, expected f64");
}

TEST(SimulatorConfigTest, ChecksValuesAndTheReportingAssetWhenARunIsChecked) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double taker;
    double maker;
    double holding;
    std::string want;
  };
  // The fee bounds are exclusive: 0.999 and -0.999 pass while 1 and -1 are refused, and negative
  // rates within the range are allowed. Each refused row has one bad value, so the message must
  // name that field.
  const Case cases[] = {
      {0.001, -0.0002, 10.0, "ok"},
      {0.999, -0.999, 10.0, "ok"},
      {1.0, 0.0, 10.0, "taker_fee is 1, which is not a finite fee rate above -1 and below 1"},
      {0.0, -1.0, 10.0, "maker_fee is -1, which is not a finite fee rate above -1 and below 1"},
      {std::nan(""), 0.0, 10.0, "taker_fee is NaN, which is not a finite fee rate above -1 and below 1"},
      {0.0, kInf, 10.0, "maker_fee is inf, which is not a finite fee rate above -1 and below 1"},
      {0.0, 0.0, -kInf, "initial_holdings[" + kUsd + "] is -inf, which is not a finite amount"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    SimulatorConfig config;
    config.initial_holdings = {{asset(kUsd), c.holding}};
    config.primary_quote_asset = asset(kUsd);
    config.taker_fee = c.taker;
    config.maker_fee = c.maker;
    auto s = config.check_values();
    // A success is turned into "ok" so that passing and failing rows share one comparison.
    EXPECT_EQ(s ? std::string("ok") : s.error().message(), c.want);
    // This check asks only whether the reporting asset is among the holdings, so it passes in each
    // row, even the one holding -inf.
    EXPECT_TRUE(config.check_initial_holdings());
  }
  SimulatorConfig empty;
  empty.primary_quote_asset = asset(kUsd);
  // With no holdings the message says "nothing" in place of a list.
  EXPECT_EQ(empty.check_initial_holdings().error().message(),
            "Initial holdings do not include the primary quote asset " + kUsd + ". They hold: nothing.");
  SimulatorConfig other = empty;
  // Holding another asset is not enough; the message then lists what is held, which shows the
  // mismatch.
  other.initial_holdings = {{asset(kBtc), 1.0}};
  EXPECT_EQ(other.check_initial_holdings().error().message(),
            "Initial holdings do not include the primary quote asset " + kUsd + ". They hold: " + kBtc + ".");
}

}  // namespace
}  // namespace qv::engine::core::broker

// The interface's provided operations, its saved-state record and the cash baseline.
#include "quarvelline/engine/quant/algorithm/algorithm.h"

#include <gtest/gtest.h>

#include "quarvelline/engine/quant/algorithm/builtin/cash.h"
#include "quarvelline/sdk/quant/algorithm/definition_json.h"
#include "support/strategy_fixture.h"

namespace qv::engine::quant::algorithm {
namespace {

using namespace fixture;

// A saved state may be an object with named parts or an array with the parts by position,
// algorithm first and indicators second. Anything else has to be refused.
TEST(InstanceStateTest, ReadsObjectsAndArraysAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<std::string> algorithm;  // compact text of the part
    std::optional<std::string> indicators;
    bool readable = true;
  };
  // Null counts as an absent part in both forms, so `[null,2]` yields indicators alone. Unknown
  // keys are ignored and a short array leaves the later parts absent, but a third element makes
  // the array unreadable. The expected parts of unreadable rows are not looked at.
  const Case cases[] = {
      {R"({})", std::nullopt, std::nullopt},
      {R"({"algorithm":{"a":1}})", R"({"a":1})", std::nullopt},
      {R"({"algorithm":null,"indicators":{"x":[]},"other":5})", std::nullopt, R"({"x":[]})"},
      {R"([{"a":1}])", R"({"a":1})", std::nullopt},
      {R"([null,2])", std::nullopt, "2"},
      {R"([])", std::nullopt, std::nullopt},
      {R"([1,2,3])", {}, {}, false},
      {R"(7)", {}, {}, false},
      {R"("x")", {}, {}, false},
      {R"(null)", {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = InstanceState::read(js(c.text));
    ASSERT_EQ(read.has_value(), c.readable);
    // A refused read holds no value, so the comparisons below must not run.
    if (!c.readable) continue;
    // Compared as optional text, so an absent part and an empty one do not pass for each other.
    EXPECT_EQ(read->algorithm ? std::optional(text(*read->algorithm)) : std::nullopt, c.algorithm);
    EXPECT_EQ(read->indicators ? std::optional(text(*read->indicators)) : std::nullopt, c.indicators);
  }
}

// An absent part leaves out its key instead of writing null, and the object form is used even
// though arrays can be read.
TEST(InstanceStateTest, WritesOnlyThePartsPresent) {
  EXPECT_EQ(text(InstanceState{}.to_value()), "{}");
  EXPECT_EQ(text(InstanceState{js("1"), std::nullopt}.to_value()), R"({"algorithm":1})");
  EXPECT_EQ(text(InstanceState{js("1"), js("[2]")}.to_value()), R"({"algorithm":1,"indicators":[2]})");
}

// Compares the whole text, so key order and the explicit null for the missing schema are part of
// what is checked.
TEST(CashAlgorithmTest, DefinitionHasNoSchemaAndOneCategory) {
  const sdk::quant::algorithm::Definition d = builtin::CashAlgorithm::build_definition();
  EXPECT_EQ(d.to_json(),
            R"({"id":"0b5a9c72-4d6e-4f18-9a3b-7c2e5d0f8a41","name":"Cash","description":"Holds the starting balance )"
            R"(and never trades. The floor every other strategy is measured against.","category":["simple_baseline"],)"
            R"("parameter_schema":null})");
}

TEST(CashAlgorithmTest, ValidatesOnePairAndNeverTrades) {
  builtin::CashAlgorithm cash(seeded_orders());
  EXPECT_TRUE(cash.validate({btc()}));
  // One ticker too few and one too many must give the same message.
  for (const Tickers& tickers : {Tickers{}, Tickers{btc(), eth()}}) {
    auto refused = cash.validate(tickers);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().fmt(), "Algorithm Validation Error: CashAlgorithm requires exactly one trading pair.");
  }
  // Preparing accepts the two pairs that `validate` has just refused: the count is a matter of
  // validation alone.
  EXPECT_TRUE(cash.prepare({btc(), eth()}));
  const Holdings money = holdings({{btc().quote, 1000.0}});
  // Money is available and the price moves from 100 to 102, so the empty result is not for want of
  // cash or candles.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(cash.run(money, {}, candles_of(btc(), 100.0 + i), sdk::quant::AccountView::empty()).empty());
  }
  // Without state or indicators there is nothing to capture, which is no value rather than an
  // empty object.
  EXPECT_FALSE(cash.capture());
  EXPECT_FALSE(cash.parameters());
  EXPECT_TRUE(cash.indicator_names().empty());
}

// The provided restore of an instance without indicators or state.
TEST(CashAlgorithmTest, RestoreFollowsTheProvidedRules) {
  builtin::CashAlgorithm cash(seeded_orders());
  struct Case {
    const char* saved;
    std::optional<std::string> error;
  };
  // A foreign algorithm part is accepted although cash keeps no state. An indicators part is
  // refused even when it is empty, since its presence is what counts. The number 12 fails earlier,
  // while the record is read, and so gives the other kind of error.
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"algorithm":{"anything":1}})", std::nullopt},
      {R"({"indicators":{}})",
       "Algorithm Validation Error: Cash: the saved state holds indicators, but this algorithm declares none."},
      {R"(12)",
       "Invalid Parameters for Algorithm Cash: saved state is not readable: invalid type: integer `12`, expected "
       "struct InstanceState"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved);
    auto restored = cash.restore(js(c.saved));
    EXPECT_EQ(restored ? std::nullopt : std::optional(restored.error().fmt()), c.error);
  }
  // Called directly, the indicator restore refuses an empty object as well, with a message of its
  // own.
  auto refused = cash.restore_indicators(js("{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(), "Algorithm Validation Error: Cash: there are no indicators here to restore");
}

}  // namespace
}  // namespace qv::engine::quant::algorithm

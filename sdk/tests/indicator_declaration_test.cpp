/*
 * Checks how the JSON text that declares a set of indicators is parsed, which spellings it may use
 * and how it is refused. Reading goes in stages: first the JSON shape of the whole text, then the
 * version, then the entries one after another. The first problem found decides the message, so the
 * expected texts also fix the order of the checks. A last test carries such a refusal over into
 * the algorithm error type.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "quarvelline/sdk/quant/indicators/declaration.h"

namespace qv::sdk::quant::indicators {
namespace {

// The display text of the refusal, or "" when the declaration is accepted.
std::string refusal(std::string_view text) {
  auto parsed = Declaration::parse(text);
  return parsed ? "" : parsed.error().display();
}

// Put before errors in syntax or shape, which also carry a position. Refusals for version, name or
// parameters come without it, as the text was readable by then.
constexpr std::string_view bad_json = "the indicator declaration is not valid JSON: ";

TEST(IndicatorDeclarationTest, RefusalsComeWithTheirTextsInOrder) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  // A std::string copy, because a string_view cannot be joined to a literal with +.
  const std::string j(bad_json);
  const Case cases[] = {
      {R"({"version":1})", ""},
      {R"({"version":1,"indicators":[]})", ""},
      {"[1]", ""},
      {" [1, []] ", ""},
      {"[]", j + "invalid length 0, expected struct Declaration with 2 elements at line 1 column 2"},
      {"[1, [], 3]", j + "trailing characters at line 1 column 9"},
      {R"({"version":1} x)", j + "trailing characters at line 1 column 15"},
      {R"({"version":2})", "indicator declaration version 2 is not supported; this build understands version 1"},
      {R"({"version":0})", "indicator declaration version 0 is not supported; this build understands version 1"},
      {R"({"version":1.0})", j + "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"version":"1"})", j + "invalid type: string \"1\", expected u32 at line 1 column 14"},
      {R"({"indicators":[]})", j + "missing field `version` at line 1 column 17"},
      {R"({"version":1,"version":1})", j + "duplicate field `version` at line 1 column 22"},
      {R"({"version":1,"extra":1})", j + "unknown field `extra`, expected `version` or `indicators` at line 1 column 20"},
      {R"({"version":1,"indicators":null})", j + "invalid type: null, expected a sequence at line 1 column 30"},
      // The whole text is read before the version is looked at.
      {R"({"version":2,"indicators":[{"name":"a","kind":"sma","extra":1}]})",
       j + "unknown field `extra`, expected one of `name`, `kind`, `params`, `source`, `label` at line 1 column 59"},
      {R"({"version":1,"indicators":[{"name":"a"}]})", j + "missing field `kind` at line 1 column 39"},
      {"{\"version\":1,\n\"indicators\":[{\"kind\":\"sma\"}]}", j + "missing field `name` at line 2 column 28"},
      {R"({"version":1,"indicators":[{"name":"a","kind":"SMA"}]})",
       j + "unknown variant `SMA`, expected one of `sma`, `ema`, `bollinger`, `rsi`, `roc`, `macd`, `donchian`, "
           "`atr` at line 1 column 51"},
      {R"({"version":1,"indicators":[{"name":"a","kind":"EMA"}]})",
       j + "unknown variant `EMA`, expected one of `sma`, `ema`, `bollinger`, `rsi`, `roc`, `macd`, `donchian`, "
           "`atr` at line 1 column 51"},
      {R"({"version":1,"indicators":[{"name":"a","kind":"ema","kind":"ema"}]})",
       j + "duplicate field `kind` at line 1 column 58"},
      {R"({"version":1,"indicators":[["a"]]})", j + "invalid length 1, expected struct Entry with 5 elements at line 1 column 32"},
      {R"({"version":1,"indicators":[["a","sma",[3],"first",null,6]]})", j + "trailing characters at line 1 column 56"},
      {R"({"version":1,"indicators":[{"name":"a","kind":"sma","params":[3],"source":"First"}]})",
       j + "data did not match any variant of untagged enum Source at line 1 column 81"},
      {R"({"version":1,"indicators":[{"name":"a","kind":"sma","params":[3],"source":null}]})",
       j + "data did not match any variant of untagged enum Source at line 1 column 78"},
      {R"({"version":1,"indicators":[{"name":"a","kind":"sma","params":[3],"source":{"first":null,"all":null}}]})",
       j + "data did not match any variant of untagged enum Source at line 1 column 99"},
      {R"({"version":1,"indicators":[{"name":"fast","kind":"sma","params":{"period":0}}]})",
       "indicator 'fast': indicator 'sma': period must be at least 1"},
      {R"({"version":1,"indicators":[{"name":"fast","kind":"sma"}]})",
       "indicator 'fast': indicator 'sma': missing field `period`"},
      {R"({"version":1,"indicators":[{"name":"fast","kind":"rsi"}]})", ""},
      {R"({"version":1,"indicators":[{"name":"fast","kind":"sma","params":null}]})",
       "indicator 'fast': indicator 'sma': invalid type: null, expected struct SmaParameters"},
      {R"({"version":1,"indicators":[{"name":"   ","kind":"rsi"}]})", "indicator '   ': an indicator needs a name"},
      {"{\"version\":1,\"indicators\":[{\"name\":\"\\u3000\\t\",\"kind\":\"rsi\"}]}",
       "indicator '\xE3\x80\x80\t': an indicator needs a name"},
      {R"({"version":1,"indicators":[{"name":"a@b.c","kind":"rsi"}]})",
       "indicator 'a@b.c': '.' separates a series name into its parts and cannot appear in an indicator's name"},
      {R"({"version":1,"indicators":[{"name":"a@b","kind":"rsi"}]})",
       "indicator 'a@b': '@' separates a series name into its parts and cannot appear in an indicator's name"},
      {R"({"version":1,"indicators":[{"name":"Fast","kind":"rsi"},{"name":"fast","kind":"rsi"}]})", ""},
      {R"({"version":1,"indicators":[{"name":"fast","kind":"rsi"},{"name":" fast","kind":"rsi"}]})", ""},
      {R"({"version":1,"indicators":[{"name":"fast","kind":"rsi"},{"name":"fast","kind":"sma","params":{"period":0}}]})",
       "the indicator declaration names 'fast' more than once"},
      {R"({"version":1,"indicators":[{"name":"a","kind":"sma","params":[0]},{"name":"","kind":"rsi"}]})",
       "indicator 'a': indicator 'sma': period must be at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // An accepted declaration yields an empty text, so rows that expect "" assert acceptance.
    EXPECT_EQ(refusal(c.text), c.want);
  }
}

TEST(IndicatorDeclarationTest, ReadsEveryFormOfEntryAndSource) {
  // Must be the same UUID as in the ticker row below.
  const Uuid id = *Uuid::parse("6f1c2a3e-0000-4000-8000-00000000abcd");
  struct Case {
    std::string_view entry;
    Entry want;
  };
  // Omitted parameters become an empty object, and an omitted source equals "first", the default.
  // Kinds and rules may also be written as an object with a null value. In the array form the
  // elements after the kind may be left off. A null label means no label, while "" is kept as an
  // empty one. A source with a valid ticker_id becomes a Ticker, even with symbol and market
  // beside it; if the id is not a UUID, as with "nope", the same keys are read as a Symbol.
  // Additional keys such as note are ignored there.
  const Case cases[] = {
      {R"({"name":"a","kind":"rsi","params":{}})", Entry{"a", IndicatorKind::rsi, json::Object{}, {}, {}}},
      {R"({"name":"a","kind":"rsi","source":"first"})", Entry{"a", IndicatorKind::rsi, json::Object{}, {}, {}}},
      {R"({"name":"a","kind":"rsi","source":{"first":null}})", Entry{"a", IndicatorKind::rsi, json::Object{}, {}, {}}},
      {R"({"name":"a","kind":"rsi","source":"all","label":"A"})",
       Entry{"a", IndicatorKind::rsi, json::Object{}, Source{Rule::all}, "A"}},
      {R"({"name":"a","kind":{"ema":null},"params":[3],"label":null})",
       Entry{"a", IndicatorKind::ema, json::Array{json::Value(3)}, {}, {}}},
      {R"(["a","rsi"])", Entry{"a", IndicatorKind::rsi, json::Object{}, {}, {}}},
      {R"(["a","rsi",[5],{"all":null},""])", Entry{"a", IndicatorKind::rsi, json::Array{json::Value(5)}, Source{Rule::all}, ""}},
      {R"({"name":"a","kind":"rsi","source":{"ticker_id":"6f1c2a3e-0000-4000-8000-00000000abcd","symbol":"X","market":"Y","note":1}})",
       Entry{"a", IndicatorKind::rsi, json::Object{}, Source{Source::Ticker{id}}, {}}},
      {R"({"name":"a","kind":"rsi","source":{"ticker_id":"nope","symbol":"X","market":"Y"}})",
       Entry{"a", IndicatorKind::rsi, json::Object{}, Source{Source::Symbol{"X", "Y"}}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // Wraps the entry in a complete version 1 declaration, since parse takes whole documents.
    auto parsed = Declaration::parse(R"({"version":1,"indicators":[)" + std::string(c.entry) + "]}");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    // Stops the test before the element access below if the list does not hold exactly one entry.
    ASSERT_EQ(parsed->indicators.size(), 1U);
    EXPECT_EQ(parsed->indicators[0], c.want);
  }
}

TEST(IndicatorDeclarationTest, BecomesAnAlgorithmValidationError) {
  auto parsed = Declaration::parse(R"({"version":3})");
  ASSERT_FALSE(parsed.has_value());
  // The conversion files the refusal under validation errors and keeps its display text unchanged
  // after the prefix.
  EXPECT_EQ(AlgorithmError::from_indicator_error(parsed.error()).fmt(),
            "Algorithm Validation Error: indicator declaration version 3 is not supported; this build understands "
            "version 1");
}

}  // namespace
}  // namespace qv::sdk::quant::indicators

/*
 * Checks algorithm ids and the JSON form of algorithm definitions. Ids are read both at compile
 * time and at run time, and the two readers must accept the same spellings. Definitions are read
 * from objects or arrays, compared as whole values, written back and read again. Malformed input
 * must be refused with an exact message that includes the line and column.
 */
#include "quarvelline/sdk/quant/algorithm/definition.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "quarvelline/sdk/quant/algorithm/definition_json.h"

namespace qv::sdk::quant::algorithm {
namespace {

// Has to stay in lower case with hyphens, because to_string and to_json are compared with it. Its
// 36 characters also count towards the columns expected in the error messages.
constexpr const char* kId = "3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e05";

// The pieces one after the other.
std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view piece : pieces) out.append(piece);
  return out;
}

TEST(AlgorithmIdTest, LiteralsInEveryStandardForm) {
  // The static_assert lines are settled by the compiler, so a spelling that stops being accepted
  // breaks the build instead of failing a test.
  constexpr AlgorithmId want = AlgorithmId::from_literal(kId);
  static_assert(AlgorithmId::from_literal("3F2B6D1E-9B0A-4D5C-8F7E-1A2C4B6D8E05") == want);
  static_assert(AlgorithmId::from_literal("3f2b6d1e9b0a4d5c8f7e1a2c4b6d8e05") == want);
  static_assert(AlgorithmId::from_literal("{3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e05}") == want);
  static_assert(AlgorithmId::from_literal("urn:uuid:3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e05") == want);
  // Initialising from a string literal converts implicitly and gives the same id as from_literal.
  constexpr AlgorithmId spelled = "3F2B6D1E9B0A4D5C8F7E1A2C4B6D8E05";
  static_assert(spelled == want);
  EXPECT_EQ(want.to_string(), kId);
}

// The forms the compile-time reader takes are exactly those of the run-time one.
TEST(AlgorithmIdTest, CompileTimeReaderAgreesWithTheParser) {
  // The first four spellings are accepted, with letter case ignored even in the URN prefix. The
  // others fail through wrong length, a misplaced hyphen, braces round a form without hyphens, or
  // a character that is not a hex digit.
  for (std::string_view text : {"3F2B6D1E-9B0A-4D5C-8F7E-1A2C4B6D8E05", "3f2b6d1e9b0a4d5c8f7e1a2c4b6d8e05",
                                "{3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e05}", "URN:UUID:3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e05",
                                "not-a-uuid", "3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e0", "3f2b6d1e-9b0a4-d5c-8f7e-1a2c4b6d8e05",
                                "{3f2b6d1e9b0a4d5c8f7e1a2c4b6d8e05}", "3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e0g", ""}) {
    SCOPED_TRACE(text);
    const auto parsed = qv::Uuid::parse(text);
    const auto read = qv::Uuid::read(text);
    // Once both readers agree on success, testing read alone is enough before dereferencing both.
    ASSERT_EQ(parsed.has_value(), read.has_value());
    if (read) {
      EXPECT_EQ(*parsed, *read);
    }
    EXPECT_EQ(AlgorithmId::parse(text).has_value(), read.has_value());
  }
}

TEST(DefinitionTest, ReadsObjectsAndArrays) {
  Definition minimal;
  minimal.id = AlgorithmId::from_literal(kId);
  minimal.name = std::string("A");
  Definition full = minimal;
  full.category = {AlgorithmCategory::test, AlgorithmCategory::technical_analysis};
  full.parameter_schema = *json::parse_value(R"({"type":"object"})");
  full.indicators = *json::parse_value(R"({"version":1,"indicators":[]})");
  Definition tested = minimal;
  tested.category = {AlgorithmCategory::test};
  Definition with_schema = minimal;
  // An empty object is a schema of its own and differs from the null one that minimal keeps.
  with_schema.parameter_schema = json::Value(json::Object{});

  struct Case {
    const char* name;
    std::string text;
    Definition want;
  };
  // Ends after a comma, inside an open object; the rows add the remaining keys and the closing
  // brace.
  const std::string head = cat({R"({"id": ")", kId, R"(", "name": "A", "description": "", )"});
  // Null for schema or indicators equals leaving them out, unknown keys are skipped, key order
  // does not matter, and a repeated category counts once. The array form goes by position and may
  // omit the sixth element, the indicators.
  const Case cases[] = {
      {"minimal", cat({head, R"("category": []})"}), minimal},
      {"null schema and indicators", cat({head, R"("category": [], "parameter_schema": null, "indicators": null})"}),
       minimal},
      {"repeated category", cat({head, R"("category": ["test", "test"]})"}), tested},
      {"category as a unit object", cat({head, R"("category": [{"test": null}]})"}), tested},
      {"extra key", cat({head, R"("available": true, "category": []})"}), minimal},
      {"upper-case id without hyphens",
       R"({"id": "3F2B6D1E9B0A4D5C8F7E1A2C4B6D8E05", "name": "A", "description": "", "category": []})", minimal},
      {"keys in another order",
       cat({R"({"indicators": {"version":1,"indicators":[]}, "category": ["technical_analysis", "test"],)",
            R"( "parameter_schema": {"type":"object"}, "description": "", "name": "A", "id": ")", kId, "\"}"}),
       full},
      {"array of five", cat({R"([")", kId, R"(", "A", "", [], {}])"}), with_schema},
      {"array of six",
       cat({R"([")", kId,
            R"(", "A", "", ["test", "technical_analysis"], {"type":"object"}, {"version":1,"indicators":[]}])"}),
       full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto definition = Definition::from_json(c.text);
    ASSERT_TRUE(definition.has_value()) << definition.error().message();
    EXPECT_EQ(*definition, c.want);
  }
}

TEST(DefinitionTest, WritesWhatItReads) {
  Definition definition;
  definition.id = AlgorithmId::from_literal("3F2B6D1E9B0A4D5C8F7E1A2C4B6D8E05");
  definition.name = "Buy \"and\" hold";
  definition.description = "Buys once.";
  definition.category = {AlgorithmCategory::simple_baseline};
  // Output is compact, with the id in its standard spelling. An unset schema is written as null,
  // whereas unset indicators are left out.
  EXPECT_EQ(definition.to_json(),
            cat({R"({"id":")", kId,
                 R"(","name":"Buy \"and\" hold","description":"Buys once.","category":["simple_baseline"],)"
                 R"("parameter_schema":null})"}));

  definition.parameter_schema = *json::parse_value(R"({"properties":{"n":{"type":"integer","minimum":1}}})");
  definition.indicators = *json::parse_value(R"({"version":1})");
  definition.category.insert(AlgorithmCategory::ai);
  // Reading back the written text must give an equal value, now with a schema, indicators and a
  // second category.
  EXPECT_EQ(Definition::from_json(definition.to_json()), definition);
}

TEST(DefinitionTest, RefusesMalformedDefinitions) {
  const std::string head = cat({R"({"id": ")", kId, R"(", "name": "A", "description": "", )"});
  // The message lists the variants in this order, so adding or moving a category means changing
  // this text too.
  const std::string categories =
      "expected one of `ai`, `stochastic`, `technical_analysis`, `event_driven`, `fundamental`, "
      "`volatility_based`, `simple_baseline`, `test`";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The column is that of the last character read when the error is found. head is 79 characters
  // long and "category": with its space takes 12 more, so null ends at column 95 and "test" at 97.
  // A repeated key is reported at the key itself, before its value. An array that is too short is
  // reported at its closing bracket, column 53, and one too long at the first extra element,
  // column 67.
  const Case cases[] = {
      {"category in the wrong case", cat({head, R"("category": ["Test"]})"}),
       cat({"unknown variant `Test`, ", categories, " at line 1 column 98"})},
      {"category not an array", cat({head, R"("category": "test"})"}),
       "invalid type: string \"test\", expected a sequence at line 1 column 97"},
      {"category null", cat({head, R"("category": null})"}), "invalid type: null, expected a sequence at line 1 column 95"},
      {"missing category", cat({std::string_view(head).substr(0, head.size() - 2), "}"}), "missing field `category` at line 1 column 78"},
      {"name twice", std::string(R"({"name": "A", "name": "B"})"), "duplicate field `name` at line 1 column 20"},
      {"id not a string", R"({"id": 5})", "invalid type: integer `5`, expected a formatted UUID string at line 1 column 8"},
      {"id not a UUID", R"({"id": "3f2b6d1e"})", "UUID parsing failed: invalid length: found 8 at line 1 column 17"},
      {"array of four", cat({R"([")", kId, R"(", "A", "", []])"}),
       "invalid length 4, expected struct Definition with 6 elements at line 1 column 53"},
      {"array of seven", cat({R"([")", kId, R"(", "A", "", [], null, null, 1])"}),
       "trailing characters at line 1 column 67"},
      {"a string", R"("definition")", "invalid type: string \"definition\", expected struct Definition at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto definition = Definition::from_json(c.text);
    ASSERT_FALSE(definition.has_value()) << c.text;
    EXPECT_EQ(definition.error().message(), c.want);
  }
}

}  // namespace
}  // namespace qv::sdk::quant::algorithm

/*
 * Checks the free-form JSON value against typed records, nlohmann values and plain text. Each test
 * carries data from one form to another and compares the written text, which shows what survives:
 * member order, number kind, exact spelling. Failing reads are pinned by their full message.
 */
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/json/codec.h"
#include "nlohmann_interop.h"

namespace value_test {

namespace json = qv::json;

// Declared out of alphabetical order on purpose of the checks below: text written from the record
// runs zeta, alpha, extra, raw, while a value made from it runs alpha, extra, raw, zeta.
struct Params {
  std::string zeta;
  double alpha = 0.0;
  std::optional<json::Value> extra;
  json::RawValue raw;

  friend auto json_description(json::type_t<Params>) {
    return json::record<Params>("Params", json::field("zeta", &Params::zeta), json::field("alpha", &Params::alpha),
                                json::optional_field("extra", &Params::extra), json::field("raw", &Params::raw));
  }
};

}  // namespace value_test

namespace {

namespace json = qv::json;
using value_test::Params;

TEST(JsonValueTest, RecordsBecomeValuesWithSortedNamesAndBack) {
  // NaN is no JSON literal, so reading stops at its N, column 69, before the absent zeta can be
  // reported.
  auto p = json::read_text<Params>(R"({"raw": [1, {"b":2,  "a":1.50}], "extra": {"y":[],"x":-3}, "alpha": NaN})");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "expected value at line 1 column 69");

  p = json::read_text<Params>(R"({"raw": [1, {"b":2,  "a":1.50}], "extra": {"y":[],"x":-3}, "alpha": 2, "zeta": "z"})");
  ASSERT_TRUE(p) << p.error().message();
  // A raw value keeps its exact text; a free-form value is held with sorted names.
  EXPECT_EQ(p->raw.text, R"([1, {"b":2,  "a":1.50}])");
  EXPECT_EQ(json::to_text(*p), R"({"zeta":"z","alpha":2.0,"extra":{"x":-3,"y":[]},"raw":[1, {"b":2,  "a":1.50}]})");

  // Going through a value parses the raw text, so its spacing, member order and the spelling 1.50
  // are lost.
  const json::Value v = json::to_value(*p);
  EXPECT_EQ(json::dump(v), R"({"alpha":2.0,"extra":{"x":-3,"y":[]},"raw":[1,{"a":1.5,"b":2}],"zeta":"z"})");
  ASSERT_NE(v.find("alpha"), nullptr);
  EXPECT_EQ(v.find("alpha")->kind(), json::Value::Kind::floating);

  auto back = json::from_value<Params>(v);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->zeta, "z");
  // The raw member is now the value's compact text, not what was first read.
  EXPECT_EQ(back->raw.text, R"([1,{"a":1.5,"b":2}])");
  EXPECT_EQ(json::from_value<Params>(json::Value(5)).error().message(), "invalid type: integer `5`, expected struct Params");
}

TEST(JsonValueTest, NumbersKeepTheirKindThroughValues) {
  json::Array items{json::Value(3), json::Value(-3), json::Value(3.0), json::Value(std::nan("")),
                    json::Value(std::uint64_t{18446744073709551615u}), json::Value(-0.0)};
  const json::Value v(std::move(items));
  EXPECT_EQ(json::dump(v), "[3,-3,3.0,null,18446744073709551615,-0.0]");
  auto counts = json::from_value<std::vector<std::optional<std::uint64_t>>>(v);
  ASSERT_FALSE(counts);
  // The first 3 fits; -3 stops the read before 3.0 is reached. A value has no text position to
  // report.
  EXPECT_EQ(counts.error().message(), "invalid value: integer `-3`, expected u64");
  auto reals = json::from_value<std::vector<std::optional<double>>>(v);
  ASSERT_TRUE(reals);
  // Integers widen to double: 18446744073709551615 rounds up to 2^64.
  EXPECT_EQ(json::to_text(*reals), "[3.0,-3.0,3.0,null,1.8446744073709552e19,-0.0]");
}

TEST(JsonValueTest, ConvertsToAndFromNlohmannValues) {
  const auto j = nlohmann::json::parse(R"({"b":[1,-2,2.5,"s",null,true],"a":{}})");
  const json::Value v = json::from_nlohmann(j);
  EXPECT_EQ(json::dump(v), R"({"a":{},"b":[1,-2,2.5,"s",null,true]})");
  // nlohmann holds 1 and 1.0 equal, so only the dump above pins number kinds.
  EXPECT_EQ(json::to_nlohmann(v), j);
}

TEST(JsonValueTest, MapsKeepTheLaterOfTwoEqualKeys) {
  auto m = json::read_text<std::map<std::string, double>>(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(m);
  EXPECT_EQ(json::to_text(*m), R"({"a":2.0,"b":3.0})");
  auto bad = json::read_text<std::map<std::string, double>>(R"([1])");
  ASSERT_FALSE(bad);
  // Column 0, as the sequence is refused before its bracket is consumed.
  EXPECT_EQ(bad.error().message(), "invalid type: sequence, expected a map at line 1 column 0");
}

}  // namespace

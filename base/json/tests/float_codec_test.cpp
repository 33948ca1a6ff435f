// Floats that keep NaN and the infinities across a write and a read.
#include "quarvelline/base/json/float_codec.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qv::json {
namespace {

// The three members put the same float codec in three places: on a plain value, inside an optional
// and on the values of a map.
struct Sample {
  double value = 0.0;
  std::optional<double> maybe;
  std::map<std::string, double> table;

  // values(any_float) applies the codec to each value of the map, not to the map itself, so a
  // wrong container is still refused as "expected a map".
  friend auto json_description(type_t<Sample>) {
    return record<Sample>("Sample", field("value", &Sample::value).with(any_float),
                          optional_field("maybe", &Sample::maybe).with(any_float),
                          defaulted_field("table", &Sample::table).with(values(any_float)));
  }
};

TEST(AnyFloatTest, EveryValueRoundTrips) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // 5e-324 is the smallest positive double, and a writer that drops digits or flushes tiny numbers
  // would lose it.
  const double cases[] = {0.0, -0.0, 1.5, 1e300, 5e-324, kInf, -kInf, std::numeric_limits<double>::quiet_NaN()};
  for (double v : cases) {
    SCOPED_TRACE(v);
    Sample s{v, v, {{"a", v}}};
    auto back = from_text<Sample>(to_text(s));
    ASSERT_TRUE(back) << back.error().message();
    // NaN differs from itself, so the equality checks below would fail even on a correct read.
    if (std::isnan(v)) {
      EXPECT_TRUE(std::isnan(back->value) && std::isnan(*back->maybe) && std::isnan(back->table.at("a")));
    } else {
      EXPECT_EQ(back->value, v);
      // 0.0 and -0.0 compare equal, so a lost sign shows up only here.
      EXPECT_EQ(std::signbit(back->value), std::signbit(v));
      EXPECT_EQ(back->maybe, v);
      EXPECT_EQ(back->table.at("a"), v);
    }
  }
  // Infinity is written as a string, which leaves null to mean the empty optional.
  EXPECT_EQ(to_text(Sample{-std::numeric_limits<double>::infinity(), std::nullopt, {}}),
            R"({"value":"-inf","maybe":null,"table":{}})");
}

TEST(AnyFloatTest, RefusesNullAndOtherTexts) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Null is refused for a plain value and for a map's value alike, and other spellings of the
  // special names do not pass. A wrong scalar is placed at its last character (null ends at column
  // 13), a wrong container before its bracket (column 19 is the colon).
  const Case cases[] = {
      {R"({"value":null})", "invalid type: null, expected f64 at line 1 column 13"},
      {R"({"value":"nan"})", "invalid type: string \"nan\", expected f64 at line 1 column 14"},
      {R"({"value":"Infinity"})", "invalid type: string \"Infinity\", expected f64 at line 1 column 19"},
      {R"({"value":1,"table":{"a":null}})", "invalid type: null, expected f64 at line 1 column 28"},
      {R"({"value":1,"table":[]})", "invalid type: sequence, expected a map at line 1 column 19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = from_text<Sample>(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace qv::json

// Floats of the engine's own stored state: null for a value that is not finite, read back as
// NaN; and the plain float that every reader of outside input uses, which refuses the rest.
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/map_values.h"

namespace qv::json {
namespace {

struct Stored {
  double value = 0.0;
  std::optional<double> maybe;
  std::map<std::string, double> table;

  friend auto json_description(type_t<Stored>) {
    return record<Stored>("Stored", field("value", &Stored::value).with(nan_if_null),
                          optional_field("maybe", &Stored::maybe).with(nan_if_null),
                          defaulted_field("table", &Stored::table).with(values(nan_if_null)));
  }
};

struct Outside {
  double value = 0.0;
  std::optional<double> maybe;
  std::map<std::string, double> table;

  friend auto json_description(type_t<Outside>) {
    return record<Outside>("Outside", field("value", &Outside::value), optional_field("maybe", &Outside::maybe),
                           defaulted_field("table", &Outside::table));
  }
};

TEST(StoredFloatTest, FiniteValuesRoundTripAndTheRestComesBackAsNaN) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double cases[] = {0.0, -0.0, 1.5, 1e300, 5e-324, kInf, -kInf, std::numeric_limits<double>::quiet_NaN()};
  for (double v : cases) {
    SCOPED_TRACE(v);
    Stored s{v, v, {{"a", v}}};
    const std::string text = to_text(s);
    auto back = from_text<Stored>(text);
    ASSERT_TRUE(back) << back.error().message();
    if (!std::isfinite(v)) {
      EXPECT_EQ(text, R"({"value":null,"maybe":null,"table":{"a":null}})");
      EXPECT_TRUE(std::isnan(back->value) && std::isnan(back->table.at("a")));
      EXPECT_FALSE(back->maybe.has_value());  // an optional's null is none
    } else {
      EXPECT_EQ(back->value, v);
      EXPECT_EQ(std::signbit(back->value), std::signbit(v));
      EXPECT_EQ(back->maybe, v);
      EXPECT_EQ(back->table.at("a"), v);
    }
  }
}

// The same inputs in every float position: the stored reader takes null (as NaN) and nothing
// else that is not a number; the outside reader takes numbers only. A literal beyond the range
// of a double is refused by both.
TEST(StoredFloatTest, EachReaderRefusesWhatItMust) {
  struct Case {
    std::string text;
    std::string stored;   // "ok" or the message
    std::string outside;  // "ok" or the message
  };
  const Case cases[] = {
      {R"({"value":null})", "ok", "invalid type: null, expected f64 at line 1 column 13"},
      {R"({"value":"NaN"})", R"(invalid type: string "NaN", expected f64 at line 1 column 14)",
       R"(invalid type: string "NaN", expected f64 at line 1 column 14)"},
      {R"({"value":"inf"})", R"(invalid type: string "inf", expected f64 at line 1 column 14)",
       R"(invalid type: string "inf", expected f64 at line 1 column 14)"},
      {R"({"value":1e400})", "number out of range at line 1 column 14", "number out of range at line 1 column 14"},
      {R"({"value":-1e400})", "number out of range at line 1 column 15", "number out of range at line 1 column 15"},
      {R"({"value":1,"maybe":"-inf"})", R"(invalid type: string "-inf", expected f64 at line 1 column 25)",
       R"(invalid type: string "-inf", expected f64 at line 1 column 25)"},
      {R"({"value":1,"maybe":1e400})", "number out of range at line 1 column 24",
       "number out of range at line 1 column 24"},
      {R"({"value":1,"table":{"a":null}})", "ok", "invalid type: null, expected f64 at line 1 column 28"},
      {R"({"value":1,"table":{"a":"NaN"}})", R"(invalid type: string "NaN", expected f64 at line 1 column 29)",
       R"(invalid type: string "NaN", expected f64 at line 1 column 29)"},
      {R"({"value":1,"table":{"a":1e400}})", "number out of range at line 1 column 29",
       "number out of range at line 1 column 29"},
      {R"({"value":true})", "invalid type: boolean `true`, expected f64 at line 1 column 13",
       "invalid type: boolean `true`, expected f64 at line 1 column 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = from_text<Stored>(c.text);
    EXPECT_EQ(s ? std::string("ok") : s.error().message(), c.stored);
    auto o = from_text<Outside>(c.text);
    EXPECT_EQ(o ? std::string("ok") : o.error().message(), c.outside);
  }
}

}  // namespace
}  // namespace qv::json

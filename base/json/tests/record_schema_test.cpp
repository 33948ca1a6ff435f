/*
 * Builds JSON schemas from record descriptions and compares them as text. A schema takes each
 * property's type and default from the record, and a list of annotations, matched by field name,
 * adds titles, limits and steps or replaces a property. When an annotation matches no field, or a
 * field's type cannot be derived, the result is a null value, so callers have to look at is_null
 * before they search it.
 */
#include "quarvelline/base/json/record_schema.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quarvelline/base/json/entry_points.h"

namespace record_schema_test {

namespace json = qv::json;

struct Knobs {
  std::uint64_t period = 14;
  double weight = 0.25;
  double leverage = 2.0;
  // The one member that may be null, which gives its property the type pair number and null.
  std::optional<double> band;
  bool netting = true;
  std::string label = "main";
  // Left out of the description below, so it does not appear in the schema: the description
  // decides, not the struct.
  int ignored_member = 0;
};
inline auto json_description(json::type_t<Knobs>) {
  return json::record<Knobs>("Knobs", json::defaulted_field("period", &Knobs::period),
                             json::defaulted_field("weight", &Knobs::weight),
                             json::defaulted_field("leverage", &Knobs::leverage),
                             json::defaulted_field("band", &Knobs::band),
                             json::defaulted_field("netting", &Knobs::netting),
                             json::defaulted_field("label", &Knobs::label));
}

// A member that is a record of its own has no type to derive: its schema is given.
struct Nested {
  std::uint64_t period = 1;
  Knobs inner;
};
inline auto json_description(json::type_t<Nested>) {
  return json::record<Nested>("Nested", json::defaulted_field("period", &Nested::period),
                              json::defaulted_field("inner", &Nested::inner));
}

TEST(RecordSchemaTest, TakesTypesDefaultsAndPresenceFromTheRecord) {
  // A step also brings the spinbox widget. whole_numbers writes the default 2.0 and the minimum 1
  // of leverage as 2 and 1 but leaves the step at 0.5, whereas weight keeps 0.0 and 1.0. The
  // property given for label replaces its derived type, and the default is still added. A field
  // without an annotation, like netting, is required, and label drops out by its false. Required
  // names follow the declaration, properties the alphabet.
  const json::Value schema = json::record_schema<Knobs>({
      {.name = "period", .title = "Period", .description = "Candles", .minimum = 2, .step = 1},
      {.name = "weight", .exclusive_minimum = 0.0, .maximum = 1.0, .step = 0.05},
      {.name = "leverage", .minimum = 1, .step = 0.5, .whole_numbers = true},
      {.name = "band", .exclusive_minimum = 0.0, .required = true},
      {.name = "label", .property = json::Value(json::Object{}), .required = false},
  });
  EXPECT_EQ(json::dump(schema),
            R"({"properties":{)"
            R"("band":{"default":null,"exclusiveMinimum":0.0,"type":["number","null"]},)"
            R"("label":{"default":"main"},)"
            R"("leverage":{"default":2,"minimum":1,"type":"number","ui:step":0.5,"ui:widget":"spinbox"},)"
            R"("netting":{"default":true,"type":"boolean"},)"
            R"("period":{"default":14,"description":"Candles","minimum":2,"title":"Period","type":"integer",)"
            R"("ui:step":1,"ui:widget":"spinbox"},)"
            R"("weight":{"default":0.25,"exclusiveMinimum":0.0,"maximum":1.0,"type":"number","ui:step":0.05,)"
            R"("ui:widget":"spinbox"}},)"
            R"("required":["period","weight","leverage","band","netting"],"type":"object"})");
}

TEST(RecordSchemaTest, AChangedDefaultIsServedAndAStrayAnnotationIsAFault) {
  // The default follows the record: a default-made record is what the schema shows.
  const json::Value schema = json::record_schema<Knobs>({});
  EXPECT_EQ(json::dump(*schema.find("properties")->find("period")->find("default")),
            json::dump(json::to_value(Knobs{}.period)));
  // A misspelt name makes the whole schema null instead of being dropped, so the mistake cannot
  // pass unseen.
  EXPECT_TRUE(json::record_schema<Knobs>({{.name = "perod", .minimum = 2}}).is_null());
  EXPECT_TRUE(json::record_schema<Nested>({}).is_null());
  // The schema of Knobs supplied for inner fills the place of the type that could not be derived,
  // which was the cause of the null above.
  const json::Value nested =
      json::record_schema<Nested>({{.name = "inner", .property = json::record_schema<Knobs>({})}});
  // Has to stop the test on failure, because the next lines dereference what find returns.
  ASSERT_FALSE(nested.is_null());
  // The default is added to the supplied property as well, and it is the complete Knobs record
  // written as a value.
  EXPECT_EQ(json::dump(*nested.find("properties")->find("inner")->find("default")),
            json::dump(json::to_value(Knobs{})));
}

}  // namespace record_schema_test

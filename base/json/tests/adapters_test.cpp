/*
 * Tests how UUIDs, instants and nullable floats pass through the JSON codec as fields of a record.
 * Stamp and Window describe their own fields, and outcome reads a text as one of them and returns
 * either the value written back or the error message. A table row can therefore pin an accepted
 * input form, the written form, or the wording and column of a fault with a single expected
 * string.
 */
#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/time_codec.h"
#include "quarvelline/base/json/uuid_codec.h"

namespace adapters_test {

namespace json = qv::json;

// With its default codec, at is written without a fraction for a whole second and with .500 for
// half a second. The created field goes through Rfc3339Millis, which writes three digits in both
// rows and cuts .123456 to .123.
struct Stamp {
  qv::Uuid id;
  qv::Instant at;
  qv::Instant created;
  std::optional<qv::Uuid> parent;

  friend auto json_description(json::type_t<Stamp>) {
    return json::record<Stamp>("Stamp", json::field("id", &Stamp::id), json::field("at", &Stamp::at),
                               json::field("created", &Stamp::created).with(json::as_text<json::Rfc3339Millis>),
                               json::optional_field("parent", &Stamp::parent).omitted_when_none());
  }
};

// The nan_if_null adapter turns null into NaN on reading and writes it back as null; each applies
// it to the elements of values, not to the sequence. The previous field has no such adapter, so
// null there means no value.
struct Window {
  std::uint64_t period = 0;
  double sum = 0.0;
  std::deque<double> values;
  std::optional<double> previous;

  friend auto json_description(json::type_t<Window>) {
    return json::record<Window>("SMA", json::field("period", &Window::period).with(json::usize),
                                json::field("sum", &Window::sum).with(json::nan_if_null),
                                json::field("values", &Window::values).with(json::each(json::nan_if_null)),
                                json::optional_field("previous", &Window::previous));
  }
};

}  // namespace adapters_test

namespace {

namespace json = qv::json;
using adapters_test::Stamp;
using adapters_test::Window;

template <class T>
std::string outcome(std::string_view text) {
  auto r = json::read_text<T>(text);
  if (!r) return r.error().message();
  return json::to_text(*r);
}

TEST(JsonAdaptersTest, ReadsIdsAndInstantsInAnyFormAndWritesTheirOwn) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // The second row is positional, so its fourth element is parent. The first row has no parent,
  // and omitted_when_none keeps the name out of the output instead of writing null.
  const Case cases[] = {
      {R"({"id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","at":"2024-01-01T02:00:00+02:00",)"
       R"("created":"2024-01-01 00:00:00.123456Z"})",
       R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","at":"2024-01-01T00:00:00Z",)"
       R"("created":"2024-01-01T00:00:00.123Z"})"},
      {R"(["67e5504410b1426f9247bb680e5fe0c8","2024-01-01T00:00:00.5Z","2024-01-01T00:00:00Z",)"
       R"("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"])",
       R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","at":"2024-01-01T00:00:00.500Z",)"
       R"("created":"2024-01-01T00:00:00.000Z","parent":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
      {R"({"id":5})", "invalid type: integer `5`, expected a formatted UUID string at line 1 column 7"},
      {R"({"at":1700000000000})",
       "invalid type: integer `1700000000000`, expected an RFC 3339 formatted date and time string at line 1 column 19"},
      {R"({"at":"2024-01-01T00:00:00"})", "premature end of input at line 1 column 27"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<Stamp>(c.text), c.want);
  }
  // The middle of the message is left open, and just its prefix and position are pinned. Column 18
  // is the closing quote of the refused text.
  auto bad = outcome<Stamp>(R"({"id":"not-a-uuid"})");
  EXPECT_TRUE(bad.starts_with("UUID parsing failed: ")) << bad;
  EXPECT_TRUE(bad.ends_with(" at line 1 column 18")) << bad;
}

TEST(JsonAdaptersTest, StateRecordsReadNullAsNanAndWriteNonFiniteAsNull) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Null is accepted as NaN, but 1e400 does not fit a double and is refused at its last digit,
  // column 43, instead of turning into infinity and then null.
  const Case cases[] = {
      {R"({"period":3,"sum":6,"values":[1,2,3]})", R"({"period":3,"sum":6.0,"values":[1.0,2.0,3.0],"previous":null})"},
      {R"(["3",6.0,[]])", "invalid type: string \"3\", expected usize at line 1 column 4"},
      {R"({"period":3.0})", "invalid type: floating point `3.0`, expected usize at line 1 column 13"},
      {R"({"period":3,"sum":null,"values":[null,1e400]})", "number out of range at line 1 column 43"},
      {R"({"period":3,"sum":null,"values":[null,1],"previous":1e308})",
       R"({"period":3,"sum":null,"values":[null,1.0],"previous":1e308})"},
      {R"({"period":3,"sum":true,"values":[]})", "invalid type: boolean `true`, expected f64 at line 1 column 22"},
      {R"({"period":3,"sum":0,"values":{}})", "invalid type: map, expected a sequence at line 1 column 29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<Window>(c.text), c.want);
  }
}

}  // namespace

// Records read from a binary format's events (MessagePack's, as its decoder hands them over)
// through the same descriptions as JSON text: the record's own texts are the same, the format's
// own texts are its.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quarvelline/base/json/codec.h"

namespace qv::json {
namespace {

// data is a free-form Value, so the cases can feed it kinds of event that have no JSON
// counterpart.
struct Pair {
  std::int64_t code = 0;
  std::string message;
  std::optional<Value> data;
};

// The order of the fields also gives their positions: 0 is code, 1 is message and 2 is data. Being
// defaulted, data may be left out, and it then stays an empty optional.
auto json_description(type_t<Pair>) {
  return record<Pair>("Pair", field("code", &Pair::code), field("message", &Pair::message),
                      defaulted_field("data", &Pair::data));
}

using K = Event::Kind;

// u holds the number of entries when the kind is map or array, and the number itself when it is an
// unsigned integer. A null event leaves it at 0.
Event ev(K kind, std::uint64_t u = 0) {
  Event e;
  e.kind = kind;
  e.u = u;
  return e;
}
// The characters go into bytes whatever the kind, so the same helper makes strings, byte arrays,
// extensions and the message of a fault event.
Event text(std::string_view s, K kind = K::string) {
  Event e;
  e.kind = kind;
  e.bytes = s;
  return e;
}
Event integer(std::int64_t i) {
  Event e;
  e.kind = K::signed_integer;
  e.i = i;
  return e;
}

// Gives the fault's message, or code, message and data on one line, with "none" for an empty data.
// It does not ask whether events are left over after the record.
std::string read_pair(const std::vector<Event>& events) {
  Reader reader = Reader::over_events(events);
  Pair out;
  if (auto s = Codec<Pair>::read(reader, out); !s) return s.error().message();
  std::string data = out.data ? dump(*out.data) : "none";
  return std::to_string(out.code) + " " + out.message + " " + data;
}

TEST(EventsReaderTest, RecordsReadThroughTheirDescriptionWithTheFormatsTexts) {
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::string want;
  };
  // A key may be a name, as string or bytes, or a field's position: in "twice" the name code and
  // the key 0 meet in one field. The unknown key 9 is passed over with its value. "too long"
  // supplies one of its four announced elements, yet the fault is about length, as the count
  // stands in the array's event. The text a, e2, 82 breaks off a three-byte character that starts
  // at index 1. A fault event counts once reading reaches it, so the wrong type of code is
  // reported first.
  const Case cases[] = {
      {"names", {ev(K::map, 2), text("message"), text("m"), text("code"), ev(K::unsigned_integer, 7)}, "7 m none"},
      {"positions and bytes",
       {ev(K::map, 3), ev(K::unsigned_integer, 0), integer(-5), text("message", K::bytes), text("m", K::bytes),
        ev(K::unsigned_integer, 9), ev(K::null)},
       "-5 m none"},
      {"positional form", {ev(K::array, 3), ev(K::unsigned_integer, 1), text("m"), ev(K::null)}, "1 m none"},
      {"too long", {ev(K::array, 4), ev(K::unsigned_integer, 1)}, "array had incorrect length, expected 3"},
      {"too short", {ev(K::array, 1), ev(K::unsigned_integer, 1)}, "invalid length 1, expected struct Pair with 3 elements"},
      {"missing", {ev(K::map, 1), text("code"), ev(K::unsigned_integer, 1)}, "missing field `message`"},
      {"twice",
       {ev(K::map, 2), text("code"), ev(K::unsigned_integer, 1), ev(K::unsigned_integer, 0), ev(K::unsigned_integer, 2)},
       "duplicate field `code`"},
      {"signed key", {ev(K::map, 1), integer(1), ev(K::null)}, "invalid type: integer `1`, expected field identifier"},
      {"nil key", {ev(K::map, 1), ev(K::null), ev(K::null)}, "invalid type: unit value, expected field identifier"},
      {"nil record", {ev(K::null)}, "invalid type: unit value, expected struct Pair"},
      {"bytes text not utf-8", {ev(K::map, 1), text("message"), text("\xff", K::bytes)},
       "invalid value: byte array, expected a string"},
      {"text not utf-8", {ev(K::map, 1), text("message"), text("a\xe2\x82")},
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
      {"bytes as a value", {ev(K::map, 1), text("data"), text("x", K::bytes)},
       "invalid type: byte array, expected any valid JSON value"},
      {"extension as a value", {ev(K::map, 1), text("data"), text("x", K::extension)},
       "invalid type: newtype struct, expected any valid JSON value"},
      {"map key not a text", {ev(K::map, 1), text("data"), ev(K::map, 1), ev(K::unsigned_integer, 1), ev(K::null)},
       "invalid type: integer `1`, expected a string key"},
      {"fault where it stands",
       {ev(K::map, 2), text("code"), text("x"), text("message"), text("IO error while reading data: eof", K::fault)},
       "invalid type: string \"x\", expected i64"},
      {"fault reached", {ev(K::map, 2), text("code"), ev(K::unsigned_integer, 1), text("depth limit exceeded", K::fault)},
       "depth limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_pair(c.events), c.want);
  }
}

TEST(EventsReaderTest, FreeFormValuesTakeTheLaterOfTwoNamesAndNormaliseNumbers) {
  // Built by hand because the helpers above do not set f, where a floating event keeps its number.
  Event big;
  big.kind = K::floating;
  big.f = 1.5;
  const std::vector<Event> events = {ev(K::map, 3), text("a"), integer(3), text("a"), integer(-3), text("f"), big};
  Reader reader = Reader::over_events(events);
  Value out;
  ASSERT_TRUE(read_value(reader, out));
  EXPECT_EQ(dump(out), R"({"a":-3,"f":1.5})");
  // The event is of the signed kind but holds 3, and the value must still come out unsigned, the
  // kind that the text 3 would give.
  const std::vector<Event> positive = {integer(3)};
  Reader again = Reader::over_events(positive);
  // out still holds the object read above, and reading replaces it whole.
  ASSERT_TRUE(read_value(again, out));
  EXPECT_EQ(out.kind(), Value::Kind::unsigned_integer);
}

}  // namespace
}  // namespace qv::json

#include "quarvelline/base/json/tagged.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/json/codec.h"

namespace tagged_test {

namespace json = qv::json;

enum class Side { buy, sell };
auto json_description(json::type_t<Side>) {
  return json::enumeration<Side>({{Side::buy, "buy"}, {Side::sell, "sell"}}).with_object_form();
}

// Three numbers given by position only.
struct Triple {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t z = 0;
};
auto json_description(json::type_t<Triple>) {
  return json::tuple_record<Triple>("Triple", json::field("x", &Triple::x), json::field("y", &Triple::y),
                                    json::field("z", &Triple::z));
}

struct Pair {
  std::string a;
  Side side = Side::buy;
};
auto json_description(json::type_t<Pair>) {
  return json::record<Pair>("variant Inner::Pair", json::field("a", &Pair::a), json::defaulted_field("side", &Pair::side));
}

qv::Status<> positive(const std::uint64_t& n) {
  if (n == 0) return qv::fail("n must be positive");
  return {};
}
struct Count {
  std::uint64_t n = 0;
};
auto json_description(json::type_t<Count>) {
  return json::record<Count>("variant Inner::Count", json::field("n", &Count::n).checked(positive)).refusing_unknown();
}

struct Inner : std::variant<Pair, Count> {
  using variant::variant;
};
auto json_description(json::type_t<Inner>) {
  return json::tagged<Inner>("type", "Inner", {"pair", "count"}).accepting_index();
}

// Unions among the members of a union, alone and in a list, beside a positional record.
struct Box {
  Inner inner;
  std::vector<Inner> more;
  std::optional<Triple> at;
};
auto json_description(json::type_t<Box>) {
  return json::record<Box>("variant Outer::Box", json::field("inner", &Box::inner),
                           json::defaulted_field("more", &Box::more), json::optional_field("at", &Box::at));
}

struct Outer : std::variant<Box, Count> {
  using variant::variant;
};
auto json_description(json::type_t<Outer>) { return json::tagged<Outer>("type", "Outer", {"box", "count"}); }

// Unions in a list beside a name, in a record.
struct Batch {
  std::vector<Outer> items;
  std::string name;
};
auto json_description(json::type_t<Batch>) {
  return json::record<Batch>("Batch", json::field("items", &Batch::items), json::field("name", &Batch::name));
}

}  // namespace tagged_test

namespace {

namespace json = qv::json;
using namespace tagged_test;

// The value written back compactly, or the fault with its path and position.
template <class T>
std::string outcome(const json::ReadStatus& status, const T& value) {
  if (!status) return status.error().message_with_path();
  return json::to_text(value);
}

// Reads `text` as an Outer through the codec (an object whose tag comes first is read as it
// comes), or with every object of the top level held to its end (`holding`).
std::string read_outer(std::string_view text, json::ReaderContext context, bool holding) {
  json::Reader reader(text, context);
  Outer out;
  json::ReadStatus status;
  if (holding) {
    auto token = reader.peek();
    if (!token) {
      status = json::detail::fail(std::move(token.error()));
    } else if (*token == json::Token::object) {
      status = json::description_of<Outer>().read_object_holding(reader, out);
    } else {
      status = json::Codec<Outer>::read(reader, out);
    }
  } else {
    status = json::Codec<Outer>::read(reader, out);
  }
  if (status) status = reader.finish();
  return outcome(status, out);
}

TEST(JsonTaggedTest, ATagThatComesFirstReadsAsTheHeldMembersRead) {
  struct Case {
    std::string text;
    std::string want;              // read as it is
    std::string want_unique = {};  // with every object's names unique, when that differs
  };
  const std::string box = R"({"type":"box","inner":{"type":"count","n":1}})";
  const Case cases[] = {
      // good ones, the tag first or later, nested, in lists, with escapes and unknown members
      {R"({"type":"count","n":3})", R"({"type":"count","n":3})"},
      {R"({"n":3,"type":"count"})", R"({"type":"count","n":3})"},
      {R"({"t\u0079pe":"count","\u006e":3})", R"({"type":"count","n":3})"},
      {"{\"type\" : \"box\",\n \"x\":[1,{\"y\":null}],\n \"inner\":{\"type\":1,\"n\":2},\n"
       " \"more\":[{\"type\":\"pair\",\"a\":\"p\"},{\"a\":\"q\",\"type\":\"pair\",\"side\":\"sell\"}],\"at\":[1,-2,3]}",
       R"({"type":"box","inner":{"type":"count","n":2},"more":[{"type":"pair","a":"p","side":"buy"},)"
       R"({"type":"pair","a":"q","side":"sell"}],"at":[1,-2,3]})"},
      {R"({"type":"box","inner":{"side":{"sell":null},"type":0,"a":""},"at":null})",
       R"({"type":"box","inner":{"type":"pair","a":"","side":"sell"},"more":[],"at":null})"},
      // an empty object stands for no data only among held members: both ways take it
      {R"({"type":"box","inner":{"type":"pair","a":"x","side":{"sell":{}}}})",
       R"({"type":"box","inner":{"type":"pair","a":"x","side":"sell"},"more":[],"at":null})"},
      // the positional form
      {R"(["count",4])", R"({"type":"count","n":4})"},
      {R"(["box",["pair","b"],[],[7,8,9]])",
       R"({"type":"box","inner":{"type":"pair","a":"b","side":"buy"},"more":[],"at":[7,8,9]})"},
      // faults of the tag: where the tag is
      {R"({"type":"circle","n":1})", "unknown variant `circle`, expected `box` or `count` at line 1 column 16"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":"count","n":1,"type":"count"})", "duplicate field `type` at line 1 column 28"},
      {R"({"type":"count","n":"x","type":"count"})", "duplicate field `type` at line 1 column 30"},
      {R"({"n":1})", "missing field `type` at line 1 column 7"},
      {R"({})", "missing field `type` at line 1 column 2"},
      // faults of the members: at the object's end, below their member
      {R"({"type":"count","n":"x"})", "n: invalid type: string \"x\", expected u64 at line 1 column 24"},
      {R"({"type":"count"})", "missing field `n` at line 1 column 16"},
      {R"({"type":"count","n":1,"z":2})", "unknown field `z`, expected `n` at line 1 column 28"},
      {R"({"type":"count","n":0})", "n must be positive at line 1 column 22"},
      {R"({"type":"count","n":1,"n":2})", "duplicate field `n` at line 1 column 28",
       "duplicate field `n` at line 1 column 25"},
      {R"({"type":"box","inner":{"type":"count","n":"x"}})",
       "inner.n: invalid type: string \"x\", expected u64 at line 1 column 47"},
      {R"({"type":"box","inner":{"type":"pair","a":"x"},"more":[{"type":"count","n":1},{"type":"count","n":-1}]})",
       "more[1].n: invalid value: integer `-1`, expected u64 at line 1 column 102"},
      {R"({"type":"box","inner":{"type":"pair","a":"x","side":{"sell":{"a":1}}}})",
       "inner.side: invalid type: map, expected unit at line 1 column 70"},
      {R"({"type":"box","inner":{"type":"pair"}})", "inner: missing field `a` at line 1 column 38"},
      {R"({"type":"box","inner":{"type":"pair","a":"x","a":"y"}})",
       "inner: duplicate field `a` at line 1 column 54", "duplicate field `a` at line 1 column 48"},
      // a member's positional form: its length faults are told as held members tell them
      {R"({"type":"box","inner":{"type":"count","n":1},"at":[1,2,3,4]})",
       "at: invalid length 4, expected 3 elements in sequence at line 1 column 60"},
      {R"({"type":"box","inner":{"type":"count","n":1},"at":[1,2]})",
       "at: invalid length 2, expected tuple struct Triple with 3 elements at line 1 column 56"},
      {R"({"type":"box","inner":["count",1,2]})",
       "inner: invalid length 2, expected 1 element in sequence at line 1 column 36"},
      // a syntax fault anywhere in the object comes before any fault of its members
      {R"({"type":"count","n":"x","m":[1,]})", "trailing comma at line 1 column 32"},
      {R"({"type":"box","inner":{"type":"count","n":0},"z":{"a" 1}})", "expected `:` at line 1 column 55"},
      {R"({"type":"count","n":01})", "invalid number at line 1 column 22"},
      {R"({"type":"count","n":1)", "EOF while parsing an object at line 1 column 21"},
      {R"({"type":"count","n":1} x)", "trailing characters at line 1 column 24"},
      {R"({"type":"count","n":"x","m":)" + std::string(130, '[') + std::string(130, ']') + "}",
       "recursion limit exceeded at line 1 column 155"},
      {R"({"type":"count","n":"x","m":1e400})", "n: invalid type: string \"x\", expected u64 at line 1 column 34",
       "number out of range at line 1 column 33"},
      {R"({"type":"box","inner":{"type":"count","n":"x","m":{"a":1,"a":2}}})",
       "inner.n: invalid type: string \"x\", expected u64 at line 1 column 65",
       "duplicate field `a` at line 1 column 60"},
      {box.substr(0, box.size() - 1) + ",\"more\":[" + box + "]}",
       "more[0]: unknown variant `box`, expected `pair` or `count` at line 1 column 100"},
  };
  for (const Case& c : cases) {
    for (const bool unique : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.text << (unique ? " (names unique)" : ""));
      const json::ReaderContext context{.unique_names = unique, .checked_skips = unique};
      const std::string as_it_comes = read_outer(c.text, context, false);
      EXPECT_EQ(as_it_comes, read_outer(c.text, context, true));
      EXPECT_EQ(as_it_comes, unique && !c.want_unique.empty() ? c.want_unique : c.want);
    }
  }
}

// A union read as it came, then taken back and read again, leaves the reader where the union
// ends, its enclosing objects' names as they were.
TEST(JsonTaggedTest, AUnionReadAgainLeavesTheReaderWhereItEnds) {
  const std::string again = R"({"type":"box","inner":{"type":"pair","a":"x","side":{"sell":{}}}})";
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"items":[)" + again + "," + again + R"(,{"type":"count","n":2}],"name":"a"})",
       R"({"items":[{"type":"box","inner":{"type":"pair","a":"x","side":"sell"},"more":[],"at":null},)"
       R"({"type":"box","inner":{"type":"pair","a":"x","side":"sell"},"more":[],"at":null},)"
       R"({"type":"count","n":2}],"name":"a"})"},
      {R"({"items":[)" + again + R"(],"sell":1,"name":"a"})",
       R"({"items":[{"type":"box","inner":{"type":"pair","a":"x","side":"sell"},"more":[],"at":null}],"name":"a"})"},
      {R"({"items":[)" + again + R"(],"name":"a","name":"b"})", "duplicate field `name` at line 1 column 94"},
      {R"({"items":[)" + again + R"(],"items":[]})", "duplicate field `items` at line 1 column 84"},
      {"{\"items\":[\n" + again + ",\n" + again + "],\"name\":5}",
       "name: invalid type: integer `5`, expected a string at line 3 column 75"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json::Reader reader(c.text, json::ReaderContext{.unique_names = true});
    Batch out;
    json::ReadStatus status = json::Codec<Batch>::read(reader, out);
    if (status) status = reader.finish();
    EXPECT_EQ(outcome(status, out), c.want);
  }
}

}  // namespace

/*
 * Describes small records in the forms the library offers (plain, positional, converted, tagged,
 * transparent and enumerated) and checks how each is read and written. Most cases pass through
 * outcome, which reads a text and returns either the fault or the record written again, so one
 * string shows both directions. The order of work matters throughout: a record is read whole, then
 * its field checks run as declared, then the check on the record. Several cases repeat a read from
 * an in-memory value, where faults carry no position.
 */
#include "quarvelline/base/json/record.h"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/field_messages.h"
#include "quarvelline/base/json/enumeration.h"
#include "quarvelline/base/json/tagged.h"
#include "quarvelline/base/json/untagged.h"

namespace record_test {

namespace json = qv::json;

// A window of periods with limits of its own and one that binds two fields.
struct Window {
  std::uint64_t fast = 3;
  std::uint64_t slow = 10;
  std::optional<double> weight;
};

// Returns the bare text of the fault. When the record comes from JSON text, the reader adds the
// line and column.
qv::Status<> at_least_one(const std::uint64_t& n) {
  if (n == 0) return qv::fail("period must be at least 1");
  return {};
}
// An absent weight passes. The range is tested as a negated "inside", so NaN, for which each
// comparison is false, is refused too. 1.0 is allowed and 0.0 is not.
qv::Status<> a_fraction(const std::optional<double>& w) {
  if (w && !(*w > 0.0 && *w <= 1.0)) return qv::fail("weight must be in (0, 1]");
  return {};
}
// Equal periods are refused as well. It sees the record after defaults are filled in, so a text
// with fast 12 alone is compared with the default slow of 10.
qv::Status<> fast_before_slow(const Window& w) {
  if (w.fast >= w.slow) return qv::fail("fast ({}) must be shorter than slow ({})", w.fast, w.slow);
  return {};
}

// usize changes the type named in faults: these fields say "expected usize", where a plain
// std::uint64_t says "expected u64". The check added after refusing_unknown belongs to the whole
// record, those inside the fields to one value.
auto json_description(json::type_t<Window>) {
  return json::record<Window>("Window", json::defaulted_field("fast", &Window::fast).with(json::usize).checked(at_least_one),
                              json::defaulted_field("slow", &Window::slow).with(json::usize).checked(at_least_one),
                              json::defaulted_field("weight", &Window::weight).checked(a_fraction))
      .refusing_unknown()
      .checked(fast_before_slow);
}

// A row of a venue's answer: three values and a fourth read and dropped.
struct Row {
  std::int64_t at = 0;
  std::string price;
  std::uint64_t count = 0;
};

// The ignored element has no member behind it but still counts, so the form has four elements. It
// accepts whatever valid JSON stands there and is written back as null.
auto json_description(json::type_t<Row>) {
  return json::tuple_record<Row>("Row", json::field("at", &Row::at), json::field("price", &Row::price),
                                 json::field("count", &Row::count), json::ignored<Row>());
}

// A value kept private, read and written through a plain record.
class Pair {
 public:
  Pair() = default;
  Pair(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {}
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  friend bool operator==(const Pair&, const Pair&) = default;

 private:
  std::string a_;
  std::string b_;
};
// Has public members that the description can point to, which the private ones of Pair do not
// allow.
struct PairFields {
  std::string a;
  std::string b;
};
// The record is named "Pair" and not after this struct, so faults speak of the type that callers
// know.
auto json_description(json::type_t<PairFields>) {
  return json::record<PairFields>("Pair", json::field("a", &PairFields::a), json::field("b", &PairFields::b));
}
// The first function turns the fields just read into a Pair by moving them, and the second copies
// a Pair into fields for writing. Faults of reading come from the description of PairFields.
auto json_description(json::type_t<Pair>) {
  return json::converted<Pair, PairFields>([](PairFields f) { return Pair(std::move(f.a), std::move(f.b)); },
                                           [](const Pair& p) { return PairFields{p.a(), p.b()}; });
}

struct Count {
  std::uint64_t n = 0;
};
auto json_description(json::type_t<Count>) { return json::record<Count>("Count", json::field("n", &Count::n)); }

using Shape = std::variant<Pair, Count>;
// The names go with the alternatives of the variant by order, "pair" with Pair and "count" with
// Count, so a change in the order of one needs the same change in the other.
auto json_description(json::type_t<Shape>) { return json::tagged<Shape>("type", "Shape", {"pair", "count"}); }

// A name wrapped in a record of its own.
struct Name {
  std::string text;
  friend bool operator==(const Name&, const Name&) = default;
};
// The name "text" does not occur in the JSON: the record is read and written as the bare string.
auto json_description(json::type_t<Name>) { return json::transparent<Name>(json::field("text", &Name::text)); }

enum class Side { buy, sell };
// These names serve for values and, through read_members, also for the keys of an object.
auto json_description(json::type_t<Side>) { return json::enumeration<Side>({{Side::buy, "buy"}, {Side::sell, "sell"}}); }

// A notice with an optional value between its required ones, and at its end an optional
// value declared defaulted (its form may leave it off) and a default.
struct Notice {
  std::string series;
  std::optional<std::string> label;
  std::uint64_t count = 0;
  std::optional<bool> retryable;
  // The default is 7 and not 0, so a value that was filled in can be told from one merely zeroed.
  std::uint64_t weight = 7;
};
// Only the defaulted fields at the end may be missing from the array form, so its shortest length
// is 3. label is optional but not defaulted, and it has to be there, if only as null.
auto json_description(json::type_t<Notice>) {
  return json::record<Notice>("Notice", json::field("series", &Notice::series),
                              json::optional_field("label", &Notice::label), json::field("count", &Notice::count),
                              json::defaulted_field("retryable", &Notice::retryable),
                              json::defaulted_field("weight", &Notice::weight));
}
// The same values with the last optional one not defaulted: every value up to it is needed.
struct StrictNotice {
  std::string series;
  std::optional<std::string> reason;
};
auto json_description(json::type_t<StrictNotice>) {
  return json::record<StrictNotice>("StrictNotice", json::field("series", &StrictNotice::series),
                                    json::optional_field("reason", &StrictNotice::reason));
}
using Bulletin = std::variant<Notice, Count>;
// Count is an alternative here and in Shape, with a tag key of its own in each, because the tag
// belongs to the union's description and not to the record.
auto json_description(json::type_t<Bulletin>) { return json::tagged<Bulletin>("kind", "Bulletin", {"notice", "count"}); }

// Values nested in lists, maps and unions, to see faults named by their key path.
struct Shelf {
  std::vector<Window> windows;
  std::map<std::string, Count> counts;
  std::optional<Shape> shape;
  std::optional<Row> row;
};
// With each member defaulted, a case can give just the one it is about.
auto json_description(json::type_t<Shelf>) {
  return json::record<Shelf>("Shelf", json::defaulted_field("windows", &Shelf::windows),
                             json::defaulted_field("counts", &Shelf::counts), json::defaulted_field("shape", &Shelf::shape),
                             json::defaulted_field("row", &Shelf::row));
}

}  // namespace record_test

namespace {

namespace json = qv::json;
using namespace record_test;

// A successful read is written out again, so the expected text also shows filled defaults, the
// declared order of fields and dropped elements.
template <class T>
std::string outcome(std::string_view text) {
  auto r = json::read_text<T>(text);
  if (!r) return r.error().message();
  return json::to_text(*r);
}

TEST(JsonRecordTest, AFaultBelowTheValueNamesTheKeysAndPositionsThatLeadToIt) {
  struct Case {
    const char* text;
    const char* path;
    const char* with_path;
  };
  // A path gains a name for each field or map key and an index, from 0, for each list element, so
  // the second window's fast is windows[1].fast. Positional records add an index as well, as in
  // row[2]. The check on two fields names windows[0], since neither field alone is at fault, and
  // its column 31 is the closing brace of that record. A fault at the outermost level has an empty
  // path, and the message then stands without a prefix.
  const Case cases[] = {
      {R"({"windows":[{"fast":1,"slow":5},{"fast":"x"}]})", "windows[1].fast",
       "windows[1].fast: invalid type: string \"x\", expected usize at line 1 column 43"},
      {R"({"counts":{"a":{"n":1},"b":{"n":-1}}})", "counts.b.n",
       "counts.b.n: invalid value: integer `-1`, expected u64 at line 1 column 34"},
      {R"({"row":[1,"p",true]})", "row[2]", "row[2]: invalid type: boolean `true`, expected u64 at line 1 column 18"},
      {R"({"shape":{"type":"count","n":"x"}})", "shape.n",
       "shape.n: invalid type: string \"x\", expected u64 at line 1 column 33"},
      // A record's own checks and missing fields fault the record that holds them.
      {R"({"windows":[{"fast":7,"slow":5}]})", "windows[0]",
       "windows[0]: fast (7) must be shorter than slow (5) at line 1 column 31"},
      {R"([[],{},null,null,1])", "", "trailing characters at line 1 column 18"},
      {R"({"windows":{}})", "windows", "windows: invalid type: map, expected a sequence at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<Shelf>(c.text);
    // Stops the test if the read succeeds, because error() is used right after it.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().path, c.path) << c.text;
    EXPECT_EQ(r.error().message_with_path(), c.with_path) << c.text;
  }
  // The path never enters the message itself, which other readers show as they always did.
  auto r = json::read_text<Shelf>(R"({"row":[1,"p",true]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid type: boolean `true`, expected u64 at line 1 column 18");
}

TEST(JsonRecordTest, ChecksRunAfterReadingInDeclaredOrderThenTheRecordCheck) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Checks wait for the end of the record, so they are placed at its last character: {"fast":0}
  // fails at column 10. That is also why a wrong type or an unknown field later in the text wins
  // over the bad fast before it. With slow 0 and weight 2 both checks would fail, and slow is
  // reported because it is declared first. The array form goes through the same checks, as [12,
  // 11] shows.
  const Case cases[] = {
      {"{}", R"({"fast":3,"slow":10,"weight":null})"},
      {R"({"fast":0})", "period must be at least 1 at line 1 column 10"},
      // a fault of reading anywhere in the record comes before every check
      {R"({"fast":0,"slow":"x"})", "invalid type: string \"x\", expected usize at line 1 column 20"},
      {R"({"fast":0,"extra":1})", "unknown field `extra`, expected one of `fast`, `slow`, `weight` at line 1 column 17"},
      {R"({"fast":0,"slow":0})", "period must be at least 1 at line 1 column 19"},
      {R"({"slow":0,"weight":2})", "period must be at least 1 at line 1 column 21"},
      {R"({"weight":2})", "weight must be in (0, 1] at line 1 column 12"},
      {R"({"fast":12})", "fast (12) must be shorter than slow (10) at line 1 column 11"},
      {"[12, 11]", "fast (12) must be shorter than slow (11) at line 1 column 8"},
      {"[1, 2, 0.5]", R"({"fast":1,"slow":2,"weight":0.5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<Window>(c.text), c.want);
  }
  // Out of a value the checks give their texts alone.
  auto v = json::parse_value(R"({"fast":4,"slow":4})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::from_value<Window>(*v).error().message(), "fast (4) must be shorter than slow (4)");
}

TEST(JsonRecordTest, TupleRecordsReadOnlyTheirPositionalFormAndDropIgnoredElements) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // A dropped element is still parsed, so [1,] in the fourth place is a fault. Too few elements
  // are noticed at the closing bracket, column 13, and too many at the first extra one, column 18.
  // An object is refused before any of it is taken, hence column 0.
  const Case cases[] = {
      {R"([5, "1.5", 7, "0"])", R"([5,"1.5",7,null])"},
      {R"([5, "1.5", 7, {"any": [null]}])", R"([5,"1.5",7,null])"},
      {R"([5, "1.5", 7])", "invalid length 3, expected tuple struct Row with 4 elements at line 1 column 13"},
      {R"([5, "1.5", 7, 0, 1])", "trailing characters at line 1 column 18"},
      {R"([5, "1.5", 7, [1,])", "trailing comma at line 1 column 18"},
      {R"({"at": 5, "price": "1", "count": 1})", "invalid type: map, expected tuple struct Row at line 1 column 0"},
      {R"("x")", "invalid type: string \"x\", expected tuple struct Row at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<Row>(c.text), c.want);
  }
}

TEST(JsonRecordTest, APositionalFormMayEndBeforeItsDefaultedValuesOnly) {
  struct Case {
    std::string_view text;
    std::string_view want;        // read from the text
    std::string_view from_value;  // read from an in-memory value (empty: as from the text)
  };
  // Three elements are enough, as retryable and weight then take null and 7. With two, count is
  // missing and the form is refused, with the full number of five in the message. An empty third
  // entry means that the in-memory value gives the same result as the text.
  const Case cases[] = {
      {R"(["s","l",3])", R"({"series":"s","label":"l","count":3,"retryable":null,"weight":7})", {}},
      {R"(["s",null,3,true])", R"({"series":"s","label":null,"count":3,"retryable":true,"weight":7})", {}},
      {R"(["s",null,3,null,9])", R"({"series":"s","label":null,"count":3,"retryable":null,"weight":9})", {}},
      // An optional value that is not defaulted is a value of the form like any other.
      {R"(["s"])", "invalid length 1, expected struct Notice with 5 elements at line 1 column 5",
       "invalid length 1, expected struct Notice with 5 elements"},
      {R"(["s","l"])", "invalid length 2, expected struct Notice with 5 elements at line 1 column 9",
       "invalid length 2, expected struct Notice with 5 elements"},
      {"[]", "invalid length 0, expected struct Notice with 5 elements at line 1 column 2",
       "invalid length 0, expected struct Notice with 5 elements"},
      {R"(["s",null,3,null,9,1])", "trailing characters at line 1 column 20",
       "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<Notice>(c.text), c.want);
    // Read a second time by way of a value, which knows its number of elements beforehand: six are
    // refused as a length, whereas the text reader stops at the sixth element, column 20, with
    // "trailing characters".
    auto value = json::parse_value(c.text);
    ASSERT_TRUE(value);
    auto read = json::from_value<Notice>(*value);
    EXPECT_EQ(read ? json::to_text(*read) : read.error().message(), c.from_value.empty() ? c.want : c.from_value);
  }
  // reason is optional yet not defaulted, so leaving it off is a fault, while the next line shows
  // that an explicit null is accepted.
  EXPECT_EQ(outcome<StrictNotice>(R"(["s"])"), "invalid length 1, expected struct StrictNotice with 2 elements at line 1 column 5");
  EXPECT_EQ(outcome<StrictNotice>(R"(["s",null])"), R"({"series":"s","reason":null})");
  // The same after a tagged union's tag, where the values are held until the array's end.
  const Case tagged[] = {
      {R"(["notice","s","l",3])", R"({"kind":"notice","series":"s","label":"l","count":3,"retryable":null,"weight":7})", {}},
      {R"(["notice","s",null,3,false])",
       R"({"kind":"notice","series":"s","label":null,"count":3,"retryable":false,"weight":7})", {}},
      {R"(["notice","s","l"])", "invalid length 2, expected struct Notice with 5 elements at line 1 column 18", {}},
      {R"(["notice","s",null,3,null,9,1])", "invalid length 6, expected 5 elements in sequence at line 1 column 30", {}},
  };
  // The tag is not counted in the lengths: ["notice","s","l"] is reported as length 2. As the
  // values are held first, both wrong lengths are placed at the closing bracket, and too many is
  // worded as a length here and not as trailing characters.
  for (const auto& c : tagged) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<Bulletin>(c.text), c.want);
  }
}

TEST(JsonRecordTest, ConvertedRecordsStandForTheirTypeAlsoAmongTaggedAlternatives) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // The tag may stand after other members: b comes before type in the first case and is still read
  // into the Pair. Writing puts the tag first and the fields in declared order, also for what came
  // in as an array.
  const Case cases[] = {
      {R"({"b":"y","type":"pair","a":"x"})", R"({"type":"pair","a":"x","b":"y"})"},
      {R"(["pair","x","y"])", R"({"type":"pair","a":"x","b":"y"})"},
      {R"({"type":"pair","a":"x"})", "missing field `b` at line 1 column 23"},
      {R"(["pair","x"])", "invalid length 1, expected struct Pair with 2 elements at line 1 column 12"},
      {R"({"type":"count","n":2})", R"({"type":"count","n":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<Shape>(c.text), c.want);
  }
  // On its own, outside the union, the same type is read and written without a tag.
  EXPECT_EQ(outcome<Pair>(R"({"a":"1","b":"2"})"), R"({"a":"1","b":"2"})");
}

TEST(JsonRecordTest, TransparentRecordsAreTheirFieldsValue) {
  EXPECT_EQ(outcome<Name>(R"("abc")"), R"("abc")");
  // The object form is not an alternative spelling, since the record expects whatever its field
  // expects.
  EXPECT_EQ(outcome<Name>(R"({"text":"abc"})"), "invalid type: map, expected a string at line 1 column 0");
  EXPECT_EQ(outcome<std::vector<Name>>(R"(["a", 5])"), "invalid type: integer `5`, expected a string at line 1 column 7");
}

TEST(JsonRecordTest, ReadMembersVisitsKeysAsTheirTypeInTextOrder) {
  struct Case {
    std::string_view text;
    std::string_view want;  // the members seen, or the fault
  };
  // A repeated key is handed over each time it occurs, so sell is seen twice, where a record would
  // refuse the second. Keys are turned into a Side before the callback runs, and an unknown one
  // fails at its closing quote, column 7.
  const Case cases[] = {
      {R"({"sell": 1, "buy": 2, "sell": 3})", "sell=1 buy=2 sell=3"},
      {"{}", ""},
      {R"({"hold": 1})", "unknown variant `hold`, expected `buy` or `sell` at line 1 column 7"},
      {R"({"buy": "x"})", "invalid type: string \"x\", expected u64 at line 1 column 11"},
      {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {R"({"buy": 1,})", "trailing comma at line 1 column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json::Reader reader(c.text);
    std::string seen;
    // The reader arrives standing at the member's value, and the callback has to take that value
    // from it. A fault it returns ends the reading and becomes the result of read_members.
    auto status = json::read_members<Side>(reader, [&](Side side, json::Reader& in) -> json::ReadStatus {
      std::uint64_t n = 0;
      if (auto s = json::Codec<std::uint64_t>::read(in, n); !s) return s;
      if (!seen.empty()) seen += ' ';
      seen += fmt::format("{}={}", side == Side::buy ? "buy" : "sell", n);
      return {};
    });
    // Asked only after a good read, so that an earlier fault is not replaced by one about the rest
    // of the text.
    if (status) status = reader.finish();
    EXPECT_EQ(status ? seen : status.error().message(), c.want);
  }
}

// Readers of other notations word field faults with field_messages.h: the same texts as the
// codec's own, without a position.
TEST(JsonRecordTest, FieldMessagesAreTheCodecsOwnWords) {
  // A missing field is known only at the closing brace, column 2. A repeated one is known as soon
  // as its second name ends, column 12 in the next line, before its value is read.
  EXPECT_EQ(outcome<Count>("{}"), json::missing_field("n") + " at line 1 column 2");
  EXPECT_EQ(outcome<Count>(R"({"n": 1, "n": 2})"), json::duplicate_field("n") + " at line 1 column 12");
  // The two checks above compare the codec with the helpers and would still hold if both changed
  // alike, so the words themselves are fixed here.
  EXPECT_EQ(json::missing_field("n"), "missing field `n`");
  EXPECT_EQ(json::duplicate_field("n"), "duplicate field `n`");
}

}  // namespace

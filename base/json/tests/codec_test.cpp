/*
 * Tests the JSON codec from end to end: records, enumerations, tagged and untagged unions, maps,
 * skipped values, duplicate names and both layouts. The types at the top describe their JSON form
 * through json_description, and helpers read a text as such a type, either directly or through a
 * parsed value, and return the rewritten value or the fault message. Table-driven tests compare
 * these strings, so the exact wording and column of a fault are part of what is checked. The last
 * tests compare two routes to the same result: a value read directly against its text read again,
 * and to_value against parsing the written text.
 */
#include "quarvelline/base/json/codec.h"

#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace test_records {

// An identifier kept as text: four lower-case hexadecimal digits.
struct Id {
  std::string text;
  // The defaulted comparison orders ids by their text, which std::map needs to use Id as a key.
  friend auto operator<=>(const Id&, const Id&) = default;
};

}  // namespace test_records

// An explicit specialization must be declared before a use that would instantiate the template for
// Id. The namespace is therefore closed here and reopened below, ahead of the records that hold
// Id.
template <>
struct qv::json::TextCodec<test_records::Id> {
  static constexpr std::string_view expecting = "a formatted id string";
  // Length is tested first, then the alphabet: "xyz" fails for its three characters, "zzzz" for
  // its letters, and "ABCD" would fail because upper case is not in the set. The refused text is
  // repeated in the message, which the tests compare literally.
  static qv::Result<test_records::Id> parse(std::string_view text) {
    if (text.size() != 4 || text.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      return qv::fail("id parsing failed: {}", text);
    }
    return test_records::Id{std::string(text)};
  }
  static std::string format(const test_records::Id& id) { return id.text; }
};

namespace test_records {

namespace json = qv::json;

// The order of the enumerators decides the order of keys in a std::map<Status, ...>, so ready is
// written before paused whatever the input order was.
enum class Status { ready, running, paused, stopped, error };

// The order of this table is the order in which an unknown variant fault lists the names. The
// object form additionally accepts a single member with a null value, such as {"paused":null};
// writing still gives the plain text.
auto json_description(json::type_t<Status>) {
  return json::enumeration<Status>({{Status::ready, "ready"},
                                    {Status::running, "running"},
                                    {Status::paused, "paused"},
                                    {Status::stopped, "stopped"},
                                    {Status::error, "error"}})
      .with_object_form();
}

// An absent call_level reads as 1.3, the default in the description, not as the 0.0 of the member
// initializer, which applies to a Margin built in C++. Only leverage must be present, so the
// positional form [[2]] is complete.
struct Margin {
  std::vector<double> leverage;
  double call_level = 0.0;
  std::map<Id, double> rates;

  friend auto json_description(json::type_t<Margin>) {
    return json::record<Margin>("Margin", json::field("leverage", &Margin::leverage),
                                json::defaulted_field("call_level", &Margin::call_level, 1.3),
                                json::defaulted_field("rates", &Margin::rates));
  }
};

// Leaving margin out gives an empty optional, yet it is written as null. It still counts as a
// position, which is why a short array is told that it needs 3 elements.
struct Spot {
  std::map<Id, double> holdings;
  double fee = 0.0;
  std::optional<Margin> margin;

  friend auto json_description(json::type_t<Spot>) {
    return json::record<Spot>("Spot", json::field("holdings", &Spot::holdings), json::field("fee", &Spot::fee),
                              json::defaulted_field("margin", &Spot::margin));
  }
};

// Two variants holding the same record, told apart by the tag.
struct Broker : std::variant<Spot, Spot> {
  using variant::variant;
};

// Both alternatives are the same type, so the variant's index is what distinguishes them. The tags
// are listed in index order: index 0 is simulated and index 1 is multi_simulated, and reordering
// them would swap the meaning of existing texts.
auto json_description(json::type_t<Broker>) {
  return json::tagged<Broker>("type", "BrokerConfig", {"simulated", "multi_simulated"});
}

// The field order in the description is the positional order, the written order and the order in
// which absent fields are looked for: {"name":"a"} reports status although count and others are
// missing too. An absent note is no fault and reads as none.
struct Job {
  Status status = Status::ready;
  std::string name;
  std::uint64_t count = 0;
  double price = 0.0;
  std::optional<std::string> note;
  Broker config;
  bool sweep = false;

  friend auto json_description(json::type_t<Job>) {
    return json::record<Job>("Job", json::field("status", &Job::status), json::field("name", &Job::name),
                             json::field("count", &Job::count).with(json::usize), json::field("price", &Job::price),
                             json::optional_field("note", &Job::note), json::field("config", &Job::config),
                             json::defaulted_field("sweep", &Job::sweep));
  }
};

// The three integer types give each range limit its own field. Only n is required, so a row can
// test m or k with a short object.
struct Counts {
  std::uint64_t n = 0;
  std::uint32_t m = 0;
  std::int64_t k = 0;

  friend auto json_description(json::type_t<Counts>) {
    return json::record<Counts>("Counts", json::field("n", &Counts::n), json::defaulted_field("m", &Counts::m),
                                json::defaulted_field("k", &Counts::k));
  }
};

// Unlike the other records here, this one refuses a name it does not know instead of skipping the
// member's value.
struct Strict {
  std::uint64_t period = 0;
  friend auto json_description(json::type_t<Strict>) {
    return json::record<Strict>("Strict", json::field("period", &Strict::period).with(json::usize))
        .refusing_unknown();
  }
};

// With a single known field, every other member goes down the skipping path, which the duplicate
// name test relies on.
struct Counted {
  std::uint64_t a = 0;
  friend auto json_description(json::type_t<Counted>) {
    return json::record<Counted>("Counted", json::field("a", &Counted::a));
  }
};

enum class Rule { first, all };
auto json_description(json::type_t<Rule>) {
  return json::enumeration<Rule>({{Rule::first, "first"}, {Rule::all, "all"}}).with_object_form();
}
struct ByTicker {
  Id ticker_id;
  friend auto json_description(json::type_t<ByTicker>) {
    return json::record<ByTicker>("ByTicker", json::field("ticker_id", &ByTicker::ticker_id));
  }
};
struct BySymbol {
  std::string symbol;
  std::string market;
  friend auto json_description(json::type_t<BySymbol>) {
    return json::record<BySymbol>("BySymbol", json::field("symbol", &BySymbol::symbol),
                                  json::field("market", &BySymbol::market));
  }
};
// The alternatives are tried in this order. An object that fits both records reads as ByTicker,
// because that record skips the symbol and market members it does not know.
struct Source : std::variant<Rule, ByTicker, BySymbol> {
  using variant::variant;
};
auto json_description(json::type_t<Source>) { return json::untagged<Source>("Source"); }

struct Day {};
struct Week {};
struct Month {};
// The three empty structs carry no data and are written as a bare name. The integer alternative
// carries a number and is written as an object with one member, such as {"candles":5}.
struct Period : std::variant<std::uint64_t, Day, Week, Month> {
  using variant::variant;
};
// The names follow the order of the variant's alternatives, so a new alternative needs its name at
// the same position.
auto json_description(json::type_t<Period>) {
  return json::externally_tagged<Period>({"candles", "day", "week", "month"});
}

// A tagged union whose tag may also be the variant's number; one variant has no members.
struct Market {
  // The name given here is what a length fault shows after the word struct, as in "expected struct
  // variant OrderKind::Limit with 1 element".
  friend auto json_description(json::type_t<Market>) { return json::record<Market>("variant OrderKind::Market"); }
};
struct Limit {
  double price = 0.0;
  friend auto json_description(json::type_t<Limit>) {
    return json::record<Limit>("variant OrderKind::Limit", json::field("price", &Limit::price));
  }
};
struct OrderKind : std::variant<Market, Limit> {
  using variant::variant;
};
// A numeric tag is the position in this list, counted from zero: 0 selects market and 1 selects
// limit. Reordering the list would change what numeric tags mean.
auto json_description(json::type_t<OrderKind>) {
  return json::tagged<OrderKind>("type", "OrderKind", {"market", "limit"}).accepting_index();
}

// A period and a status held among the members of a tagged union.
struct Pick {
  Period period;
  Status status = Status::ready;
  friend auto json_description(json::type_t<Pick>) {
    return json::record<Pick>("Pick", json::field("period", &Pick::period),
                              json::defaulted_field("status", &Pick::status));
  }
};
// A union with one alternative is enough to make the reader hold the members of Pick until the tag
// is known, which is the path the tests want for period and status.
struct Picked : std::variant<Pick> {
  using variant::variant;
};
auto json_description(json::type_t<Picked>) { return json::tagged<Picked>("type", "Picked", {"pick"}); }

}  // namespace test_records

namespace {

namespace json = qv::json;
using namespace test_records;

// What reading `text` as a T gives: the value written back compactly, or the fault.
template <class T>
std::string outcome(std::string_view text, json::ReaderContext context = {}) {
  auto r = json::read_text<T>(text, context);
  if (!r) return r.error().message();
  return json::to_text(*r);
}

// Parses into a free-form value first and then reads T from that value. The second step has no
// text to point at, so its faults carry no position, and the prefix keeps a syntax fault apart
// from a fault of T.
template <class T>
std::string outcome_of_value(std::string_view text) {
  auto v = json::parse_value(text);
  if (!v) return "not JSON: " + v.error().message();
  auto r = json::read_from_value<T>(*v);
  if (!r) return r.error().message();
  return json::to_text(*r);
}

// The form several differing inputs must share once written back. The number 1 comes out as 1.0 in
// a double field, and the absent margin comes out as null.
constexpr std::string_view kWritten =
    R"({"status":"ready","name":"a","count":3,"price":1.5,"note":null,)"
    R"("config":{"type":"simulated","holdings":{"abcd":1.0},"fee":0.0,"margin":null},"sweep":true})";

// A positional Candle may stop before live, which is defaulted, as in ["X", 1.5, 5, null].
struct Candle {
  std::string symbol;
  double close = 0.0;
  std::uint64_t trades = 0;
  std::optional<std::string> note;
  bool live = false;

  friend auto json_description(json::type_t<Candle>) {
    return json::record<Candle>("Candle", json::field("symbol", &Candle::symbol), json::field("close", &Candle::close),
                                json::field("trades", &Candle::trades).with(json::usize),
                                json::optional_field("note", &Candle::note), json::defaulted_field("live", &Candle::live));
  }
};

// The first text has its keys out of order and an unknown member; the second is positional. For
// the missing symbol, column 12 is the closing brace, since absence is not known until the object
// ends.
TEST(JsonCodecTest, TheExampleOfTheCodecHeaderHolds) {
  auto a = json::from_text<Candle>(R"({"trades":5,"close":1,"symbol":"X","extra":[1]})");
  ASSERT_TRUE(a) << a.error().message();
  auto b = json::from_text<Candle>(R"(["X", 1.5, 5, null])");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(json::to_text(*a), R"({"symbol":"X","close":1.0,"trades":5,"note":null,"live":false})");
  EXPECT_EQ(json::to_text(*b, json::Layout::pretty),
            "{\n  \"symbol\": \"X\",\n  \"close\": 1.5,\n  \"trades\": 5,\n  \"note\": null,\n  \"live\": false\n}");
  EXPECT_EQ(json::from_text<Candle>(R"({"trades":5})").error().message(), "missing field `symbol` at line 1 column 12");
}

TEST(JsonCodecTest, ReadsRecordsFromObjectsAndPositionalArrays) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // In the second row the tag comes after fee and holdings, so these members have to be kept until
  // the tag says which variant they belong to. The last row mixes all forms: the config is
  // positional, its margin is an object, and call_level takes its default of 1.3.
  const Case cases[] = {
      {R"({"status":"ready","name":"a","count":3,"price":1.5,"note":null,)"
       R"("config":{"type":"simulated","holdings":{"abcd":1},"fee":0},"sweep":true})",
       kWritten},
      // keys in reverse order, unknown keys with any value skipped, the tag written last
      {R"({"sweep":true,"config":{"fee":0,"holdings":{"abcd":1},"x":[{"y":[]}],"type":"simulated"},)"
       R"("extra":{"deep":[1,{"a":null}]},"price":1.5,"count":3,"name":"a","status":"ready"})",
       kWritten},
      // the positional form, with and without the trailing defaulted field
      {R"(["ready","a",3,1.5,null,["simulated",{"abcd":1},0],true])", kWritten},
      {R"(["ready","a",3,1.5,"n",["multi_simulated",{},0]])",
       R"({"status":"ready","name":"a","count":3,"price":1.5,"note":"n",)"
       R"("config":{"type":"multi_simulated","holdings":{},"fee":0.0,"margin":null},"sweep":false})"},
      // an enumeration written as an object with one member
      {R"({"status":{"paused":null},"name":"","count":0,"price":-2,"config":["simulated",{},1e-7,{"leverage":[2,3]}]})",
       R"({"status":"paused","name":"","count":0,"price":-2.0,"note":null,"config":{"type":"simulated",)"
       R"("holdings":{},"fee":1e-7,"margin":{"leverage":[2.0,3.0],"call_level":1.3,"rates":{}}},"sweep":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<Job>(c.text), c.want);
  }
}

TEST(JsonCodecTest, RefusesFaultyRecordsWithTheFirstFaultAndItsPosition) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // A refused scalar is reported at its last character: null in {"name":null} spans columns 9 to
  // 12. A map of the wrong type is reported one column before its brace, since it has not been
  // entered. A missing field is reported at the closing brace or bracket, and a repeated name at
  // its closing quote. Members held for a tagged union have lost their own place, so their faults
  // point at the end of the union: the bad fee stands at columns 37 to 39 but is reported at 54.
  const Case cases[] = {
      {R"({"name":"a"})", "missing field `status` at line 1 column 12"},
      {R"({"status":"ready","count":3})", "missing field `name` at line 1 column 28"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"count":14.0})", "invalid type: floating point `14.0`, expected usize at line 1 column 13"},
      {R"({"count":-1})", "invalid value: integer `-1`, expected usize at line 1 column 11"},
      {R"({"status":"Ready"})",
       "unknown variant `Ready`, expected one of `ready`, `running`, `paused`, `stopped`, `error` at line 1 column 17"},
      {R"({"status":5})", "expected value at line 1 column 11"},
      {R"({"status":{"ready":null,"error":null}})", "expected value at line 1 column 24"},
      {R"({"status":{}})", "expected value at line 1 column 12"},
      {R"({"status":{"ready":{}}})", "invalid type: map, expected unit at line 1 column 19"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"price":"1.5"})", "invalid type: string \"1.5\", expected f64 at line 1 column 14"},
      {R"({"status":"ready","name":"a","count":3,"price":1.5,"config":["simulated",{},0],"sweep":null})",
       "invalid type: null, expected a boolean at line 1 column 91"},
      {R"(["ready","a",3])", "invalid length 3, expected struct Job with 7 elements at line 1 column 15"},
      {R"(["ready","a",3,1.5,null,["simulated",{},0],true,5])", "trailing characters at line 1 column 49"},
      {R"(["ready","a",3,1.5,null,["simulated",{},0],true,])", "trailing comma at line 1 column 49"},
      {"null", "invalid type: null, expected struct Job at line 1 column 4"},
      {R"("job")", "invalid type: string \"job\", expected struct Job at line 1 column 5"},
      {R"(["ready","a",3,1.5,null,["simulated",{},0]] x)", "trailing characters at line 1 column 45"},
      {"{\n  \"name\": \"a\",\n  \"count\": 2\n}", "missing field `status` at line 4 column 1"},
      // tagged union: the tag's own faults point at the tag, the members' faults at the end
      {R"({"config":{"fee":0}})", "missing field `type` at line 1 column 19"},
      {R"({"config":{"type":"Simulated"}})",
       "unknown variant `Simulated`, expected `simulated` or `multi_simulated` at line 1 column 29"},
      {R"({"config":{"type":"simulated","type":"simulated"}})", "duplicate field `type` at line 1 column 36"},
      {R"({"config":{"type":5}})", "invalid type: integer `5`, expected variant identifier at line 1 column 19"},
      {R"({"config":{"type":"simulated","fee":"x","holdings":{}}})",
       "invalid type: string \"x\", expected f64 at line 1 column 54"},
      {R"({"config":{"type":"simulated","fee":0}})", "missing field `holdings` at line 1 column 38"},
      {R"({"config":{"type":"simulated","fee":0,"holdings":{},"fee":1}})",
       "duplicate field `fee` at line 1 column 60"},
      {R"({"config":{"type":"simulated","holdings":{"xyz":1},"fee":0}})",
       "id parsing failed: xyz at line 1 column 59"},
      {R"({"config":"x"})", "invalid type: string \"x\", expected internally tagged enum BrokerConfig at line 1 column 13"},
      {R"({"config":["simulated",{"abcd":1}]})", "invalid length 1, expected struct Spot with 3 elements at line 1 column 34"},
      {R"({"config":["simulated",{},0,null,1]})", "invalid length 4, expected 3 elements in sequence at line 1 column 35"},
      {R"({"config":[]})", "missing field `type` at line 1 column 12"},
      {R"({"config":["simulated",{},0,[[2],1.3,{},9]]})",
       "invalid length 4, expected 3 elements in sequence at line 1 column 43"},
      // a syntax fault inside held members is met while the object is read
      {R"({"config":{"fee":[1,],"type":"simulated"}})", "trailing comma at line 1 column 21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<Job>(c.text), c.want);
  }
}

// Covers the values at and just past the limits of u64, u32 and i64.
TEST(JsonCodecTest, IntegersMustFitTheirType) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // A number past the u64 range, here 2 to the power 64, is read as a double and then refused as a
  // floating point type. By contrast 4294967296 is still an integer, merely too large for u32, so
  // it is an invalid value. The notation decides as well: 1e2 is a floating point number although
  // it is whole, and -0 becomes -0.0 to keep its sign.
  const Case cases[] = {
      {R"({"n":18446744073709551615})", R"({"n":18446744073709551615,"m":0,"k":0})"},
      {R"({"n":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 25"},
      {R"({"n":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 8"},
      {R"({"n":1,"m":4294967295,"k":-9223372036854775808})", R"({"n":1,"m":4294967295,"k":-9223372036854775808})"},
      {R"({"n":1,"m":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"n":1,"k":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 30"},
      {R"({"n":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 7"},
      {R"([7])", R"({"n":7,"m":0,"k":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<Counts>(c.text), c.want);
  }
}

// A repeated map key replaces the earlier entry, so paused ends up as 3, whereas a repeated record
// field is a fault.
TEST(JsonCodecTest, MapsAreKeyedByTextsIdsOrEnumerations) {
  using ByStatus = std::map<Status, std::uint32_t>;
  using ById = std::map<Id, double>;
  EXPECT_EQ(outcome<ByStatus>(R"({"paused":1,"ready":2,"paused":3})"),
            R"({"ready":2,"paused":3})");
  EXPECT_EQ(outcome<ByStatus>(R"({"ready":1,"Paused":2})"),
            "unknown variant `Paused`, expected one of `ready`, `running`, `paused`, `stopped`, `error` at line 1 column 19");
  // The map is read straight from text here, so the bad key is reported at its own closing quote,
  // column 14, not at the end of the object.
  EXPECT_EQ(outcome<ById>(R"({"beef":1,"ab":2})"), "id parsing failed: ab at line 1 column 14");
  EXPECT_EQ(outcome<ById>(R"({"beef":1,"abcd":"2"})"),
            "invalid type: string \"2\", expected f64 at line 1 column 20");
}

TEST(JsonCodecTest, SkippedUnknownValuesCountTowardsTheDepthLimit) {
  // Nests empty arrays to the given depth inside a member Counts does not know, so the skipping
  // code alone meets them.
  const auto with_extra = [](std::size_t levels) {
    return R"({"extra":)" + std::string(levels, '[') + std::string(levels, ']') + R"(,"n":1})";
  };
  // The surrounding object counts as one level: 126 arrays make 127 levels and pass, and 127
  // arrays make 128 and fail. The prefix up to the colon takes 9 columns, so the 127th bracket
  // stands at column 9 + 127 = 136.
  EXPECT_EQ(outcome<Counts>(with_extra(126)), R"({"n":1,"m":0,"k":0})");
  EXPECT_EQ(outcome<Counts>(with_extra(127)), "recursion limit exceeded at line 1 column 136");
  // A skipped number's form is checked, its range is not.
  EXPECT_EQ(outcome<Counts>(R"({"extra":1e400,"n":1})"), R"({"n":1,"m":0,"k":0})");
  // Column 12 is the comma, the character found where a digit of the exponent was needed.
  EXPECT_EQ(outcome<Counts>(R"({"extra":1e,"n":1})"), "invalid number at line 1 column 12");
}

// With checked_skips set, a skipped number must also be in range, so a member nobody reads is
// refused for the same numbers as parse_value refuses.
TEST(JsonCodecTest, ACheckedSkipRefusesTheNumbersAValueRefuses) {
  // Calls the codec on its own reader because the option has to be set there. It does not call
  // finish, so it looks at the value and not at what might follow it.
  const auto read = [](std::string_view text) {
    json::Reader reader(text, json::ReaderContext{.checked_skips = true});
    Counts out{};
    auto s = json::Codec<Counts>::read(reader, out);
    return s ? json::to_text(out) : s.error().message();
  };
  EXPECT_EQ(read(R"({"extra":[1e400],"n":1})"), "number out of range at line 1 column 15");
  EXPECT_EQ(json::parse_value(R"([1e400])").error().message(), "number out of range at line 1 column 6");
  // Underflow reads as zero in both, so the skip takes it; overflow of either sign it refuses.
  EXPECT_EQ(read(R"({"extra":[1e-400,-1e400000000000000000000],"n":1})"),
            "number out of range at line 1 column 41");
  // An integer above the u64 range is not out of range here, because it is taken as a double.
  EXPECT_EQ(read(R"({"extra":{"a":[1e-400,18446744073709551616]},"n":1})"), R"({"n":1,"m":0,"k":0})");
}

TEST(JsonCodecTest, RecordsThatRefuseUnknownFieldsNameTheirFields) {
  // Column 20 is the closing quote of the unknown name, so the fault is raised before its value is
  // looked at.
  EXPECT_EQ(outcome<Strict>(R"({"period":1,"length":2})"),
            "unknown field `length`, expected `period` at line 1 column 20");
  EXPECT_EQ(outcome<Strict>(R"({"period":3})"), R"({"period":3})");
}

TEST(JsonCodecTest, TagsMayBeVariantNumbersAndLengthsCountOneElementInTheSingular) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // A numeric tag of 2 has the right type but names no variant, while -1 and 1.0 are not accepted
  // as tags at all. Lengths leave out the tag: ["limit",1,2] has length 2. Market has no members,
  // so in object form a price is skipped as unknown, but in positional form an extra element is a
  // fault.
  const Case cases[] = {
      {R"({"price":10,"type":1})", R"({"type":"limit","price":10.0})"},
      {R"({"type":0,"price":10})", R"({"type":"market"})"},
      {R"(["limit",2.5])", R"({"type":"limit","price":2.5})"},
      {R"({"type":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 9"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier at line 1 column 10"},
      {R"({"type":1.0})", "invalid type: floating point `1.0`, expected variant identifier at line 1 column 11"},
      {R"({"type":"Limit"})", "unknown variant `Limit`, expected `market` or `limit` at line 1 column 15"},
      {R"(["market",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 12"},
      {R"(["limit",1,2])", "invalid length 2, expected 1 element in sequence at line 1 column 13"},
      {R"(["limit"])", "invalid length 0, expected struct variant OrderKind::Limit with 1 element at line 1 column 9"},
      {R"({"type":"limit"})", "missing field `price` at line 1 column 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<OrderKind>(c.text), c.want);
  }
  EXPECT_EQ(outcome<Strict>("[]"), "invalid length 0, expected struct Strict with 1 element at line 1 column 2");
  // Reading from a value knows the whole length in advance and can report 2.
  EXPECT_EQ(outcome_of_value<Strict>("[1,2]"), "invalid length 2, expected fewer elements in array");
}

TEST(JsonCodecTest, UntaggedAlternativesTakeTheFirstThatReads) {
  struct Case {
    std::string_view text;
    std::string_view want;  // the alternative written back, or the fault
  };
  // The fourth row falls through to BySymbol because "zz" is too short for an Id. When no
  // alternative reads, their separate faults are replaced by one message naming the union.
  const Case cases[] = {
      {R"("first")", R"("first")"},
      {R"({"all":null})", R"("all")"},
      {R"({"ticker_id":"abcd","symbol":"x","market":"y"})", R"({"ticker_id":"abcd"})"},
      {R"({"ticker_id":"zz","symbol":"x","market":"y"})", R"({"symbol":"x","market":"y"})"},
      {R"("First")", "data did not match any variant of untagged enum Source at line 1 column 7"},
      {"null", "data did not match any variant of untagged enum Source at line 1 column 4"},
      {R"({"first":null,"all":null})", "data did not match any variant of untagged enum Source at line 1 column 25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<Source>(c.text), c.want);
  }
}

// Read straight from text, held among a tagged union's members, or out of a free-form value, the
// object form words its shape faults differently and takes {} for a variant without data only
// among held members.
TEST(JsonCodecTest, ExternallyTaggedUnionsReadNamesAndSingleMemberObjects) {
  struct Case {
    std::string_view text;
    std::string_view from_text;
    std::string_view held;  // the period of a tagged union's held members (fault without position)
    std::string_view from_value;
  };
  // The row {"month":{}} is where the routes part: accepted among held members, refused from text
  // and from a value. Elsewhere the routes agree on the outcome, though an empty object or one
  // with two members is worded differently when read from text.
  const Case cases[] = {
      {R"("day")", R"("day")", R"("day")", R"("day")"},
      {R"({"week":null})", R"("week")", R"("week")", R"("week")"},
      {R"({"candles":5})", R"({"candles":5})", R"({"candles":5})", R"({"candles":5})"},
      {R"({"month":{}})", "invalid type: map, expected unit at line 1 column 9", R"("month")",
       "invalid type: map, expected unit"},
      {R"({"month":{"a":1}})", "invalid type: map, expected unit at line 1 column 9",
       "invalid type: map, expected unit", "invalid type: map, expected unit"},
      {R"({"day":3})", "invalid type: integer `3`, expected unit at line 1 column 8",
       "invalid type: integer `3`, expected unit", "invalid type: integer `3`, expected unit"},
      {R"("candles")", "invalid type: unit variant, expected newtype variant at line 1 column 9",
       "invalid type: unit variant, expected newtype variant", "invalid type: unit variant, expected newtype variant"},
      {R"({})", "expected value at line 1 column 2", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {R"({"day":null, "week":null})", "expected value at line 1 column 12",
       "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
      {"5", "expected value at line 1 column 1", "invalid type: integer `5`, expected string or map",
       "invalid type: integer `5`, expected string or map"},
      {"[]", "expected value at line 1 column 1", "invalid type: sequence, expected string or map",
       "invalid type: sequence, expected string or map"},
      {R"("hour")", "unknown variant `hour`, expected one of `candles`, `day`, `week`, `month` at line 1 column 6",
       "unknown variant `hour`, expected one of `candles`, `day`, `week`, `month`",
       "unknown variant `hour`, expected one of `candles`, `day`, `week`, `month`"},
      {R"({"Day":null})", "unknown variant `Day`, expected one of `candles`, `day`, `week`, `month` at line 1 column 6",
       "unknown variant `Day`, expected one of `candles`, `day`, `week`, `month`",
       "unknown variant `Day`, expected one of `candles`, `day`, `week`, `month`"},
      {R"({"candles":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 13",
       "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<Period>(c.text), c.from_text);
    EXPECT_EQ(outcome_of_value<Period>(c.text), c.from_value);
    // The tag is placed after the period on purpose: the period is met before the variant is known
    // and has to be held.
    const std::string tagged = R"({"period":)" + std::string(c.text) + R"(,"type":"pick"})";
    auto held = json::read_text<Picked>(tagged);
    if (held) {
      // Picked itself would be written with its tag and status, so only the period is written back
      // for the comparison.
      EXPECT_EQ(json::to_text(std::get<Pick>(*held).period), c.held);
    } else {
      EXPECT_EQ(held.error().what, c.held);
      // The text is one line, so its size is the column of its last character, the closing brace.
      EXPECT_EQ(held.error().column, tagged.size());  // held members' faults point at the closing brace
    }
  }
}

// Tests the same rule for a plain enumeration. Reading from a value refuses {"paused":{}} just as
// reading from text does, so the leniency belongs to held members and not to the lack of a text
// position.
TEST(JsonCodecTest, EnumerationsTakeAnEmptyObjectForTheirValueOnlyAmongHeldMembers) {
  EXPECT_EQ(outcome<Status>(R"({"paused":null})"), R"("paused")");
  EXPECT_EQ(outcome<Status>(R"({"paused":{}})"), "invalid type: map, expected unit at line 1 column 10");
  EXPECT_EQ(outcome_of_value<Status>(R"({"paused":{}})"), "invalid type: map, expected unit");
  auto held = json::read_text<Picked>(R"({"type":"pick","period":"day","status":{"paused":{}}})");
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(std::get<Pick>(*held).status, Status::paused);
  EXPECT_EQ(outcome<Picked>(R"({"type":"pick","period":"day","status":{"paused":{},"ready":null}})"),
            "invalid value: map, expected map with a single key at line 1 column 66");
  EXPECT_EQ(outcome<Picked>(R"({"type":"pick","period":"day","status":true})"),
            "invalid type: boolean `true`, expected string or map at line 1 column 44");
}

// Without the object form an enumeration is its text alone: every other value, a one-member
// object included, is an invalid type naming what was expected.
TEST(JsonCodecTest, EnumerationsReadTheirTextAloneUnlessTheyAskForTheObjectForm) {
  // The description is built here because the one json_description returns for Rule already has
  // the object form switched on.
  constexpr auto rule = json::enumeration<Rule>({{Rule::first, "first"}, {Rule::all, "all"}});
  // This gives a separate description and leaves rule as it was, so the loop can compare both.
  constexpr auto named = rule.expecting_text("a rule text");
  struct Case {
    std::string_view text;
    std::string_view want;        // plain
    std::string_view want_named;  // with its own expecting text
    std::string_view with_object; // with the object form
  };
  // In the second row the fault lies at column 0, because a refused map is reported one column
  // before its brace and the brace is the first character. With the object form, a value that is
  // neither a string nor an object gives the bare "expected value" at its first character. An
  // unknown name reads the same in all three.
  const Case cases[] = {
      {R"("all")", "ok", "ok", "ok"},
      {R"({"all":null})", "invalid type: map, expected a string at line 1 column 0",
       "invalid type: map, expected a rule text at line 1 column 0", "ok"},
      {"5", "invalid type: integer `5`, expected a string at line 1 column 1",
       "invalid type: integer `5`, expected a rule text at line 1 column 1", "expected value at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected a string at line 1 column 4",
       "invalid type: boolean `true`, expected a rule text at line 1 column 4", "expected value at line 1 column 1"},
      {"null", "invalid type: null, expected a string at line 1 column 4",
       "invalid type: null, expected a rule text at line 1 column 4", "expected value at line 1 column 1"},
      {R"("All")", "unknown variant `All`, expected `first` or `all` at line 1 column 5",
       "unknown variant `All`, expected `first` or `all` at line 1 column 5",
       "unknown variant `All`, expected `first` or `all` at line 1 column 5"},
  };
  // Reads through the given description directly, bypassing the codec chosen for Rule, and then
  // calls finish so that text left after the value counts as a fault.
  const auto read = [](const auto& description, std::string_view text) {
    json::Reader reader(text);
    Rule out{};
    auto status = description.read(reader, out);
    if (status) status = reader.finish();
    return status ? std::string("ok") : status.error().message();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read(rule, c.text), c.want);
    EXPECT_EQ(read(named, c.text), c.want_named);
    EXPECT_EQ(read(rule.with_object_form(), c.text), c.with_object);
  }
}

// A reader that refuses repeated names refuses them in every object, known member or not, and
// in skipped values too; the position is the repeated name's closing quote.
TEST(JsonCodecTest, AReaderCanRefuseRepeatedNames) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", "ok"},
      {R"({"a":1,"a":1})", "duplicate field `a` at line 1 column 10"},
      {R"({"a":1,"\u0061":2})", "duplicate field `a` at line 1 column 15"},
      {R"({"a":{"b":1},"b":{"b":2}})", "ok"},  // names repeat across objects, not within one
      {R"({"a":[{"x":1,"x":2}]})", "duplicate field `x` at line 1 column 16"},
      {R"([{"x":1},{"x":1}])", "ok"},
  };
  constexpr json::ReaderContext unique{.unique_names = true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each text is parsed twice, with and without unique_names, so a refusal is shown to come from
    // the option and not from the syntax.
    auto value = json::parse_value(c.text, unique);
    EXPECT_EQ(value ? std::string("ok") : value.error().message(), c.want);
    auto lenient = json::parse_value(c.text);
    EXPECT_TRUE(lenient) << "the default keeps the later value";
  }
  // Objects with many names (kept in a set past the first few), nested in and around each other.
  const auto many = [](std::string_view inner, std::string_view repeat) {
    // Writes the names k0 to k39 with inner as the value of k20, then one last member named by
    // repeat. Names therefore stand on both sides of the inner value, and the last one is a
    // duplicate if it matches any of them.
    std::string text = "{";
    for (int i = 0; i < 40; ++i) text += fmt::format(R"("k{}":{},)", i, i == 20 ? inner : "0");
    text += fmt::format(R"("{}":1}})", repeat);
    return text;
  };
  const std::string wide = many("0", "k39");
  // The text ends in k39":1} and the closing quote is followed by three characters, so its column
  // is the size less 3.
  EXPECT_EQ(json::parse_value(wide, unique).error().message(), fmt::format("duplicate field `k39` at line 1 column {}", wide.size() - 3));
  // The first name must still be known after 39 others; the message is cut after the name because
  // the column does not matter here.
  EXPECT_EQ(json::parse_value(many("0", "k0"), unique).error().message().substr(0, 20), "duplicate field `k0`");
  EXPECT_TRUE(json::parse_value(many("0", "last"), unique));
  // The inner object's names are its own: the outer ones neither clash with them nor are lost.
  const std::string nested = many(many("0", "inner"), "k5");
  EXPECT_EQ(json::parse_value(nested, unique).error().message().substr(0, 20), "duplicate field `k5`");
  EXPECT_TRUE(json::parse_value(many(many("0", "inner"), "outer"), unique));
  EXPECT_EQ(json::parse_value(many(R"({"a":1,"a":2})", "x"), unique).error().message().substr(0, 19), "duplicate field `a`");
  EXPECT_TRUE(json::parse_value(many(R"([{"a":1},{"a":2}])", "x"), unique));
  // Through a record: known and skipped members alike.
  EXPECT_EQ(outcome<Counted>(R"({"a":1,"skip":{"x":1,"x":2}})", unique), "duplicate field `x` at line 1 column 24");
  EXPECT_EQ(outcome<Counted>(R"({"a":1,"z":1,"z":2})", unique), "duplicate field `z` at line 1 column 16");
  EXPECT_EQ(outcome<Counted>(R"({"a":1,"a":2})", unique), "duplicate field `a` at line 1 column 10");
  // Without the option a repeat among skipped members passes unnoticed, though a repeated known
  // field is refused by the record itself in either mode.
  EXPECT_EQ(outcome<Counted>(R"({"a":1,"z":1,"z":2})"), R"({"a":1})");
  // Confirms that the default keeps the later of two equal names in a parsed value.
  EXPECT_EQ(json::parse_value(R"({"a":1,"a":2})")->as_object().find("a")->as_unsigned(), 2u);
}

// Cuts the text at every length short of the whole. The outer closing brace is its last character,
// so no prefix is a complete object and each one must fail.
TEST(JsonCodecTest, EveryTruncationOfAValidTextFailsCleanly) {
  // The text mixes escapes, exponents, a skipped array, a tag after its members and an enumeration
  // in object form, so the cuts fall inside each of these.
  const std::string text =
      "{\"sweep\":true,\"config\":{\"fee\":0,\"holdings\":{\"abcd\":1e3},\"x\":[\"\\u00e9\\n\"],"
      "\"type\":\"simulated\"},\"price\":-1.5e-3,\"count\":3,\"name\":\"a\\\"b\",\"status\":{\"ready\":null}}";
  ASSERT_TRUE(json::read_text<Job>(text)) << json::read_text<Job>(text).error().message();
  for (std::size_t n = 0; n < text.size(); ++n) {
    SCOPED_TRACE(n);
    auto r = json::read_text<Job>(std::string_view(text).substr(0, n));
    ASSERT_FALSE(r);
    // A line of 0 would mean a fault without a position, and a column beyond n would point past
    // the text that was given.
    EXPECT_NE(r.error().line, 0u);
    EXPECT_LE(r.error().column, n);
  }
}

TEST(JsonCodecTest, ReadsRecordsOutOfFreeFormValuesWithoutPositions) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Too many elements are worded as "expected fewer elements in array" here, where a record read
  // straight from text reports trailing characters.
  const Case cases[] = {
      {R"([[2],1.3,{},9])", "invalid length 4, expected fewer elements in array"},
      {R"([[2]])", R"({"leverage":[2.0],"call_level":1.3,"rates":{}})"},
      {R"([])", "invalid length 0, expected struct Margin with 3 elements"},
      {R"({"call_level":2})", "missing field `leverage`"},
      {R"({"leverage":null})", "invalid type: null, expected a sequence"},
      {R"({"leverage":{}})", "invalid type: map, expected a sequence"},
      {R"({"leverage":[1],"rates":{"abcd":1,"zzzz":2}})", "id parsing failed: zzzz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome_of_value<Margin>(c.text), c.want);
  }
  // The members of a tagged union keep their own wording for excess elements even when the union
  // is read from a value.
  EXPECT_EQ(outcome_of_value<Broker>(R"(["simulated",{},0,null,1])"), "invalid length 4, expected 3 elements in sequence");
  EXPECT_EQ(outcome_of_value<Broker>(R"({"fee":0,"holdings":{},"type":"multi_simulated"})"),
            R"({"type":"multi_simulated","holdings":{},"fee":0.0,"margin":null})");
}

TEST(JsonCodecTest, WritesCompactAndPrettyLayouts) {
  // The margin is given as [[2,3]], a positional Margin with just leverage, so call_level and
  // rates take their defaults. The name holds an escaped quote that has to be escaped again on
  // writing.
  auto job = json::read_text<Job>(R"(["error","n\"q",2,0.1,null,["simulated",{"beef":2.5},0,[[2,3]]]])");
  ASSERT_TRUE(job) << job.error().message();
  // Each level adds two spaces, arrays put one element on a line, and the empty rates map stays on
  // one line as {}.
  EXPECT_EQ(json::to_text(*job, json::Layout::pretty),
            "{\n"
            "  \"status\": \"error\",\n"
            "  \"name\": \"n\\\"q\",\n"
            "  \"count\": 2,\n"
            "  \"price\": 0.1,\n"
            "  \"note\": null,\n"
            "  \"config\": {\n"
            "    \"type\": \"simulated\",\n"
            "    \"holdings\": {\n"
            "      \"beef\": 2.5\n"
            "    },\n"
            "    \"fee\": 0.0,\n"
            "    \"margin\": {\n"
            "      \"leverage\": [\n"
            "        2.0,\n"
            "        3.0\n"
            "      ],\n"
            "      \"call_level\": 1.3,\n"
            "      \"rates\": {}\n"
            "    }\n"
            "  },\n"
            "  \"sweep\": false\n"
            "}");
  // What is written reads back the same.
  const std::string pretty = json::to_text(*job, json::Layout::pretty);
  // Pretty text differs from compact text in whitespace alone, so reading it back and writing it
  // compactly must give the compact text of the same job.
  EXPECT_EQ(outcome<Job>(pretty), json::to_text(*job));
}

}  // namespace

// The reference for reading out of a value: the value written as text and read back with the
// reader's value context, as reading from a value worked before it read the value itself.
template <class T>
std::string outcome_through_text(std::string_view text) {
  auto v = json::parse_value(text);
  if (!v) return "not JSON: " + v.error().message();
  const std::string written = json::dump(*v);
  // The value context makes the codec behave as it does for a value, without positions in its
  // faults. The depth limit is raised to the maximum so that nesting cannot make this second read
  // fail where the direct one succeeds.
  json::Reader reader(written, json::ReaderContext{.from_value = true,
                                                   .depth_limit = std::numeric_limits<std::uint32_t>::max()});
  T out{};
  if (auto s = json::Codec<T>::read(reader, out); !s) return s.error().message();
  return json::to_text(out);
}

TEST(JsonCodecTest, ReadingAValueItselfGivesWhatReadingItsTextGave) {
  // Every text is read as every type below, whether or not it fits, so the two routes must agree
  // on fault messages as well as on results. The texts include both forms of records, short and
  // overlong arrays, and objects with no member or two.
  const std::string_view texts[] = {
      R"({"status":"ready","name":"a","count":3,"price":1.5,"note":null,"config":{"type":"simulated","holdings":{"abcd":1.0},"fee":0.0,"margin":null},"sweep":true})",
      R"(["paused","b",1,2,"n",["multi_simulated",{},0.5,null]])",
      R"({"type":"simulated","fee":0,"holdings":{"zz":1},"margin":{"leverage":[1,2]}})",
      R"(["simulated",{},0,null,1])",
      R"({"leverage":[1],"call_level":null})",
      R"({"a":[1,{"b":[true,false,null,-3,18446744073709551615,1e300,-0.0,"\u00e9\n"]}]})",
      R"("first")", R"({"all":null})", R"({"all":{}})", R"({"first":null,"all":null})",
      R"({"ticker_id":"abcd","symbol":"x","market":"y"})", R"({"ticker_id":"zz","symbol":"x","market":"y"})",
      R"({"candles":5})", R"({"month":{}})", R"({"day":3})", R"("candles")", "{}", "[]", "5", "null", "[[],[[]]]",
      R"({"kind":"limit","price":2})", R"(["limit",1,2])", R"({"period":{"week":null},"type":"pick"})",
      R"({"period":{"month":{}},"type":"pick"})", R"(["pick",{"candles":2},9])",
  };
  for (const std::string_view text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome_of_value<Job>(text), outcome_through_text<Job>(text));
    EXPECT_EQ(outcome_of_value<Broker>(text), outcome_through_text<Broker>(text));
    EXPECT_EQ(outcome_of_value<Margin>(text), outcome_through_text<Margin>(text));
    EXPECT_EQ(outcome_of_value<Source>(text), outcome_through_text<Source>(text));
    EXPECT_EQ(outcome_of_value<Period>(text), outcome_through_text<Period>(text));
    EXPECT_EQ(outcome_of_value<OrderKind>(text), outcome_through_text<OrderKind>(text));
    EXPECT_EQ(outcome_of_value<Picked>(text), outcome_through_text<Picked>(text));
    // The free-form and raw types take any JSON value, so these two lines compare what is kept of
    // a value, such as -0.0 and the largest u64.
    EXPECT_EQ(outcome_of_value<json::Value>(text), outcome_through_text<json::Value>(text));
    EXPECT_EQ(outcome_of_value<json::RawValue>(text), outcome_through_text<json::RawValue>(text));
    using Reals = std::vector<std::optional<double>>;
    using Table = std::map<std::string, std::uint32_t>;
    // These containers stand alone, without a record around them, and cover null elements and the
    // u32 range of map values.
    EXPECT_EQ(outcome_of_value<Reals>(text), outcome_through_text<Reals>(text));
    EXPECT_EQ(outcome_of_value<Table>(text), outcome_through_text<Table>(text));
  }
}

// Collects the members for which building a value directly could differ from writing text and
// parsing it: strings, floats, map keys and raw JSON.
struct Free {
  std::string text;
  double x = 0.0;
  std::int64_t n = 0;
  std::map<std::string, std::optional<double>> table;
  json::RawValue raw;
};
// Being in the same namespace as Free is enough for argument-dependent lookup through
// type_t<Free>, so it need not be a friend.
auto json_description(json::type_t<Free>) {
  return json::record<Free>("Free", json::field("text", &Free::text), json::field("x", &Free::x),
                            json::field("n", &Free::n), json::field("table", &Free::table),
                            json::field("raw", &Free::raw));
}

TEST(JsonCodecTest, RecordsBecomeTheValuesTheirTextReadsAs) {
  // The length 7 is given explicitly for a text with broken bytes: \xff cannot occur in UTF-8, and
  // \xc3 lacks its second byte because \x28 is a parenthesis. The key "\xe2\x82" is a three-byte
  // sequence cut short, which shows that keys are repaired like values. The raw members keep
  // spaces and the notation 1e2, which parsing has to normalise on both routes.
  const Free cases[] = {
      {"plain", 1.5, 3, {{"b", 1.0}, {"a", std::nullopt}}, {R"({"z":1,"a":[2]})"}},
      // stray bytes become U+FFFD, non-finite floats null, -0 stays a float
      {std::string("a\xff\xc3\x28z\x01\"", 7), std::numeric_limits<double>::quiet_NaN(), -5, {}, {"null"}},
      {"", -0.0, std::numeric_limits<std::int64_t>::min(), {{"\xe2\x82", std::numeric_limits<double>::infinity()}},
       {"18446744073709551615"}},
      {"x", 1e300, 0, {}, {"[1.0, -0.0, 1e2]"}},
  };
  for (const Free& c : cases) {
    SCOPED_TRACE(c.text);
    auto through_text = json::parse_value(json::to_text(c));
    ASSERT_TRUE(through_text);
    // The NaN must already be null in the value, since a NaN compares unequal even to itself.
    EXPECT_EQ(json::to_value(c), *through_text);
    // Comparing the written texts as well catches a lost sign, because -0.0 and 0.0 are equal as
    // doubles but are written differently.
    EXPECT_EQ(json::dump(json::to_value(c)), json::dump(*through_text));
  }
  // A default Job adds what Free lacks: an enumeration, a tagged union, a nested record and an
  // unset optional.
  const Job job{};
  EXPECT_EQ(json::to_value(job), *json::parse_value(json::to_text(job)));
}

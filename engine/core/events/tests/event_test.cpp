/*
 * Checks events from building to reading back. Payload structs go through the same builder that
 * publishers use, and the tests then inspect the stored JSON value, the written text and the log
 * line left by a failing payload. Reading is tested with tables of accepted and refused texts, and
 * a final round trip joins both directions. The logging test swaps the process-wide sink, so it
 * puts a silent one in place before its checks.
 */
#include "quarvelline/engine/core/events/event.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/log.h"

namespace qv::engine::core::events {
namespace {

using namespace std::chrono_literals;

// Dereferences the result unchecked, so it is meant for well-formed literals only.
Instant at(std::string_view text) { return *time_text::parse_rfc3339(text); }

const Topic kRunner{*Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e")};

// A download's progress as its own writer lays it out: kind, message, completed, total.
struct Acquiring {
  std::string kind = "acquiring";
  std::string message;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  // The fields are listed in declaration order, which is not byte order, so sorted output in the
  // tests must come from the payload value and not from this list.
  friend auto json_description(json::type_t<Acquiring>) {
    return json::record<Acquiring>("Acquiring", json::field("kind", &Acquiring::kind),
                                   json::field("message", &Acquiring::message),
                                   json::field("completed", &Acquiring::completed),
                                   json::field("total", &Acquiring::total));
  }
};

// Puts "zeta" first and an unsorted record inside, so that sorting is needed at both depths. The
// double and the float show how each width is written.
struct Nested {
  std::string zeta;
  Acquiring inner;
  double figure = 0.0;
  float ratio = 0.0F;
  friend auto json_description(json::type_t<Nested>) {
    return json::record<Nested>("Nested", json::field("zeta", &Nested::zeta), json::field("inner", &Nested::inner),
                                json::field("figure", &Nested::figure), json::field("ratio", &Nested::ratio));
  }
};

// A payload whose serializer fails.
struct Unwritable {};
// Found by argument-dependent lookup because it shares the struct's namespace. It makes the type
// satisfy FallibleEventPayload, so the builder calls this function and never asks for a JSON
// description, which the type lacks.
Result<json::Value> event_payload(const Unwritable&) { return fail("key must be a string"); }

TEST(EventTest, PayloadMembersAreSortedAtEveryDepth) {
  const Event e = Event::from_payload(kRunner, Acquiring{"acquiring", "2 of 5", 2, 5}, at("2026-03-05T14:07:09.120Z"));
  EXPECT_EQ(json::dump(e.payload), R"({"completed":2,"kind":"acquiring","message":"2 of 5","total":5})");

  const Event n = Event::from_payload(kRunner, Nested{"z", Acquiring{"acquiring", "m", 1, 2}, 1.5, 0.1F},
                                      at("2026-03-05T14:07:09Z"));
  // The float 0.1F is widened to double before writing, which exposes its nearest binary value as
  // 0.10000000149011612; 1.5 is exact and stays short.
  EXPECT_EQ(json::dump(n.payload),
            R"({"figure":1.5,"inner":{"completed":1,"kind":"acquiring","message":"m","total":2},)"
            R"("ratio":0.10000000149011612,"zeta":"z"})");
}

TEST(EventTest, NonFiniteFloatsBecomeNull) {
  const double cases[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
  for (double f : cases) {
    SCOPED_TRACE(f);
    // The cast keeps NaN and the infinities, so both the double and the float member receive a
    // non-finite value.
    const Event e = Event::from_payload(kRunner, Nested{"z", {}, f, static_cast<float>(f)}, at("2026-03-05T14:07:09Z"));
    // A null pointer here means the member is absent. The test stops in that case, since the next
    // line dereferences the pointer; a null value must still appear as a member.
    ASSERT_NE(e.payload.find("figure"), nullptr);
    EXPECT_TRUE(e.payload.find("figure")->is_null());
    EXPECT_TRUE(e.payload.find("ratio")->is_null());
    EXPECT_NE(e.json_text().find(R"("figure":null)"), std::string::npos);
  }
}

TEST(EventTest, AFailingSerializerGivesANullPayloadAfterOneErrorLine) {
  auto sink = std::make_shared<log::CapturingSink>();
  // The capturing sink must be installed before the event is built, because the line is logged
  // inside from_payload. Replacing it right afterwards keeps later log output away from the lines
  // checked below.
  log::install(sink, log::Level::trace);
  const Event e = Event::from_payload(kRunner, Unwritable{}, at("2026-03-05T14:07:09Z"));
  log::install(std::make_shared<log::CapturingSink>(), log::Level::off);

  // The failure costs only the payload: the event is still built under its topic, so a publisher
  // would still have something to send.
  EXPECT_TRUE(e.payload.is_null());
  EXPECT_EQ(e.topic, kRunner);
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].target, "EVENTS");
  EXPECT_EQ(lines[0].level, log::Level::error);
  EXPECT_EQ(lines[0].message, "Failed to serialize event payload: key must be a string");
}

TEST(EventTest, JsonFormHasTopicTimestampPayloadAndMillisecondsCut) {
  struct Case {
    Instant when;
    std::string_view want;
  };
  const Instant second = at("2026-03-05T14:07:09Z");
  // 999,900 microseconds are .9999 s, which rounding would carry into second 10, while cutting
  // gives .999. One nanosecond cuts to .000. The 1969 time lies before the epoch and must still
  // give a positive fraction of its own second, .500.
  const Case cases[] = {
      {second, "2026-03-05T14:07:09.000Z"},
      {at("2026-03-05T14:07:09.120Z"), "2026-03-05T14:07:09.120Z"},
      {second + 999'900us, "2026-03-05T14:07:09.999Z"},
      {second + 1ns, "2026-03-05T14:07:09.000Z"},
      {at("1969-12-31T23:59:59.5Z"), "1969-12-31T23:59:59.500Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const Event e(kRunner, c.when, json::Value(std::uint64_t{7}));
    // Doubled braces are literal braces to fmt, so only the timestamp is substituted. Comparing
    // the whole string also fixes the member order and the absence of blanks.
    EXPECT_EQ(e.json_text(), fmt::format(R"({{"topic":"0f8fad5b-d9cb-469f-a165-70867728950e","timestamp":"{}","payload":7}})",
                                         c.want));
    EXPECT_EQ(e.json_members(), std::string_view(e.json_text()).substr(1, e.json_text().size() - 2));
  }
}

TEST(EventTest, TextIsWrittenOnceAndShared) {
  const Event e(kRunner, at("2026-03-05T14:07:09Z"), json::Value(nullptr));
  const std::string* first = &e.json_text();
  // Compares addresses, not contents: a second call must return the same string object.
  EXPECT_EQ(first, &e.json_text());
  // The members view starts one character into that same string, just past the opening brace,
  // which shows that no second text is made.
  EXPECT_EQ(e.json_members().data(), first->data() + 1);
  const Event copy = e;  // a copy writes its own
  EXPECT_EQ(copy.json_text(), *first);
}

TEST(EventTest, PluginCatalogTopicAndDebugForms) {
  EXPECT_EQ(PLUGIN_CATALOG_TOPIC.to_string(), "71756172-7665-6c6c-706c-7567696e7301");
  EXPECT_EQ(PLUGIN_CATALOG_TOPIC.debug_string(), "Topic(71756172-7665-6c6c-706c-7567696e7301)");
  // Formatting a topic with fmt gives the bare id, without the "Topic(…)" wrapper of the debug
  // form.
  EXPECT_EQ(fmt::format("{}", PLUGIN_CATALOG_TOPIC), "71756172-7665-6c6c-706c-7567696e7301");
  // Two fraction digits are read here and three are written, so .12 comes back as .120.
  const Event e(PLUGIN_CATALOG_TOPIC, at("2026-03-05T14:07:09.12Z"), *json::parse_value(R"({"kind":"changed"})"));
  EXPECT_EQ(e.json_text(), R"({"topic":"71756172-7665-6c6c-706c-7567696e7301","timestamp":"2026-03-05T14:07:09.120Z",)"
                           R"("payload":{"kind":"changed"}})");
  EXPECT_EQ(e.debug_string(),
            R"(Event { topic: Topic(71756172-7665-6c6c-706c-7567696e7301), timestamp: 2026-03-05T14:07:09.120Z, )"
            R"(payload: {"kind":"changed"} })");
}

TEST(EventTest, ReadsPeerFormsLeniently) {
  struct Case {
    std::string_view text;
    std::string_view topic;
    std::string_view timestamp;  // as written back
  };
  // Covers the id forms (hyphenated, plain, braced, URN) and the zone forms. Offsets are converted
  // to UTC: 16:07:09 at +02:00 is 14:07:09, and 14:07:09 at -01:30 is 15:37:09. Nine fraction
  // digits are cut to .123 when written back.
  const Case cases[] = {
      {R"({"topic":"71756172-7665-6c6c-706c-7567696e7301","timestamp":"2026-03-05T16:07:09.120+02:00","payload":1})",
       "71756172-7665-6c6c-706c-7567696e7301", "2026-03-05T14:07:09.120Z"},
      {R"({"payload":1,"extra":{"x":[1,2]},"timestamp":"2026-03-05t14:07:09Z","topic":"7175617276656C6C706C7567696E7301"})",
       "71756172-7665-6c6c-706c-7567696e7301", "2026-03-05T14:07:09.000Z"},
      {R"({"topic":"{71756172-7665-6c6c-706c-7567696e7301}","timestamp":"2026-03-05 14:07:09.123456789 UTC","payload":1})",
       "71756172-7665-6c6c-706c-7567696e7301", "2026-03-05T14:07:09.123Z"},
      {R"({"topic":"urn:uuid:71756172-7665-6C6C-706C-7567696E7301","timestamp":"2026-03-05T14:07:09.5utc","payload":1})",
       "71756172-7665-6c6c-706c-7567696e7301", "2026-03-05T14:07:09.500Z"},
      {R"({"topic":"71756172766 56c6c706c7567696e7301","timestamp":"x","payload":1})", "", ""},
      {R"({"topic":"71756172-7665-6c6c-706c-7567696e7301","timestamp":"2026-03-05T14:07:09.120-01:30","payload":null})",
       "71756172-7665-6c6c-706c-7567696e7301", "2026-03-05T15:37:09.120Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = read_event(c.text);
    // An empty expected topic marks the entry that must be refused, whose id contains a blank and
    // whose timestamp is no date.
    if (c.topic.empty()) {
      EXPECT_FALSE(e.has_value());
      continue;
    }
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(e->topic.to_string(), c.topic);
    EXPECT_EQ(EventTime::format(e->timestamp), c.timestamp);
  }
}

TEST(EventTest, RefusesMissingRepeatedAndMalformedMembers) {
  struct Case {
    std::string text;
    std::string_view fragment;  // of the error message
  };
  // 200 opened and 200 closed arrays are well-formed JSON, so nesting depth is the only reason to
  // refuse them.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // A repeated member is refused even when both values are equal, as with the topic here. Month 13
  // has the right shape but fails the range check, and a missing last brace gives the same
  // end-of-input error as an empty text.
  const Case cases[] = {
      {R"({"topic":"71756172-7665-6c6c-706c-7567696e7301","timestamp":"2026-03-05T14:07:09Z"})", "missing field `payload`"},
      {R"({"timestamp":"2026-03-05T14:07:09Z","payload":1})", "missing field `topic`"},
      {R"({"topic":"71756172-7665-6c6c-706c-7567696e7301","payload":1})", "missing field `timestamp`"},
      {R"({"topic":"71756172-7665-6c6c-706c-7567696e7301","topic":"71756172-7665-6c6c-706c-7567696e7301",)"
       R"("timestamp":"2026-03-05T14:07:09Z","payload":1})",
       "duplicate field `topic`"},
      {R"({"topic":"71756172-7665-6c6c-706c-7567696e7301","timestamp":"2026-03-05T14:07:09Z","payload":1,"payload":2})",
       "duplicate field `payload`"},
      {R"({"topic":5,"timestamp":"2026-03-05T14:07:09Z","payload":1})", "invalid type"},
      {R"({"topic":"71756172-7665-6c6c-706c-7567696e7301","timestamp":"2026-13-05T14:07:09Z","payload":1})", "out of range"},
      {R"({"topic":"71756172-7665-6c6c-706c-7567696e7301","timestamp":"2026-03-05T14:07:09Z","payload":)" + deep + "}",
       "recursion limit exceeded"},
      {R"({"topic":"71756172-7665-6c6c-706c-7567696e7301","timestamp":"2026-03-05T14:07:09Z","payload":1)", "EOF"},
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    auto e = read_event(c.text);
    ASSERT_FALSE(e.has_value());
    // Looks for a fragment, so the message may carry further detail around it.
    EXPECT_NE(e.error().message().find(c.fragment), std::string::npos) << e.error().message();
  }
}

TEST(EventTest, WrittenEventsReadBack) {
  // The newline and quotes must survive escaping, and -0.25 and 3.0F are exact in binary, so the
  // payloads can be compared for equality.
  const Event e = Event::from_payload(kRunner, Nested{"z\n\"q\"", Acquiring{"acquiring", "m", 1, 2}, -0.25, 3.0F},
                                      at("2026-03-05T14:07:09.987654321Z"));
  auto back = read_event(e.json_text());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->topic, e.topic);
  EXPECT_EQ(back->payload, e.payload);
  // Writing cuts .987654321 to .987, so the time read back differs from the original. That is why
  // the members are compared one by one and not the two events as a whole.
  EXPECT_EQ(back->timestamp, at("2026-03-05T14:07:09.987Z"));
}

}  // namespace
}  // namespace qv::engine::core::events

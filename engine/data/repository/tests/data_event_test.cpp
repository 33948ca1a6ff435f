// The progress events of data acquisition: their texts, their JSON form and its reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/engine/data/repository/data_event.h"

namespace qv::engine::data::repository {
namespace {

// Goes through the JSON value to text, so comparisons cover the exact bytes, member order
// included.
std::string text_of(const DataEvent& event) { return json::to_text(event.serialize()); }

// Text that is not JSON fails with the parser's error, and well-formed JSON goes on to
// deserialize(), whose refusals are what the last test compares.
Result<DataEvent> read(std::string_view text) {
  auto value = json::from_text<json::Value>(text);
  if (!value) return std::unexpected(value.error());
  return DataEvent::deserialize(*value);
}

TEST(DataEventTest, ComposesTheTextsOfEachStep) {
  struct Case {
    DataEvent event;
    std::string message;
  };
  // The requested rows pass objects, present and ingesting. With 12, 9, 0 the text derives 12 - 9
  // = 3 months not available, and with ingesting above 0 it speaks of acquiring instead. The row
  // 5, 4, 3 shows that the number to acquire is the one given, not 5 - 4. The row 5, 7, 0 has more
  // present than asked for and must read as all available, not as a negative difference. Complete
  // rows name the unavailable and failed counts only when they are above 0.
  const Case cases[] = {
      {DataEvent::requested_message(0, 0, 0), "Preparing 0 month(s) of data, all of which are already available."},
      {DataEvent::requested_message(12, 12, 0), "Preparing 12 month(s) of data, all of which are already available."},
      {DataEvent::requested_message(12, 9, 0), "Preparing 12 month(s) of data: 9 available, 3 not available from the vendor."},
      {DataEvent::requested_message(12, 9, 3), "Data is missing locally. Acquiring 3 of 12 month(s) from the vendors\u2026"},
      {DataEvent::requested_message(5, 4, 3), "Data is missing locally. Acquiring 3 of 5 month(s) from the vendors\u2026"},
      {DataEvent::requested_message(5, 7, 0), "Preparing 5 month(s) of data, all of which are already available."},
      {DataEvent::complete_message(12, 12, 0, 0), "Data is ready: 12 of 12 month(s) delivered."},
      {DataEvent::complete_message(12, 9, 2, 1),
       "Data is ready: 9 of 12 month(s) delivered, 2 not published by the vendor, 1 could not be acquired."},
      {DataEvent::complete_message(12, 10, 0, 2), "Data is ready: 10 of 12 month(s) delivered, 2 could not be acquired."},
      {DataEvent::indexing_message(), "Recording the new data in the catalogue\u2026"},
      {DataEvent::object_unavailable_message("BTCUSDT/1h", "2024-03", "delisted"),
       "2024-03 of BTCUSDT/1h is not published by the vendor (delisted)."},
      {DataEvent::object_unavailable_message("BTCUSDT/1h", "2024-03", std::nullopt),
       "2024-03 of BTCUSDT/1h is not published by the vendor."},
      {DataEvent::object_failed_message("BTCUSDT/1h", "2024-03", true, std::nullopt),
       "2024-03 of BTCUSDT/1h could not be acquired (no reason was given); it may succeed if asked for again."},
      {DataEvent::object_failed_message("BTCUSDT/1h", "2024-03", false, "checksum"),
       "2024-03 of BTCUSDT/1h could not be acquired (checksum)."},
      {DataEvent::failed_message("Cloud data error: down"), "The download failed: Cloud data error: down"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure's output, as all rows share the same expectation.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.event.message(), c.message);
  }
  // size() counts bytes: 39 for the letters and spaces, and 3 for the ellipsis in UTF-8.
  EXPECT_EQ(DataEvent::indexing_message().message().size(), 42U);
  const DataEvent requested = DataEvent::requested_message(5, 4, 3);
  // std::get throws if the event holds another alternative, so this line also checks the kind.
  const auto& counts = std::get<DataEvent::Requested>(requested.value());
  // The three arguments differ from one another, so two swapped fields would show.
  EXPECT_EQ(counts.objects, 5U);
  EXPECT_EQ(counts.present, 4U);
  EXPECT_EQ(counts.ingesting, 3U);
  const DataEvent failed = DataEvent::object_failed_message("s", "m", true, std::nullopt);
  EXPECT_FALSE(failed.reason().has_value()) << "the default text is the message's only";
}

// Covers both directions, from event to exact text and from the serialized value back to an equal
// event.
TEST(DataEventTest, WritesEveryKindWithItsMembersInByteOrderAndReadsItBack) {
  struct Case {
    DataEvent event;
    std::string text;
  };
  // Members are written in order of their names, so `kind` does not lead: `ingesting` and
  // `completed` come before it. An absent reason is written as null and not left out.
  const Case cases[] = {
      {DataEvent::Requested{"m", 3, 1, 2}, R"({"ingesting":2,"kind":"requested","message":"m","objects":3,"present":1})"},
      {DataEvent::Acquiring{"m", 1, 2}, R"({"completed":1,"kind":"acquiring","message":"m","total":2})"},
      {DataEvent::ObjectReady{"m", "S", "2024-01"}, R"({"kind":"object_ready","message":"m","month":"2024-01","series":"S"})"},
      {DataEvent::ObjectUnavailable{"m", "S", "2024-01", std::nullopt},
       R"({"kind":"object_unavailable","message":"m","month":"2024-01","reason":null,"series":"S"})"},
      {DataEvent::ObjectUnavailable{"m", "S", "2024-01", "r"},
       R"({"kind":"object_unavailable","message":"m","month":"2024-01","reason":"r","series":"S"})"},
      {DataEvent::ObjectFailed{"m", "S", "2024-01", true, std::nullopt},
       R"({"kind":"object_failed","message":"m","month":"2024-01","reason":null,"retryable":true,"series":"S"})"},
      {DataEvent::Downloaded{"m", 4, 5}, R"({"completed":4,"kind":"downloaded","message":"m","total":5})"},
      {DataEvent::Indexing{"m"}, R"({"kind":"indexing","message":"m"})"},
      {DataEvent::Complete{"m", 4, 3, 1, 0}, R"({"failed":0,"kind":"complete","message":"m","objects":4,"ready":3,"unavailable":1})"},
      {DataEvent::Failed{"m", "r"}, R"({"kind":"failed","message":"m","reason":"r"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_of(c.event), c.text);
    // The value is handed back without passing through text, so this checks the reader apart from
    // the JSON parser.
    auto back = DataEvent::deserialize(c.event.serialize());
    // ASSERT leaves the test here, before `back` is dereferenced without a value.
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.event);
  }
}

TEST(DataEventTest, ReadsPayloadsOfAnyMemberOrderAndRefusesTheRest) {
  struct Case {
    std::string payload;
    std::optional<DataEvent> want;  // none: refused
    std::string error;              // the start of the refusal
  };
  // A reason left out reads as none for object_unavailable but is required for failed. Kinds are
  // matched with their case, so Complete is refused and the error lists the accepted names. A
  // count of -1 is an invalid value, while 2.5 is an invalid type. The row that lacks both
  // `objects` and `ingesting` is refused for `objects`.
  const Case cases[] = {
      {R"({"kind":"object_unavailable","message":"m","month":"x","series":"S"})",
       DataEvent::ObjectUnavailable{"m", "S", "x", std::nullopt}, ""},
      {R"({"series":"S","objects":0,"present":0,"ingesting":0,"message":"m","kind":"requested"})",
       DataEvent::Requested{"m", 0, 0, 0}, ""},
      {R"({"kind":"failed","message":"m"})", std::nullopt, "missing field `reason`"},
      {R"({"kind":"Complete","message":"m","objects":1,"ready":1,"unavailable":0,"failed":0})", std::nullopt,
       "unknown variant `Complete`, expected one of `requested`, `acquiring`, `object_ready`, `object_unavailable`, "
       "`object_failed`, `downloaded`, `indexing`, `complete`, `failed`"},
      {R"({"kind":"requested","message":"m","objects":-1,"present":0,"ingesting":0})", std::nullopt, "invalid value"},
      {R"({"kind":"requested","message":"m","objects":2.5,"present":0,"ingesting":0})", std::nullopt, "invalid type"},
      {R"({"kind":"requested","message":"m","present":0})", std::nullopt, "missing field `objects`"},
      {R"({"message":"m"})", std::nullopt, "missing field `kind`"},
      {R"({"kind":3,"message":"m"})", std::nullopt, "invalid type"},
      {R"({"kind":"indexing","message":true})", std::nullopt, "invalid type"},
      {R"("requested")", std::nullopt, "invalid type: string \"requested\", expected internally tagged enum DataEvent"},
      {R"(null)", std::nullopt, "invalid type: null, expected internally tagged enum DataEvent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto got = read(c.payload);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // Cutting the message to the length of the expected start lets a row leave the rest
      // unstated; the whole message is printed on a failure.
      EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace qv::engine::data::repository

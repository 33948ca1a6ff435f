// The common reply body: key order, details, escapes and the timestamp's fraction digits.
#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/engine/api/service/api_response.h"

namespace qv::engine::api::service {
namespace {

// Builds an instant from seconds and nanoseconds since the epoch, so at(0, 500'000'000) is half a
// second into 1970.
Instant at(std::int64_t seconds, std::int64_t nanos) {
  return Instant{std::chrono::seconds{seconds} + std::chrono::nanoseconds{nanos}};
}

TEST(ApiResponseTest, WritesFourKeysInOrderWithTheFewestFractionDigits) {
  struct Case {
    std::string name;
    ApiResponse body;
    std::string want;
  };
  // runner_id is set before reason on purpose: the sorted case expects them the other way round.
  json::Object details;
  details.set("runner_id", json::Value("r1"));
  details.set("reason", json::Value("busy"));
  // Fraction digits come in groups of three, as few as keep the value: none for a whole second,
  // .500 for half of one, and nine digits for 123'456'700 ns, whose last group is 700. Comparing
  // whole strings also pins the key order and the absence of blanks.
  const std::vector<Case> cases = {
      {"success without details", ApiResponse::success("Runner started", at(1'700'000'000, 0)),
       R"({"result":"Success","message":"Runner started","details":null,"timestamp":"2023-11-14T22:13:20Z"})"},
      {"half a second", ApiResponse::error("x", std::nullopt, at(0, 500'000'000)),
       R"({"result":"Error","message":"x","details":null,"timestamp":"1970-01-01T00:00:00.500Z"})"},
      {"micro digits", ApiResponse::error("x", std::nullopt, at(0, 123'456'000)),
       R"({"result":"Error","message":"x","details":null,"timestamp":"1970-01-01T00:00:00.123456Z"})"},
      {"nano digits", ApiResponse::error("x", std::nullopt, at(0, 123'456'700)),
       R"({"result":"Error","message":"x","details":null,"timestamp":"1970-01-01T00:00:00.123456700Z"})"},
      {"details keys sorted", ApiResponse::success_with_details("ok", json::Value(details), at(0, 0)),
       R"({"result":"Success","message":"ok","details":{"reason":"busy","runner_id":"r1"},"timestamp":"1970-01-01T00:00:00Z"})"},
      {"escapes", ApiResponse::error("a \"quoted\"\nline", reason_details("r"), at(0, 0)),
       R"({"result":"Error","message":"a \"quoted\"\nline","details":{"reason":"r"},"timestamp":"1970-01-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.body.to_json(), c.want);
  }
}

TEST(ApiResponseTest, MessagesRoundTripThroughAJsonReader) {
  // Mixes characters with short escapes, a control character and a two-byte letter. The comma
  // after \x07 also ends the hex escape, which would otherwise take in further hex digits.
  const std::string message = "tab\t, quote \", backslash \\, bell \x07, and é";
  auto parsed = json::parse_value(ApiResponse::error(message, std::nullopt, at(0, 0)).to_json());
  // Must be an ASSERT, because the next lines dereference the parsed value.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->find("message")->as_string(), message);
  // Missing details are written as an explicit null, so the key is there to be found.
  EXPECT_TRUE(parsed->find("details")->is_null());
}

TEST(ApiResponseTest, ReplyCarriesJsonAndTheGivenStatus) {
  // The status comes from the caller alone; the body is the same text that to_json() gives.
  auto reply = ApiResponse::error("nope", reason_details("x"), at(0, 0)).reply(409);
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.headers.get("Content-Type"), std::optional<std::string_view>("application/json"));
  EXPECT_EQ(reply.body, R"({"result":"Error","message":"nope","details":{"reason":"x"},"timestamp":"1970-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace qv::engine::api::service

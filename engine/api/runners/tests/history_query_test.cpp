/*
 * Checks how raw query strings become the typed query records of the history routes, without a
 * server. Each case hands text to decode_query and looks either at the decoded fields or at the
 * exact reason for the refusal. The tables go through reason_of, which turns both outcomes into
 * one string, so an input and its expected text can sit side by side. Most inputs start from
 * kBase, which carries the two ids, and append the fields under test.
 */
#include "quarvelline/engine/api/runners/history_query.h"

#include <string>

#include <gtest/gtest.h>

namespace qv::engine::api::runners {
namespace {

constexpr std::string_view kAlgorithm = "44444444-4444-4444-8444-444444444444";
constexpr std::string_view kTicker = "55555555-5555-4555-8555-555555555555";

// Success gives the marker "(decoded)", so an input that is accepted by mistake shows up as a
// plain text mismatch, and error() is read after a failed decode only.
template <class Query>
std::string reason_of(std::string_view raw) {
  auto q = decode_query<Query>(raw);
  if (q) return "(decoded)";
  return q.error().reason;
}

// The parse result is dereferenced unchecked, so pass valid RFC 3339 text only.
Instant at(std::string_view text) { return *time_text::parse_rfc3339(text); }

// Has no interval on purpose: RunDataQuery cases append one, while RunActionsQuery decodes without
// it.
const std::string kBase = fmt::format("algorithm={}&ticker={}", kAlgorithm, kTicker);

TEST(HistoryQueryTest, RefusesWithTheExactReason) {
  struct Case {
    std::string raw;
    std::string reason;
  };
  // Key names are case-sensitive, so `Algorithm` is just an unknown key and the real field counts
  // as missing. 18446744073709551616 is 2^64, one above the largest 64-bit unsigned value. "%2B"
  // alone decodes to a plus with no digits after it. In the offset case the bare "+" decodes to a
  // space, so the time holds an invalid character.
  const Case data[] = {
      {"", "missing field `algorithm`"},
      {fmt::format("algorithm={}", kAlgorithm), "missing field `ticker`"},
      {fmt::format("Algorithm={}&ticker={}&interval=1h", kAlgorithm, kTicker), "missing field `algorithm`"},
      {kBase + "&interval=1h&from=2024-01-01T00:00:00Z&from=2024-01-01T00:00:00Z", "duplicate field `from`"},
      {kBase + "&interval=1h&limit=-1", "limit: invalid digit found in string"},
      {kBase + "&interval=1h&limit=", "limit: cannot parse integer from empty string"},
      {kBase + "&interval=1h&limit=%2B", "limit: invalid digit found in string"},
      {kBase + "&interval=1h&limit=18446744073709551616", "limit: number too large to fit in target type"},
      {kBase + "&interval=1M",
       "interval: unknown variant `1M`, expected one of `1s`, `1m`, `3m`, `5m`, `15m`, `30m`, `1h`, `2h`, `4h`, "
       "`6h`, `8h`, `12h`, `1d`, `3d`, `1w`, `1mo`"},
      {kBase + "&interval=1min", "interval: unknown variant `1min`, expected one of `1s`, `1m`, `3m`, `5m`, `15m`, "
                                 "`30m`, `1h`, `2h`, `4h`, `6h`, `8h`, `12h`, `1d`, `3d`, `1w`, `1mo`"},
      {kBase + "&interval=1h&direction=Forward", "direction: unknown variant `Forward`, expected `forward` or `backward`"},
      {kBase + "&interval=1h&from=2024-01-01", "from: premature end of input"},
      {kBase + "&interval=1h&from=2024-01-01T02:00:00+02:00", "from: input contains invalid characters"},
      {"algorithm=abc", "algorithm: UUID parsing failed: invalid length: found 3"},
  };
  for (const Case& c : data) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(reason_of<RunDataQuery>(c.raw), c.reason);
  }
  // A bad value is reported even when a required field is missing after it.
  EXPECT_EQ(reason_of<RunActionsQuery>("from=x").substr(0, 6), "from: ");
  // text() puts a fixed prefix before the reason; the HTTP replies carry this longer form in their
  // details.
  EXPECT_EQ(decode_query<RunDataQuery>("").error().text(), "Failed to deserialize query string: missing field `algorithm`");
}

TEST(HistoryQueryTest, DecodesValuesAndSkipsOtherRecordsKeys) {
  // "%2B02:00" is an escaped offset, so 02:00 at +02:00 must come out as 00:00 UTC. "%2B7" reads
  // as +7, which is a valid 7. The empty pair in "&&", the bare key and `x` must all be skipped.
  auto q = decode_query<RunDataQuery>(kBase + "&interval=15m&from=2024-01-01T02:00:00%2B02:00&to=2024-01-02T00:00:00Z"
                                              "&direction=backward&limit=%2B7&&unknown&x=1");
  ASSERT_TRUE(q) << q.error().reason;
  EXPECT_EQ(q->algorithm.to_string(), kAlgorithm);
  EXPECT_EQ(q->ticker.to_string(), kTicker);
  EXPECT_EQ(q->interval, sdk::quant::Interval::FifteenMinutes);
  EXPECT_EQ(q->from, at("2024-01-01T00:00:00Z"));
  EXPECT_EQ(q->to, at("2024-01-02T00:00:00Z"));
  EXPECT_EQ(q->direction, QueryDirection::backward);
  EXPECT_EQ(q->limit, 7u);

  // A limit of 0 decodes without error, because the route and not the decoder refuses it. Optional
  // fields that are absent stay empty and get no default here.
  auto zero = decode_query<RunDataQuery>(kBase + "&interval=1h&limit=0");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->limit, 0u);
  EXPECT_FALSE(zero->from);
  EXPECT_FALSE(zero->direction);

  // direction on the live data route and limit on the actions route belong to other records.
  auto live = decode_query<LiveDataQuery>(kBase + "&interval=1h&direction=sideways");
  ASSERT_TRUE(live) << live.error().reason;
  // The same `limit=-1` is refused for RunDataQuery, so success here shows that a value is
  // converted only when the record has that field.
  auto actions = decode_query<RunActionsQuery>(kBase + "&limit=-1&interval=bad");
  ASSERT_TRUE(actions) << actions.error().reason;
  // Ids in braces and upper case.
  auto braced = decode_query<RunActionsQuery>(
      fmt::format("algorithm=%7B{}%7D&ticker={}", kAlgorithm, "55555555555545558555555555555555"));
  ASSERT_TRUE(braced) << braced.error().reason;
  // The ticker was sent as 32 digits without hyphens; to_string gives the hyphenated form back.
  EXPECT_EQ(braced->ticker.to_string(), kTicker);
}

TEST(HistoryQueryTest, ReadsTypeAndKindLists) {
  const std::string base = fmt::format("algorithm={}&resolution=1h", kAlgorithm);
  // The "%20" after the comma is a space that must be trimmed from the name. `to=x` would be a bad
  // time in other records, but this one has no such field.
  auto types = decode_query<RunPerformanceQuery>(base + "&type=percent,%20asset&to=x&ticker=y");
  ASSERT_TRUE(types) << types.error().reason;
  EXPECT_EQ(types->type, (std::vector<PerformanceType>{PerformanceType::percent, PerformanceType::asset}));
  EXPECT_EQ(decode_query<RunPerformanceQuery>(base + "&type=percent,+asset")->type, types->type);
  // `both` stands for two series, so naming either of them beside it is refused in both orders. An
  // empty name makes the reason quote the whole list, since there is no name to quote. The last
  // tail repeats the `resolution` already in base.
  const std::pair<std::string, std::string> refused[] = {
      {"&type=percent,,asset", "type: `percent,,asset` names an empty performance type"},
      {"&type=percent,", "type: `percent,` names an empty performance type"},
      {"&type=both,percent", "type: `both` already names `percent` and `asset`; ask for one or the other"},
      {"&type=asset,both", "type: `both` already names `percent` and `asset`; ask for one or the other"},
      {"&type=Percent", "type: `Percent` is not a performance type; expected one or more of percent, asset, both, "
                        "liabilities, margin_level, comma-separated"},
      {"&resolution=1h", "duplicate field `resolution`"},
  };
  for (const auto& [tail, reason] : refused) {
    SCOPED_TRACE(tail);
    EXPECT_EQ(reason_of<RunPerformanceQuery>(base + tail), reason);
  }
  // This record needs the algorithm alone. A kind given twice is refused, not merged into one.
  const std::string account = fmt::format("algorithm={}", kAlgorithm);
  EXPECT_EQ(reason_of<AccountJournalQuery>(account + "&kind=margin_call,margin_call"),
            "kind: `margin_call` is named twice");
  auto kinds = decode_query<AccountJournalQuery>(account + "&kind=margin_call,margin_call_cleared&ticker=z");
  ASSERT_TRUE(kinds) << kinds.error().reason;
  EXPECT_EQ(kinds->kind, (std::vector<AccountEventKind>{AccountEventKind::margin_call,
                                                        AccountEventKind::margin_call_cleared}));
}

TEST(HistoryQueryTest, UsageTextsAreTheRoutesOwn) {
  EXPECT_EQ(RunDataQuery::kUsage,
            "algorithm=<uuid>&ticker=<uuid>&interval=<1m|1h|1d|\u2026>[&from=<ISO 8601, ending in Z>][&to=<ISO 8601, "
            "ending in Z>][&direction=<forward|backward>][&limit=<n>]");
  EXPECT_EQ(LiveDataQuery::kUsage,
            "algorithm=<uuid>&ticker=<uuid>&interval=<1m|1h|1d|\u2026>[&from=<ISO 8601, ending in Z>][&to=<ISO 8601, "
            "ending in Z>][&limit=<int>]");
  EXPECT_EQ(RunActionsQuery::kUsage,
            "algorithm=<uuid>&ticker=<uuid>[&from=<ISO 8601, ending in Z>][&to=<ISO 8601, ending in Z>]");
  EXPECT_EQ(AccountJournalQuery::kUsage,
            "algorithm=<uuid>[&from=<ISO 8601, ending in Z>][&to=<ISO 8601, ending in "
            "Z>][&kind=<borrowed|repaid|interest_charged|margin_call|margin_call_cleared|liquidation|bankruptcy, "
            "comma-separated>]");
  EXPECT_EQ(RunPerformanceQuery::kUsage,
            "algorithm=<uuid>&resolution=<1m|1h|1d|\u2026>[&from=<ISO 8601, ending in "
            "Z>][&direction=forward|backward][&limit=<int>][&type=<percent|asset|both|liabilities|margin_level, "
            "comma-separated>]");
  // The expected texts above use the same escape as the comparison, so this pins the ellipsis to
  // its three UTF-8 bytes and would catch a build with another literal encoding.
  EXPECT_EQ(std::string_view("\u2026"), "\xE2\x80\xA6");
}

// The pairs come from the one query reader: a "%" without two hex digits is kept as written and
// reaches the field's own conversion; "%2B" is a plus.
TEST(HistoryQueryTest, TakesThePairsOfTheQueryReader) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // A broken escape under an unknown key does not stop decoding, so "x=%4" still leads to the
  // complaint about the interval. A trailing "+" becomes a space, which the reason shows inside
  // the backquotes as `1h `.
  const Case cases[] = {
      {kBase + "&interval=1h%", "interval: unknown variant `1h%`, expected one of `1s`, `1m`, `3m`, `5m`, `15m`, "
                                "`30m`, `1h`, `2h`, `4h`, `6h`, `8h`, `12h`, `1d`, `3d`, `1w`, `1mo`"},
      {"x=%4&" + kBase, "missing field `interval`"},
      {kBase + "&interval=1h&limit=%2", "limit: invalid digit found in string"},
      {kBase + "&interval=1h&limit=%2B", "limit: invalid digit found in string"},
      {kBase + "&interval=1h+", "interval: unknown variant `1h `, expected one of `1s`, `1m`, `3m`, `5m`, `15m`, "
                                "`30m`, `1h`, `2h`, `4h`, `6h`, `8h`, `12h`, `1d`, `3d`, `1w`, `1mo`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(reason_of<RunDataQuery>(c.raw), c.want);
  }
}

TEST(HistoryQueryTest, SurvivesHugeAndHostileQueries) {
  // 1,048,576 empty pairs come before a value of 65,536 percent signs. The reason names just the
  // first bad character and its position, so its length does not grow with the input.
  std::string big(1 << 20, '&');
  big += "algorithm=" + std::string(1 << 16, '%');
  // never the whole input
  EXPECT_EQ(reason_of<RunActionsQuery>(big), "algorithm: UUID parsing failed: invalid character: found `%` at 1");
  std::string many;
  // Each "%00" decodes to a NUL byte under an unknown key. All 10,000 pairs must be passed over
  // before the missing field is reported.
  for (int i = 0; i < 10000; ++i) many += "x=%00&";
  EXPECT_EQ(reason_of<RunActionsQuery>(many), "missing field `algorithm`");
}

}  // namespace
}  // namespace qv::engine::api::runners

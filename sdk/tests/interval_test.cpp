/*
 * Checks the interval type through its three readers, its table of properties and its fold
 * relation. Interval::parse accepts aliases, while from_canonical and the JSON reader take just
 * the sixteen texts that as_str writes. The later tests walk Interval::all() against hand-written
 * tables, so adding or reordering an interval means changing those tables as well.
 */
#include "quarvelline/sdk/quant/interval.h"
#include "quarvelline/sdk/quant/interval_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv::sdk::quant {
namespace {

// Matching is exact: case counts and spaces are not trimmed. "1m" is a minute and "1M" a month, so
// folding case would merge two different intervals. Long unit names are shown only with a count of
// one, and "3min" is refused although "1min" is accepted.
TEST(IntervalTest, ParsesAliasesAndRefusesTheRest) {
  struct Case {
    std::string_view text;
    std::optional<Interval> want;
  };
  const Case cases[] = {
      {"1s", Interval::OneSecond},  {"1sec", Interval::OneSecond}, {"1m", Interval::OneMinute},
      {"1min", Interval::OneMinute}, {"1hr", Interval::OneHour},   {"1day", Interval::OneDay},
      {"1week", Interval::OneWeek}, {"1mo", Interval::OneMonth},   {"1M", Interval::OneMonth},
      {"1month", Interval::OneMonth}, {"12h", Interval::TwelveHours}, {"3d", Interval::ThreeDays},
      {"1H", std::nullopt},  {"1D", std::nullopt},  {"1W", std::nullopt},   {"1mon", std::nullopt},
      {"", std::nullopt},    {" 1h", std::nullopt}, {"1h ", std::nullopt},  {"2d", std::nullopt},
      {"3min", std::nullopt}, {"1hrs", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Interval::parse(c.text), c.want);
  }
}

TEST(IntervalTest, CanonicalReadingAcceptsOnlyTheSixteenTexts) {
  for (Interval interval : Interval::all()) {
    SCOPED_TRACE(interval.fmt());
    // Comparing the optional itself makes a refused text fail the check instead of dereferencing
    // an empty result.
    EXPECT_EQ(Interval::from_canonical(interval.as_str()), interval);
  }
  // Apart from "1MO", these are texts that parse accepts, which shows the two readers must not be
  // swapped.
  for (std::string_view alias : {"1M", "1min", "1sec", "1hr", "1day", "1week", "1month", "1MO"}) {
    SCOPED_TRACE(alias);
    EXPECT_EQ(Interval::from_canonical(alias), std::nullopt);
  }
}

TEST(IntervalTest, JsonHoldsTheCanonicalTextOnly) {
  for (Interval interval : Interval::all()) {
    SCOPED_TRACE(interval.fmt());
    const std::string text = json::to_text(interval);
    // The parentheses matter: they ask for one quote character, while braces would build a
    // two-character string from the values 1 and '"'.
    std::string quoted(1, '"');
    quoted.append(interval.as_str()).push_back('"');
    EXPECT_EQ(text, quoted);
    EXPECT_EQ(json::from_text<Interval>(text), interval);
  }
  const std::string expected =
      "expected one of `1s`, `1m`, `3m`, `5m`, `15m`, `30m`, `1h`, `2h`, `4h`, `6h`, `8h`, `12h`, `1d`, `3d`, "
      "`1w`, `1mo`";
  struct Case {
    std::string_view text;
    std::string want;
  };
  // The column is that of the last character read, counted from 1 with the quotes included: "1M"
  // in quotes ends at column 4 and 15 at column 2. A map is refused before its brace is consumed,
  // hence column 0.
  const Case cases[] = {
      {R"("1M")", "unknown variant `1M`, " + expected + " at line 1 column 4"},
      {R"("1min")", "unknown variant `1min`, " + expected + " at line 1 column 6"},
      {"15", "invalid type: integer `15`, expected a string at line 1 column 2"},
      {R"({"1h":null})", "invalid type: map, expected a string at line 1 column 0"},  // the text alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = json::from_text<Interval>(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.want);
  }
}

TEST(IntervalTest, TableOfTextsLengthsAndRules) {
  struct Row {
    std::string_view text;
    std::uint32_t seconds;
    std::uint32_t millis;
    Bucketing rule;
  };
  // Rows must stand in the order of Interval::all(), since they are matched by index. A month has
  // a nominal length of 30 days, 30 * 86400 = 2592000 seconds. Its milliseconds exceed a signed
  // 32-bit integer but still fit the unsigned one. Weeks and months have bucketing rules of their
  // own in spite of these lengths.
  const Row rows[] = {
      {"1s", 1, 1000, Bucketing::fixed(1000)},
      {"1m", 60, 60000, Bucketing::fixed(60000)},
      {"3m", 180, 180000, Bucketing::fixed(180000)},
      {"5m", 300, 300000, Bucketing::fixed(300000)},
      {"15m", 900, 900000, Bucketing::fixed(900000)},
      {"30m", 1800, 1800000, Bucketing::fixed(1800000)},
      {"1h", 3600, 3600000, Bucketing::fixed(3600000)},
      {"2h", 7200, 7200000, Bucketing::fixed(7200000)},
      {"4h", 14400, 14400000, Bucketing::fixed(14400000)},
      {"6h", 21600, 21600000, Bucketing::fixed(21600000)},
      {"8h", 28800, 28800000, Bucketing::fixed(28800000)},
      {"12h", 43200, 43200000, Bucketing::fixed(43200000)},
      {"1d", 86400, 86400000, Bucketing::fixed(86400000)},
      {"3d", 259200, 259200000, Bucketing::fixed(259200000)},
      {"1w", 604800, 604800000, Bucketing::weekly()},
      {"1mo", 2592000, 2592000000U, Bucketing::monthly()},
  };
  const auto all = Interval::all();
  // Stops the test on a size mismatch, because the loop indexes rows by positions in all().
  ASSERT_EQ(std::size(rows), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(rows[i].text);
    // Ordinals are the positions 0 to 15, so 16 is the first value from_ordinal refuses.
    EXPECT_EQ(all[i].ordinal(), i);
    EXPECT_EQ(Interval::from_ordinal(i), all[i]);
    EXPECT_EQ(all[i].as_str(), rows[i].text);
    EXPECT_EQ(all[i].fmt(), rows[i].text);
    EXPECT_EQ(fmt::format("{}", all[i]), rows[i].text);
    EXPECT_EQ(all[i].seconds(), rows[i].seconds);
    EXPECT_EQ(all[i].millis(), rows[i].millis);
    EXPECT_EQ(all[i].bucketing(), rows[i].rule);
    if (i > 0) {
      EXPECT_LT(all[i - 1], all[i]);
    }
  }
  EXPECT_EQ(Interval::from_ordinal(16), std::nullopt);
}

TEST(IntervalTest, FoldRelationMatchesTheTable) {
  // Source, then every target it folds into; all other pairs must not fold.
  const std::vector<std::pair<std::string_view, std::set<std::string_view>>> table = {
      {"1s", {"1s", "1m", "3m", "5m", "15m", "30m", "1h", "2h", "4h", "6h", "8h", "12h", "1d", "3d", "1w", "1mo"}},
      {"1m", {"1m", "3m", "5m", "15m", "30m", "1h", "2h", "4h", "6h", "8h", "12h", "1d", "3d", "1w", "1mo"}},
      {"3m", {"3m", "15m", "30m", "1h", "2h", "4h", "6h", "8h", "12h", "1d", "3d", "1w", "1mo"}},
      {"5m", {"5m", "15m", "30m", "1h", "2h", "4h", "6h", "8h", "12h", "1d", "3d", "1w", "1mo"}},
      {"15m", {"15m", "30m", "1h", "2h", "4h", "6h", "8h", "12h", "1d", "3d", "1w", "1mo"}},
      {"30m", {"30m", "1h", "2h", "4h", "6h", "8h", "12h", "1d", "3d", "1w", "1mo"}},
      {"1h", {"1h", "2h", "4h", "6h", "8h", "12h", "1d", "3d", "1w", "1mo"}},
      {"2h", {"2h", "4h", "6h", "8h", "12h", "1d", "3d", "1w", "1mo"}},
      {"4h", {"4h", "8h", "12h", "1d", "3d", "1w", "1mo"}},
      {"6h", {"6h", "12h", "1d", "3d", "1w", "1mo"}},
      {"8h", {"8h", "1d", "3d", "1w", "1mo"}},
      {"12h", {"12h", "1d", "3d", "1w", "1mo"}},
      {"1d", {"1d", "3d", "1w", "1mo"}},
      {"3d", {"3d"}},
      {"1w", {"1w"}},
      {"1mo", {"1mo"}},
  };
  ASSERT_EQ(table.size(), Interval::kCount);
  for (const auto& [source_text, targets] : table) {
    // Unchecked dereference: source texts in the table must be canonical.
    const Interval source = *Interval::from_canonical(source_text);
    for (Interval target : Interval::all()) {
      SCOPED_TRACE(std::string(source_text) + " into " + target.fmt());
      // Covers 16 * 16 pairs, so a wrongly allowed fold fails just like a missing one. A misspelt
      // target in the table would match no interval, and its pair would then be expected not to
      // fold.
      EXPECT_EQ(source.can_fold_into(target), targets.contains(target.as_str()));
    }
  }
}

}  // namespace
}  // namespace qv::sdk::quant

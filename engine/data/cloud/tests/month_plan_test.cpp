/*
 * Checks the pure month helpers behind a download: reading and writing month texts, splitting
 * months at a limit and summing up failed months in one message. No loop, timer or server is
 * involved, so each test just compares results with expected values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarvelline/engine/data/cloud/month_plan.h"

namespace qv::engine::data::cloud {
namespace {

using std::chrono::year;
// Takes the year literally, so 12 means the year 12 and not 2012, and fixes the day to the first.
Month ym(int y, unsigned m) { return Month{year(y), std::chrono::month(m), std::chrono::day(1)}; }

TEST(MonthPlanTest, MonthTextsReadBackOnlyInTheirOwnForm) {
  struct Case {
    std::string_view text;
    std::optional<Month> want;
  };
  // Reading is more lenient than writing: a missing leading zero and one plus sign before either
  // number are accepted. A minus sign, a doubled sign, a space, a third part, a month outside 1 to
  // 12 or an oversized year gives no month.
  const Case cases[] = {
      {"2024-03", ym(2024, 3)}, {"2024-3", ym(2024, 3)}, {"+2024-03", ym(2024, 3)}, {"2024-+3", ym(2024, 3)},
      {"0012-07", ym(12, 7)},   {"2024-13", {}},          {"2024-00", {}},            {"2024-03-01", {}},
      {"2024", {}},             {" 2024-03", {}},         {"-", {}},                  {"2024-", {}},
      {"-2024-03", {}},         {"+-2024-03", {}},        {"2024--3", {}},            {"99999999999-01", {}},
      {"x-01", {}},             {"2024-1a", {}},          {"+-1", {}},                {"2024-++3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_month_text(c.text), c.want);
  }
  // Years are padded to four digits, and the order of the input is kept.
  EXPECT_EQ(month_texts({ym(2024, 1), ym(987, 12), ym(12, 7)}), (std::vector<std::string>{"2024-01", "0987-12", "0012-07"}));
  EXPECT_EQ(not_a_month_error(std::nullopt, "d/x.parquet", "2024-13").error().message(),
            "Cloud data error: d/x.parquet: 2024-13 is not a month");
}

TEST(MonthPlanTest, MonthsBeforeTheLimitAreSplitFromTheRestInOrder) {
  // The limit itself, 2024-05, belongs to the second part.
  const auto [before, after] = partition_months_before({ym(2024, 3), ym(2024, 4), ym(2024, 5), ym(2024, 6)}, ym(2024, 5));
  EXPECT_EQ(before, (std::vector<Month>{ym(2024, 3), ym(2024, 4)}));
  EXPECT_EQ(after, (std::vector<Month>{ym(2024, 5), ym(2024, 6)}));
}

TEST(MonthPlanTest, FailedMonthsAreSummedUpByReasonEarliestFirst) {
  struct Case {
    std::vector<FailedMonth> failed;
    std::string want;
  };
  const std::string head2 = "BTCUSDT at 1h: 2 of 12 month(s) could not be ingested";
  // Months are sorted and grouped by reason. A single shared reason puts the months in
  // parentheses; with several, the first three are listed and the rest only counted. In the last
  // case a, b and c cover 1 + 2 + 3 of the 10 months, leaving one reason for 4. A month given
  // twice is counted twice.
  const Case cases[] = {
      {{}, "BTCUSDT at 1h: 0 of 12 month(s) could not be ingested"},
      {{{"2023-02", {}}, {"2023-01", {}}}, head2 + " (2023-01, 2023-02): no reason was given"},
      {{{"2023-05", "b"}, {"2023-02", "a"}}, head2 + ": 2023-02: a; 2023-05: b"},
      {{{"2023-04", "x"}, {"2023-04", "x"}}, head2 + " (2023-04, 2023-04): x"},
      {{{"2023-01", "a"}, {"2023-02", "b"}, {"2023-03", "c"}, {"2023-04", "d"}, {"2023-05", "e"}},
       "BTCUSDT at 1h: 5 of 12 month(s) could not be ingested: 2023-01: a; 2023-02: b; 2023-03: c; and 2 more "
       "reason(s) for 2 month(s)"},
      {{{"2023-01", "a"}, {"2023-02", "b"}, {"2023-03", "b"}, {"2023-04", "c"}, {"2023-05", "c"}, {"2023-06", "c"},
        {"2023-07", "d"}, {"2023-08", "d"}, {"2023-09", "d"}, {"2023-10", "d"}},
       "BTCUSDT at 1h: 10 of 12 month(s) could not be ingested: 2023-01: a; 2023-02, 2023-03: b; 2023-04, 2023-05, "
       "2023-06: c; and 1 more reason(s) for 4 month(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(summarize_failed_months("BTCUSDT", "1h", 12, c.failed), c.want);
  }
}

}  // namespace
}  // namespace qv::engine::data::cloud

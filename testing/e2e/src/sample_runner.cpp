/*
 * Builds the JSON text that describes a runner over a span of whole months. The id derived from
 * the ticker and interval keys the data entry and is repeated in each algorithm's data_sources,
 * which ties the two together.
 */
#include "quarvelline/testing/e2e/sample_runner.h"

#include <algorithm>

#include <fmt/format.h>

#include "quarvelline/base/json/value.h"

namespace qv::testing::e2e {

std::string month_start_text(std::chrono::year_month_day month, int k) {
  // Adding months carries into the year: from November 2023, k = 3 gives 2024-02-01.
  const std::chrono::year_month_day day =
      std::chrono::year_month_day(month.year() / month.month() / std::chrono::day{1}) + std::chrono::months{k};
  return fmt::format("{:04}-{:02}-01T00:00:00Z", static_cast<int>(day.year()), static_cast<unsigned>(day.month()));
}

Uuid sample_source_id(const MonthSeries& series) {
  return Uuid::v5(series.ticker.id, "sample-source/" + std::string(series.interval.as_str()));
}

std::string runner_description(const SampleRunner& r) {
  const MonthSeries& s = r.series;
  const std::string quote = s.ticker.quote.to_string();
  const std::string source = sample_source_id(s).to_string();
  std::string algorithms;
  // Zero or fewer instances still give one algorithm. Each further one raises both periods by one,
  // so 10/30 with three instances gives 10/30, 11/31 and 12/32.
  for (int k = 0; k < std::max(r.instances, 1); ++k) {
    const int fast = r.fast_period + k;
    const int slow = r.slow_period + k;
    if (k > 0) algorithms += ",\n";
    algorithms += fmt::format(
        R"(    {{"id": "{}", "label": "SMA {}/{}", "parameters": {{"fast_period": {}, "slow_period": {}}}, "data_sources": ["{}"]}})",
        r.algorithm.to_string(), fast, slow, fast, slow, source);
  }
  // json::dump supplies the quotes around the name, so its placeholder has none. The end is the
  // first day after the span: 6 months from January end at July 1.
  return fmt::format(R"({{
  "type": "{}",
  "name": {},
  "initial_balances": [{{"asset": "{}", "amount": {}}}],
  "primary_quote_asset": "{}",
  "maker_fee": {},
  "taker_fee": {},
  "data": {{
    "{}": {{"type": "historical", "start": "{}", "end": "{}", "interval": "{}", "ticker": "{}"}}
  }},
  "algorithms": [
{}
  ]
}}
)",
                     r.instances > 1 ? "multi_simulation" : "simulation", json::dump(json::Value(r.name)), quote, r.balance, quote, r.fee, r.fee, source, month_start_text(s.first),
                     month_start_text(s.first, s.months), s.interval.as_str(), s.ticker.id.to_string(), algorithms);
}

}  // namespace qv::testing::e2e

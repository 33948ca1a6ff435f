#include "quarvelline/testing/e2e/sample_runner.h"

#include <fmt/format.h>

#include "quarvelline/base/json/value.h"

namespace qv::testing::e2e {

std::string month_start_text(std::chrono::year_month_day month, int k) {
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
  return fmt::format(R"({{
  "type": "simulation",
  "name": {},
  "initial_balances": [{{"asset": "{}", "amount": {}}}],
  "primary_quote_asset": "{}",
  "maker_fee": {},
  "taker_fee": {},
  "data": {{
    "{}": {{"type": "historical", "start": "{}", "end": "{}", "interval": "{}", "ticker": "{}"}}
  }},
  "algorithms": [
    {{"id": "{}", "label": "SMA {}/{}", "parameters": {{"fast_period": {}, "slow_period": {}}}, "data_sources": ["{}"]}}
  ]
}}
)",
                     json::dump(json::Value(r.name)), quote, r.balance, quote, r.fee, r.fee, source, month_start_text(s.first),
                     month_start_text(s.first, s.months), s.interval.as_str(), s.ticker.id.to_string(),
                     r.algorithm.to_string(), r.fast_period, r.slow_period, r.fast_period, r.slow_period, source);
}

}  // namespace qv::testing::e2e

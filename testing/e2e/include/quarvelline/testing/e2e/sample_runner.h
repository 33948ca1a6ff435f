#pragma once

#include <string>

#include "quarvelline/base/uuid.h"
#include "quarvelline/testing/e2e/candle_months.h"

namespace qv::testing::e2e {

// A backtest over generated months as a user sets it up: one balance in the ticker's quote
// asset, one historical source over the months of `series`, and one moving-average crossover
// instance reading it (or several, each with periods one longer than the one before and an
// account of its own: a multi-simulation).
struct SampleRunner {
  std::string name;
  MonthSeries series;
  Uuid algorithm;  // the crossover's algorithm id, as GET /v1/algorithms lists it
  double balance = 10'000.0;
  double fee = 0.001;  // maker and taker alike
  int fast_period = 9;
  int slow_period = 21;
  int instances = 1;  // crossover instances; instance k has the periods fast + k and slow + k
};

// The body of POST /v1/runner for `runner`. The data source id is derived from the ticker and
// the interval, so the same set-up always names its source alike.
std::string runner_description(const SampleRunner& runner);

// The data source id runner_description gives the source of `series`.
Uuid sample_source_id(const MonthSeries& series);

// "YYYY-MM-DDT00:00:00Z" of the first day of the month `k` months after `month`.
std::string month_start_text(std::chrono::year_month_day month, int k = 0);

}  // namespace qv::testing::e2e

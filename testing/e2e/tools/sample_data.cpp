// qv_sample_data: generated candle months for a local engine. Writes the months of one
// catalogue ticker into the repository layout under --root (months already there are kept),
// then prints either KEY=VALUE lines (ticker, assets, window) or, with --runner-description, the
// body of POST /v1/runner for a sample backtest: one balance, the historical source over the
// generated months and sma_crossover. The walk is plain unless --walk trending asks for the
// tests' walk with trends.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quarvelline/engine/quant/algorithm/builtin/sma_crossover.h"
#include "quarvelline/testing/e2e/candle_months.h"
#include "quarvelline/testing/e2e/sample_runner.h"

namespace {

namespace e2e = qv::testing::e2e;
using std::chrono::year_month_day;

// Printed through data() with fputs, which needs the terminating zero that a string literal has.
constexpr std::string_view kUsage =
    "usage: qv_sample_data --root DIR [--symbol BTCUSDT] [--interval 1m] [--from YYYY-MM] [--months N] [--seed N]\n"
    "                      [--walk plain|trending] [--runner-description]\n";

// The precision in %.*s bounds the print, since a string_view need not end in a zero. Returning 1
// lets main report and exit in one statement.
int fail(std::string_view text) {
  std::fprintf(stderr, "qv_sample_data: %.*s\n", static_cast<int>(text.size()), text.data());
  return 1;
}

// The first day of a month written YYYY-MM, or nothing: "2024-03" gives 2024-03-01, "2024-3" fails
// on its length, and "2024-13" is scanned but fails ok(). Years outside 2000 to 2100 are refused
// too.
std::optional<year_month_day> month_of(std::string_view text) {
  int y = 0;
  unsigned m = 0;
  // The length is checked first, so that text[4] exists; the copy into a string gives sscanf its
  // terminating zero.
  if (text.size() != 7 || text[4] != '-' || std::sscanf(std::string(text).c_str(), "%4d-%2u", &y, &m) != 2) return std::nullopt;
  const year_month_day month{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{1}};
  if (!month.ok() || y < 2000 || y > 2100) return std::nullopt;
  return month;
}

// Midnight UTC of the day, as in "2024-01-01T00:00:00Z".
std::string time_text(year_month_day day) { return fmt::format("{:04}-{:02}-{:02}T00:00:00Z", static_cast<int>(day.year()),
                                                                 static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day())); }

}  // namespace

// Reads the options, resolves the interval and the ticker, writes the months and only then prints.
// Errors go to stderr with exit code 1, so a script that reads stdout does not take them for data.
int main(int argc, char** argv) {
  std::string root;
  std::string symbol = "BTCUSDT";
  std::string interval_text = "1m";
  year_month_day first{std::chrono::year{2024}, std::chrono::January, std::chrono::day{1}};
  int months = 3;
  std::uint64_t seed = 7;
  bool description = false;
  auto shape = e2e::WalkShape::plain;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option that needs a value but stands last matches none of the branches below that ask for
    // one, and ends in the usage text.
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    } else if (arg == "--root" && has_value) {
      root = argv[++i];
    } else if (arg == "--symbol" && has_value) {
      symbol = argv[++i];
    } else if (arg == "--interval" && has_value) {
      interval_text = argv[++i];
    } else if (arg == "--from" && has_value) {
      auto m = month_of(argv[++i]);
      if (!m) return fail("--from takes a month written YYYY-MM");
      first = *m;
    } else if (arg == "--months" && has_value) {
      // atoi gives 0 for text that does not start with a number, which the range check then
      // refuses.
      months = std::atoi(argv[++i]);
      if (months < 1 || months > 240) return fail("--months takes a number from 1 to 240");
    } else if (arg == "--seed" && has_value) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--walk" && has_value) {
      const std::string_view walk = argv[++i];
      if (walk == "plain") {
        shape = e2e::WalkShape::plain;
      } else if (walk == "trending") {
        shape = e2e::WalkShape::trending;
      } else {
        return fail("--walk takes plain or trending");
      }
    } else if (arg == "--runner-description") {
      description = true;
    } else {
      std::fputs(kUsage.data(), stderr);
      return 1;
    }
  }
  // Checked after the loop, so --help works without --root, which has no default.
  if (root.empty()) {
    std::fputs(kUsage.data(), stderr);
    return 1;
  }
  // The interval and the ticker are resolved before write_months is called, so a wrong name ends
  // the run with no month written.
  const auto interval = qv::sdk::quant::Interval::from_canonical(interval_text);
  if (!interval) return fail("unknown interval " + interval_text);
  auto ticker = e2e::catalogue_ticker(symbol);
  if (!ticker) return fail(ticker.error().message());

  // The same series goes to the writer and to the runner description, which keeps the described
  // backtest on the months generated here.
  e2e::MonthSeries series{*ticker, *interval, first, months, seed, shape};
  auto written = e2e::write_months(root, series);
  if (!written) return fail(written.error().message());

  // The window's end is the first day after the last month: 2024-01 with 3 months ends at
  // 2024-04-01. Adding months to a first day gives a valid date, which a 31st might not.
  const year_month_day end = year_month_day(first.year() / first.month() / std::chrono::day{1}) + std::chrono::months{months};
  if (!description) {
    // WRITTEN leaves out the months that were skipped: 3 files with 1 skipped give FILES=3 and
    // WRITTEN=2.
    fmt::print("TICKER_ID={}\nSYMBOL={}\nBASE_ASSET={}\nQUOTE_ASSET={}\nINTERVAL={}\nSTART={}\nEND={}\nFILES={}\nWRITTEN={}\n"
               "CANDLES={}\n",
               ticker->id.to_string(), ticker->symbol, ticker->base.to_string(), ticker->quote.to_string(),
               interval->as_str(), time_text(first), time_text(end), written->files.size(),
               written->files.size() - written->skipped, written->candles);
    return 0;
  }
  // Takes the algorithm's id from its own definition, so the description follows if that id
  // changes.
  const e2e::SampleRunner runner{fmt::format("Sample backtest: {} {}, SMA crossover", ticker->symbol, interval->as_str()),
                                 series, qv::engine::quant::algorithm::builtin::SmaCrossoverAlgorithm::build_definition().id.uuid()};
  // Passed as an argument and not as the format, because fmt would read the braces of the JSON as
  // placeholders.
  fmt::print("{}", e2e::runner_description(runner));
  return 0;
}

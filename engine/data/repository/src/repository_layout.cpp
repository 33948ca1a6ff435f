/*
 * Maps the months of a ticker and interval to file paths under the repository root and finds out
 * which of those files exist. A time range becomes a list of month starts, each month becomes one
 * path, and plan_months() and missing_months() ask the file system about each path, stopping at
 * the first error. A month is held as the date of its first day, and the month arithmetic depends
 * on that.
 */
#include "quarvelline/engine/data/repository/repository_layout.h"

#include <fmt/format.h>

namespace qv::engine::data::repository {
namespace {

using std::chrono::day;
using std::chrono::days;
using std::chrono::months;
using std::chrono::sys_days;
using std::chrono::year_month_day;

}  // namespace

// floor rounds towards the past, so an instant before 1970 still lands on its own date.
std::chrono::year_month_day date_of(Instant at) { return year_month_day(std::chrono::floor<days>(at)); }

std::string month_text(Month month) {
  return fmt::format("{:04}-{:02}", static_cast<int>(month.year()), static_cast<unsigned>(month.month()));
}

std::string month_file_name(std::string_view symbol, std::string_view interval_text, Month month) {
  return fmt::format("{}-{}-{}.parquet", symbol, interval_text, month_text(month));
}

std::filesystem::path month_file_path(const std::filesystem::path& root, const sdk::market::Ticker& ticker,
                                      sdk::quant::Interval interval, Month month) {
  // An example is root/binance/binance/ID/1h/BTCUSDT-1h-2024-03.parquet, with the ticker's id in
  // place of ID.
  return root / std::string(sdk::market::provider_text(ticker.provider)) / ticker.market / ticker.id.to_string() /
         std::string(interval.as_str()) / month_file_name(ticker.symbol, interval.as_str(), month);
}

std::vector<std::filesystem::path> month_file_paths(const std::filesystem::path& root, const sdk::market::Ticker& ticker,
                                                    sdk::quant::Interval interval, const std::vector<Month>& months_list) {
  std::vector<std::filesystem::path> paths;
  paths.reserve(months_list.size());
  for (const auto& m : months_list) paths.push_back(month_file_path(root, ticker, interval, m));
  return paths;
}

std::filesystem::path catalog_json_path(const std::filesystem::path& root) { return root / "catalog.json"; }

Month first_day_of_month(year_month_day date) { return date.year() / date.month() / day{1}; }

year_month_day last_day_of_previous_month(year_month_day date) {
  // The step back of one day needs sys_days, since year_month_day only adds months and years.
  // 2024-03-15 gives 2024-02-29.
  return year_month_day(sys_days(first_day_of_month(date)) - days{1});
}

std::vector<Month> month_starts_between(Instant start, Instant end) {
  std::vector<Month> out;
  // A reversed range has no months, while two equal instants give the one month that holds them.
  if (start > end) return out;
  Month m = first_day_of_month(date_of(start));
  const Month last = first_day_of_month(date_of(end));
  while (m <= last) {
    out.push_back(m);
    // Day 1 exists in every month, so the sum stays a valid date, and December passes into January
    // of the next year.
    m = m + months{1};
  }
  return out;
}

// The month must be 1 to 12. The end is inclusive, the last whole second: February 2024 ends at
// 2024-02-29T23:59:59.
std::pair<Instant, Instant> month_time_range(std::int32_t year, unsigned month) {
  const Month first = std::chrono::year{year} / std::chrono::month{month} / day{1};
  const Month next = first + months{1};
  const Instant begin{sys_days(first)};
  const Instant end = Instant{sys_days(next)} - std::chrono::seconds{1};
  return {begin, end};
}

Result<LocalPresence, files::FileError> plan_months(files::FileSystem& fs, const std::filesystem::path& root,
                                                    const sdk::market::Ticker& ticker, sdk::quant::Interval interval,
                                                    Instant start, Instant end) {
  const auto paths = month_file_paths(root, ticker, interval, month_starts_between(start, end));
  std::size_t present = 0;
  for (const auto& p : paths) {
    auto there = files::exists(fs, p);
    if (!there) return std::unexpected(there.error());
    if (*there) ++present;
  }
  // An empty path list is Absent; without this test 0 of 0 would count as Complete.
  if (paths.empty() || present == 0) return LocalPresence::Absent;
  return present == paths.size() ? LocalPresence::Complete : LocalPresence::Partial;
}

Result<std::vector<Month>, files::FileError> missing_months(files::FileSystem& fs, const std::vector<Month>& months_list,
                                                            const std::filesystem::path& root,
                                                            const sdk::market::Ticker& ticker,
                                                            sdk::quant::Interval interval) {
  std::vector<Month> out;
  for (const auto& m : months_list) {
    auto there = files::exists(fs, month_file_path(root, ticker, interval, m));
    // A check that fails is returned as an error and not taken for a missing file.
    if (!there) return std::unexpected(there.error());
    if (!*there) out.push_back(m);
  }
  return out;
}

}  // namespace qv::engine::data::repository

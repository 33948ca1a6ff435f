#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/sdk/market/ticker.h"
#include "quarvelline/sdk/quant/interval.h"

namespace qv::engine::data::repository {

// The first day of a calendar month. Lists of months are in ascending order.
using Month = std::chrono::year_month_day;

// Whether the month files of a range are on disk.
enum class LocalPresence : std::uint8_t { Complete, Absent, Partial };

// The repository tree: <root>/<provider>/<market venue>/<ticker id>/<interval>/
// <symbol>-<interval>-<YYYY>-<MM>.parquet, and catalog.json in the root.
std::filesystem::path month_file_path(const std::filesystem::path& root, const sdk::market::Ticker& ticker,
                                      sdk::quant::Interval interval, Month month);
std::vector<std::filesystem::path> month_file_paths(const std::filesystem::path& root, const sdk::market::Ticker& ticker,
                                                    sdk::quant::Interval interval, const std::vector<Month>& months);
std::filesystem::path catalog_json_path(const std::filesystem::path& root);

// "<symbol>-<interval>-<YYYY>-<MM>.parquet".
std::string month_file_name(std::string_view symbol, std::string_view interval_text, Month month);
// YYYY-MM, the year padded to at least four digits.
std::string month_text(Month month);

// Every month from the month of `start` to the month of `end`, both included; empty when
// `start` lies after `end`.
std::vector<Month> month_starts_between(Instant start, Instant end);
// The first instant and the last whole second of a calendar month (month 1..12).
std::pair<Instant, Instant> month_time_range(std::int32_t year, unsigned month);
Month first_day_of_month(std::chrono::year_month_day date);
std::chrono::year_month_day last_day_of_previous_month(std::chrono::year_month_day date);
// The calendar date of an instant (UTC).
std::chrono::year_month_day date_of(Instant at);

// Probes through `fs` which month files of the range are there (any entry at a month file's
// path counts). No month at all answers Absent. A probe that fails other than by a missing
// entry is the error: the month would otherwise pass for absent.
Result<LocalPresence, files::FileError> plan_months(files::FileSystem& fs, const std::filesystem::path& root,
                                                    const sdk::market::Ticker& ticker, sdk::quant::Interval interval,
                                                    Instant start, Instant end);
// The months of `months` whose files are not there, in the same order; probed like plan_months.
Result<std::vector<Month>, files::FileError> missing_months(files::FileSystem& fs, const std::vector<Month>& months,
                                                            const std::filesystem::path& root,
                                                            const sdk::market::Ticker& ticker,
                                                            sdk::quant::Interval interval);

}  // namespace qv::engine::data::repository

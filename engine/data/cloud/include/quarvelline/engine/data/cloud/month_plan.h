#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/engine/data/repository/repository_error.h"
#include "quarvelline/engine/data/repository/repository_layout.h"

namespace qv::engine::data::cloud {

using repository::Month;

// A month a download gave up, with the data plane's reason when it gave one.
struct FailedMonth {
  std::string month;
  std::optional<std::string> reason;
  friend bool operator==(const FailedMonth&, const FailedMonth&) = default;
};

// (the months before `limit`, the others), each in the input's order.
std::pair<std::vector<Month>, std::vector<Month>> partition_months_before(const std::vector<Month>& months, Month limit);
// YYYY-MM of each month, in order.
std::vector<std::string> month_texts(const std::vector<Month>& months);
// "2024-03", "2024-3", "+2024-+3": the first day of that month; anything else: none.
std::optional<Month> parse_month_text(std::string_view text);
// The month, or the Cloud error "{label}: {text} is not a month".
Result<Month, repository::RepositoryError> not_a_month_error(std::optional<Month> parsed, std::string_view label,
                                                             std::string_view text);
// "{symbol} at {interval}: {n} of {total} month(s) could not be ingested", followed by the
// months grouped by reason (earliest group first, at most three groups written out).
std::string summarize_failed_months(std::string_view symbol, std::string_view interval, std::uint64_t total,
                                    const std::vector<FailedMonth>& failed);

}  // namespace qv::engine::data::cloud

/*
 * Turns calendar months into text such as 2024-01 and back, splits a list of months at a limit,
 * and words the message for an ingest in which some months failed. Parsing is strict and gives
 * nullopt for bad text, which not_a_month_error turns into a repository error. The functions share
 * no state.
 */
#include "quarvelline/engine/data/cloud/month_plan.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace qv::engine::data::cloud {
namespace {

// A decimal with an optional leading "+" and at least one digit, all of the text.
template <class T>
std::optional<T> decimal(std::string_view text) {
  // from_chars takes no leading plus, so it is stripped here; the next line then refuses a second
  // sign, as in "+-5".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An overflow sets ec, and leftover text such as the "x" of "12x" leaves end short; both count
  // as no number.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::pair<std::vector<Month>, std::vector<Month>> partition_months_before(const std::vector<Month>& months,
                                                                          Month limit) {
  std::pair<std::vector<Month>, std::vector<Month>> out;
  // Both halves keep the input order, and a month equal to limit goes to the second.
  for (const Month& m : months) (m < limit ? out.first : out.second).push_back(m);
  return out;
}

std::vector<std::string> month_texts(const std::vector<Month>& months) {
  std::vector<std::string> out;
  out.reserve(months.size());
  for (const Month& m : months) out.push_back(repository::month_text(m));
  return out;
}

std::optional<Month> parse_month_text(std::string_view text) {
  // The first dash splits the text: "2024-01" and "2024-1" both give 2024 and 1, while
  // "2024-01-02" fails because "01-02" is not one number.
  const auto dash = text.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  const auto year = decimal<std::int32_t>(text.substr(0, dash));
  const auto month = decimal<std::uint32_t>(text.substr(dash + 1));
  if (!year || !month || *month < 1 || *month > 12) return std::nullopt;
  // std::chrono::year holds a narrower range than int32_t, so this check must come before the
  // conversion below.
  if (*year < static_cast<int>(std::chrono::year::min()) || *year > static_cast<int>(std::chrono::year::max())) {
    return std::nullopt;
  }
  const Month first{std::chrono::year(*year), std::chrono::month(*month), std::chrono::day(1)};
  if (!first.ok()) return std::nullopt;
  return first;
}

Result<Month, repository::RepositoryError> not_a_month_error(std::optional<Month> parsed, std::string_view label,
                                                             std::string_view text) {
  if (parsed) return *parsed;
  return std::unexpected(repository::RepositoryError::cloud(fmt::format("{}: {} is not a month", label, text)));
}

std::string summarize_failed_months(std::string_view symbol, std::string_view interval, std::uint64_t total,
                                    const std::vector<FailedMonth>& failed) {
  const std::string header =
      fmt::format("{} at {}: {} of {} month(s) could not be ingested", symbol, interval, failed.size(), total);
  struct Group {
    std::string reason;
    std::vector<std::string> months;
  };
  std::vector<Group> groups;
  for (const FailedMonth& f : failed) {
    const std::string reason = f.reason.value_or("no reason was given");
    auto found = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.reason == reason; });
    if (found == groups.end()) {
      groups.push_back(Group{reason, {}});
      // push_back may have moved the elements, so the iterator is taken anew.
      found = groups.end() - 1;
    }
    found->months.push_back(f.month);
  }
  for (Group& g : groups) std::sort(g.months.begin(), g.months.end());
  // Each group was created together with its first month, so front() is valid. Groups with the
  // same earliest month keep the order in which their reasons were met.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.months.front() < b.months.front(); });
  if (groups.empty()) return header;
  if (groups.size() == 1) {
    return fmt::format("{} ({}): {}", header, fmt::join(groups.front().months, ", "), groups.front().reason);
  }
  std::vector<std::string> written;
  for (std::size_t i = 0; i < std::min<std::size_t>(groups.size(), 3); ++i) {
    written.push_back(fmt::format("{}: {}", fmt::join(groups[i].months, ", "), groups[i].reason));
  }
  if (groups.size() <= 3) return fmt::format("{}: {}", header, fmt::join(written, "; "));
  std::size_t more_months = 0;
  // With five reasons, three are written out and the months of the other two are added up for "and
  // 2 more reason(s)".
  for (std::size_t i = 3; i < groups.size(); ++i) more_months += groups[i].months.size();
  return fmt::format("{}: {}; and {} more reason(s) for {} month(s)", header, fmt::join(written, "; "),
                     groups.size() - 3, more_months);
}

}  // namespace qv::engine::data::cloud

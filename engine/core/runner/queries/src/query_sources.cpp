/*
 * Finds which data sources an algorithm instance read for a ticker, and picks the one whose
 * candles can serve a requested interval. The lookup filters and sorts the instance's sources, and
 * the resolver depends on that order because it takes the first one that fits. The span helper
 * works on such a list separately and reduces it to one start and end.
 */
#include "quarvelline/engine/core/runner/queries/query_sources.h"

#include <algorithm>

#include <fmt/format.h>

namespace qv::engine::core::runner::queries {

// Fails with not_found both for an unknown instance and for one with no source on the ticker, so a
// successful result holds at least one source.
Result<std::vector<QuerySource>, records::RunnerError> find_algorithm_instance(const records::Runner& setup,
                                                                                    const Uuid& instance,
                                                                                    const Uuid& ticker) {
  const auto found = setup.algorithms.find(instance);
  if (found == setup.algorithms.end()) {
    return std::unexpected(
        records::RunnerError::not_found(fmt::format("The run has no algorithm instance {}", instance.to_string())));
  }
  std::vector<QuerySource> sources;
  for (const auto& id : found->second.data_sources) {
    const auto source = setup.data.find(id);
    // An id with no entry in setup.data is passed over like one of another ticker.
    if (source == setup.data.end() || source->second.ticker() != ticker) continue;
    // An id listed twice in data_sources yields one entry.
    if (std::ranges::any_of(sources, [&](const QuerySource& s) { return s.id == id; })) continue;
    sources.push_back({id, source->second});
  }
  if (sources.empty()) {
    return std::unexpected(records::RunnerError::not_found(fmt::format(
        "Algorithm instance {} did not read ticker {} in this run", instance.to_string(), ticker.to_string())));
  }
  // Longest interval first, with ties broken by id text so that equal intervals come out in the
  // same order on every call.
  std::ranges::sort(sources, [](const QuerySource& a, const QuerySource& b) {
    const auto la = a.description.interval().millis();
    const auto lb = b.description.interval().millis();
    if (la != lb) return la > lb;
    return a.id.to_string() < b.id.to_string();
  });
  return sources;
}

Result<QuerySource, records::RunnerError> resolve_query_data_source(const records::Runner& setup,
                                                                         const Uuid& instance, const Uuid& ticker,
                                                                         sdk::quant::Interval interval) {
  auto sources = find_algorithm_instance(setup, instance, ticker);
  if (!sources) return std::unexpected(std::move(sources.error()));
  for (const auto& source : *sources) {
    // The first match is the coarsest usable source: with 5m and 1m candles read and 15m asked,
    // the 5m source is returned.
    if (source.description.interval().can_fold_into(interval)) return source;
  }
  std::string read;
  for (std::size_t i = 0; i < sources->size(); ++i) {
    if (i != 0) read += ", ";
    read += (*sources)[i].description.interval().as_str();
  }
  return std::unexpected(records::RunnerError::validation(fmt::format(
      "Candles at {} cannot be folded from any interval algorithm instance {} read for ticker {}. It read: {}. A "
      "requested interval must be a whole number of the source's candles and share its boundaries.",
      interval.as_str(), instance.to_string(), ticker.to_string(), read)));
}

// The result runs from the earliest start to the latest end and ignores gaps: days 1 to 5 and 8 to
// 10 give 1 to 10. It is empty when no source is a DataSetDescription.
std::optional<std::pair<Instant, Instant>> merge_time_spans(const std::vector<QuerySource>& sources) {
  std::optional<std::pair<Instant, Instant>> span;
  for (const auto& source : sources) {
    const auto* historical = std::get_if<records::DataSetDescription>(&source.description);
    if (historical == nullptr) continue;
    if (!span) {
      span.emplace(historical->start, historical->end);
    } else {
      span->first = std::min(span->first, historical->start);
      span->second = std::max(span->second, historical->end);
    }
  }
  return span;
}

}  // namespace qv::engine::core::runner::queries

/*
 * Joins catalogue entries of one ticker and interval into longer spans, and converts the list to
 * and from the JSON text of the cache. merge_catalog_entry() passes only the series of the new
 * entry through coalesce_entries(), which sums sizes and record counts on each join.
 */
#include "quarvelline/engine/data/repository/repository_info.h"

#include <algorithm>
#include <chrono>

namespace qv::engine::data::repository {

namespace {

// Whether `next` continues `kept`: it begins within one second after kept's end (the month
// after it, or an overlap) and before the end plus one interval length.
bool continues(const RepositoryInfo& kept, const RepositoryInfo& next) {
  if (kept.ticker != next.ticker || kept.interval != next.interval) return false;
  const auto length = std::chrono::seconds(kept.interval.seconds());
  // At 1h, February starts one second after January's end and joins. At 1s that second is also the
  // whole length, so the strict second test keeps them apart.
  return next.start <= kept.end + std::chrono::seconds(1) && next.start < kept.end + length;
}

}  // namespace

std::vector<RepositoryInfo> coalesce_entries(std::vector<RepositoryInfo> entries) {
  // Each entry is compared with the end its span has reached so far, so entries must come in order
  // of start.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RepositoryInfo& a, const RepositoryInfo& b) { return a.start < b.start; });
  std::vector<RepositoryInfo> out;
  out.reserve(entries.size());
  for (RepositoryInfo& entry : entries) {
    auto kept = std::find_if(out.begin(), out.end(), [&](const RepositoryInfo& o) { return continues(o, entry); });
    if (kept == out.end()) {
      out.push_back(std::move(entry));
      continue;
    }
    // An entry inside the span must not pull its end back.
    kept->end = std::max(kept->end, entry.end);
    kept->size_in_bytes += entry.size_in_bytes;
    kept->num_records += entry.num_records;
  }
  return out;
}

std::vector<RepositoryInfo> merge_catalog_entry(std::vector<RepositoryInfo> catalog, RepositoryInfo entry) {
  const auto same_series = [&](const RepositoryInfo& e) {
    return e.ticker == entry.ticker && e.interval == entry.interval;
  };
  // Returning here keeps a repeated month from being added to the sums twice.
  for (const RepositoryInfo& e : catalog) {
    if (same_series(e) && e.start <= entry.start && e.end >= entry.end) return catalog;
  }
  std::vector<RepositoryInfo> others;
  std::vector<RepositoryInfo> series;
  // The predicate reads `entry`, so the split must finish before `entry` is moved.
  for (RepositoryInfo& e : catalog) (same_series(e) ? series : others).push_back(std::move(e));
  series.push_back(std::move(entry));
  for (RepositoryInfo& e : coalesce_entries(std::move(series))) others.push_back(std::move(e));
  return others;
}

std::string catalog_cache_text(const std::vector<RepositoryInfo>& entries) {
  return json::to_text(entries, json::Layout::pretty);
}

Result<std::vector<RepositoryInfo>> read_catalog_cache(std::string_view text) {
  return json::from_text<std::vector<RepositoryInfo>>(text);
}

}  // namespace qv::engine::data::repository

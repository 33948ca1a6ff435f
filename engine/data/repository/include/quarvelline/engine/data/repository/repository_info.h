#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/time_codec.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/sdk/market/ids.h"
#include "quarvelline/sdk/market/provider.h"
#include "quarvelline/sdk/market/provider_json.h"
#include "quarvelline/sdk/quant/interval.h"
#include "quarvelline/sdk/quant/interval_json.h"

namespace qv::engine::data::repository {

// One catalogue entry: a run of consecutive stored months of one ticker at one interval, from
// the first month's first instant to the last month's last second, with the summed file sizes
// and row counts of its month files.
struct RepositoryInfo {
  sdk::market::TickerId ticker;
  sdk::market::HistoricalDataProvider provider = sdk::market::HistoricalDataProvider::binance;
  std::string symbol;
  sdk::quant::Interval interval;
  Instant start{};
  Instant end{};
  std::uint64_t size_in_bytes = 0;
  std::uint64_t num_records = 0;

  friend bool operator==(const RepositoryInfo&, const RepositoryInfo&) = default;
};

// The entry's JSON object, members in declared order. Reading takes the object or the array
// of its values; the sizes may be left out (0), provider and interval are exact texts (or a
// one-member object naming the text).
inline auto json_description(json::type_t<RepositoryInfo>) {
  using R = RepositoryInfo;
  return json::record<R>(
      "RepositoryInfo", json::field("ticker", &R::ticker), json::field("provider", &R::provider),
      json::field("symbol", &R::symbol),
      json::field("interval", &R::interval).with(sdk::quant::json_description(json::type_t<sdk::quant::Interval>{}).with_object_form()),
      json::field("start", &R::start), json::field("end", &R::end),
      json::defaulted_field("size_in_bytes", &R::size_in_bytes), json::defaulted_field("num_records", &R::num_records));
}

// Sorts the entries by start (stable) and folds each into the first kept entry of its ticker
// and interval that it continues: it starts no later than one second after that entry's end
// (the next month) and before the end plus one interval length. The kept entry takes the later
// of the two ends and the sums of sizes and row counts. A gap of a month or more always leaves
// two entries, and the months of a one-second series stay apart.
std::vector<RepositoryInfo> coalesce_entries(std::vector<RepositoryInfo> entries);

// The catalogue with one new entry recorded: unchanged when an entry of its ticker and
// interval already spans it; otherwise the other series' entries in their order, followed by
// the series' entries joined with the new one.
std::vector<RepositoryInfo> merge_catalog_entry(std::vector<RepositoryInfo> catalog, RepositoryInfo entry);

// The text of catalog.json: the entries as one array, two spaces per level, no final line
// break; "[]" when there are none.
std::string catalog_cache_text(const std::vector<RepositoryInfo>& entries);
// Reads catalog.json's text; the reader's message (with line and column) when it cannot.
Result<std::vector<RepositoryInfo>> read_catalog_cache(std::string_view text);

}  // namespace qv::engine::data::repository

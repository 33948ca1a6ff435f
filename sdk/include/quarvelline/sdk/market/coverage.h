#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv::sdk::market {

// What a ticker's data provider serves: the candle intervals (interval texts, kept as
// given), the first day with data (a YYYY-MM-DD text) if known, and whether it is live.
struct Coverage {
  std::vector<std::string> intervals;
  std::optional<std::string> from;
  bool live = false;

  friend bool operator==(const Coverage&, const Coverage&) = default;
};

}  // namespace qv::sdk::market

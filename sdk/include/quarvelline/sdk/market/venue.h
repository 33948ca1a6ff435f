#pragma once

#include <optional>
#include <string>

namespace qv::sdk::market {

// A trading venue. Tickers name it by `code`; exchanges use their MIC as code.
struct Venue {
  std::string code;
  std::string name;
  std::optional<std::string> mic;      // ISO 10383 market identifier code
  std::optional<std::string> country;  // ISO 3166-1 alpha-2

  friend bool operator==(const Venue&, const Venue&) = default;
};

}  // namespace qv::sdk::market

#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "quarvelline/sdk/quant/algorithm_error.h"

namespace qv::sdk::quant::indicators {

// The one error of the indicator set: a declaration that cannot be read or bound, or a saved
// state that does not fit the declaration. Users see it only through its display text.
struct IndicatorError {
  struct InvalidJson {
    std::string description;  // the reader's description with its position
  };
  struct UnsupportedVersion {
    std::uint32_t found = 0;
    std::uint32_t understood = 1;
  };
  struct InvalidEntry {
    std::string name;
    std::string message;
  };
  struct DuplicateName {
    std::string name;
  };
  struct DuplicateSeries {
    std::string series;
  };
  struct TickerNotRead {
    std::string name;
    std::string ticker_id;
  };
  struct NotInCatalog {
    std::string name;
    std::string symbol;
    std::string market;
  };
  struct NoTicker {
    std::string name;
  };
  // An algorithm that declares indicators but keeps no set for them; raised by its owner.
  struct NowhereToPut {};
  struct StateMismatch {
    std::string detail;
  };

  using Variant = std::variant<InvalidJson, UnsupportedVersion, InvalidEntry, DuplicateName, DuplicateSeries,
                               TickerNotRead, NotInCatalog, NoTicker, NowhereToPut, StateMismatch>;
  Variant variant;

  // The display text, e.g. "indicator 'fast': indicator 'sma': period must be at least 1".
  std::string display() const;
  std::string message() const { return display(); }

  friend bool operator==(const IndicatorError&, const IndicatorError&);
};

// The validation error of an algorithm whose indicators failed to build or restore; it
// displays as "Algorithm Validation Error: " followed by the indicator error's text.
AlgorithmError from_indicator_error(const IndicatorError& error);

}  // namespace qv::sdk::quant::indicators

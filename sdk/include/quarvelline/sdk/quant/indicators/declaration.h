#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/sdk/market/ids.h"
#include "quarvelline/sdk/quant/indicators/indicator_error.h"
#include "quarvelline/sdk/quant/indicators/indicator_kind.h"

namespace qv::sdk::quant::indicators {

// Which of an algorithm's tickers a rule binds: the first one, or every one.
enum class Rule : std::uint8_t { first, all };

// Which tickers a declared indicator follows.
struct Source {
  // The ticker with this identifier.
  struct Ticker {
    market::TickerId ticker_id;
    friend bool operator==(const Ticker&, const Ticker&) = default;
  };
  // The ticker with this symbol on this market venue (both compared byte for byte).
  struct Symbol {
    std::string symbol;
    std::string market;
    friend bool operator==(const Symbol&, const Symbol&) = default;
  };

  std::variant<Rule, Ticker, Symbol> form = Rule::first;
  friend bool operator==(const Source&, const Source&) = default;
};

// One declared indicator.
struct Entry {
  std::string name;  // exactly as written, surrounding white space included
  IndicatorKind kind = IndicatorKind::sma;
  json::Value params = json::Object{};  // as given; an empty object when left out
  Source source;
  std::optional<std::string> label;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The indicators an algorithm instance asks the engine to keep, as it declared them in JSON.
struct Declaration {
  std::uint32_t version = 0;
  std::vector<Entry> indicators;

  // Reads one complete JSON document and checks the version, every entry's name and its
  // parameters; the first fault is the error. Sources are not bound here.
  static Result<Declaration, IndicatorError> parse(std::string_view text);

  friend bool operator==(const Declaration&, const Declaration&) = default;
};

}  // namespace qv::sdk::quant::indicators

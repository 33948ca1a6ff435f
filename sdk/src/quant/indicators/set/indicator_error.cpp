/*
 * Turns each kind of indicator error into one sentence and passes that sentence on as an algorithm
 * error. display() visits the variant with Display, which fills a text from the fields of the
 * alternative held. Both equality and the conversion to AlgorithmError are built on display(), so
 * new wording also changes the validation message, and a field left out of its text no longer
 * counts when errors are compared.
 */
#include "quarvelline/sdk/quant/indicators/indicator_error.h"

#include <fmt/format.h>

namespace qv::sdk::quant::indicators {
namespace {

// std::visit has to accept every alternative, so a new kind of error needs its own overload here
// before the code compiles.
struct Display {
  std::string operator()(const IndicatorError::InvalidJson& e) const {
    return fmt::format("the indicator declaration is not valid JSON: {}", e.description);
  }
  std::string operator()(const IndicatorError::UnsupportedVersion& e) const {
    return fmt::format("indicator declaration version {} is not supported; this build understands version {}",
                       e.found, e.understood);
  }
  std::string operator()(const IndicatorError::InvalidEntry& e) const {
    return fmt::format("indicator '{}': {}", e.name, e.message);
  }
  std::string operator()(const IndicatorError::DuplicateName& e) const {
    return fmt::format("the indicator declaration names '{}' more than once", e.name);
  }
  std::string operator()(const IndicatorError::DuplicateSeries& e) const {
    return fmt::format("the indicator declaration would write the series '{}' twice", e.series);
  }
  std::string operator()(const IndicatorError::TickerNotRead& e) const {
    return fmt::format("indicator '{}' asks for ticker {}, which this algorithm does not read", e.name, e.ticker_id);
  }
  std::string operator()(const IndicatorError::NotInCatalog& e) const {
    return fmt::format("indicator '{}' asks for {} on {}, which is not in the catalog", e.name, e.symbol, e.market);
  }
  std::string operator()(const IndicatorError::NoTicker& e) const {
    return fmt::format("indicator '{}' asks for the first ticker, but this algorithm reads none", e.name);
  }
  std::string operator()(const IndicatorError::NowhereToPut&) const {
    return "this algorithm declares indicators but keeps nowhere to put them";
  }
  std::string operator()(const IndicatorError::StateMismatch& e) const {
    return fmt::format("the saved indicator state does not match this declaration: {}", e.detail);
  }
};

}  // namespace

std::string IndicatorError::display() const { return std::visit(Display{}, variant); }

// The index is compared first because two kinds could produce the same text, as InvalidEntry
// carries a free message. Within one kind the finished texts decide: unsupported versions 2 and 3
// differ because the number is part of the sentence.
bool operator==(const IndicatorError& a, const IndicatorError& b) {
  return a.variant.index() == b.variant.index() && a.display() == b.display();
}

AlgorithmError from_indicator_error(const IndicatorError& error) {
  return AlgorithmError::validation_error(error.display());
}

}  // namespace qv::sdk::quant::indicators

namespace qv::sdk::quant {

// Forwards to the free function in the indicators namespace, so the choice of a validation error
// is made in one place.
AlgorithmError AlgorithmError::from_indicator_error(const indicators::IndicatorError& error) {
  return indicators::from_indicator_error(error);
}

}  // namespace qv::sdk::quant

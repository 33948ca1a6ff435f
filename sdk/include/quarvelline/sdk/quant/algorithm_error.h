#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "quarvelline/base/error.h"
#include "quarvelline/base/error_table.h"

namespace qv::sdk::quant {

namespace indicators {
struct IndicatorError;
}

enum class AlgorithmErrorKind : std::uint8_t { NotFound, InvalidParameters, ValidationError, ExecutionError };

// The failure of a strategy (algorithm) as the engine reports it: an unknown algorithm,
// parameters it refuses, a failed validation of its set-up, or a failure while it runs.
class AlgorithmError : public TabledError<AlgorithmError, AlgorithmErrorKind> {
 public:
  static constexpr std::array forms{
      Form{Kind::NotFound, "Algorithm Not Found: {}"},
      Form{Kind::InvalidParameters, "Invalid Parameters for Algorithm {}: {}"},  // algorithm, reason
      Form{Kind::ValidationError, "Algorithm Validation Error: {}"},
      Form{Kind::ExecutionError, "Algorithm Execution Error: {}"},
  };

  static AlgorithmError not_found(std::string name) { return {of<Kind::NotFound>, std::move(name)}; }
  static AlgorithmError invalid_parameters(std::string algorithm, std::string reason) {
    return {of<Kind::InvalidParameters>, std::move(algorithm), std::move(reason)};
  }
  static AlgorithmError validation_error(std::string text) { return {of<Kind::ValidationError>, std::move(text)}; }
  static AlgorithmError execution_error(std::string text) { return {of<Kind::ExecutionError>, std::move(text)}; }
  // A refused indicator declaration is a validation error carrying the indicator error's text.
  static AlgorithmError from_indicator_error(const indicators::IndicatorError& error);

  // The variant's text; for invalid_parameters the algorithm.
  const std::string& text() const noexcept { return word(0); }
  // The reason of invalid_parameters; empty for the other variants.
  const std::string& reason() const noexcept { return word(1); }

  // The display text, e.g. "Algorithm Not Found: sma_cross".
  std::string fmt() const { return message(); }

  // The same failure as a plain error carrying the display text.
  qv::Error to_error() const { return qv::Error(message()); }

 private:
  using TabledError::TabledError;
};

}  // namespace qv::sdk::quant

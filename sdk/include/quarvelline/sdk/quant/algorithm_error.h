#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "quarvelline/base/error.h"

namespace qv::sdk::quant {

namespace indicators {
struct IndicatorError;
}

// The failure of a strategy (algorithm) as the engine reports it: an unknown algorithm,
// parameters it refuses, a failed validation of its set-up, or a failure while it runs.
class AlgorithmError {
 public:
  enum class Kind : std::uint8_t { NotFound, InvalidParameters, ValidationError, ExecutionError };

  static AlgorithmError not_found(std::string name) {
    return AlgorithmError(Kind::NotFound, std::move(name), {});
  }
  static AlgorithmError invalid_parameters(std::string algorithm, std::string reason) {
    return AlgorithmError(Kind::InvalidParameters, std::move(algorithm), std::move(reason));
  }
  static AlgorithmError validation_error(std::string text) {
    return AlgorithmError(Kind::ValidationError, std::move(text), {});
  }
  static AlgorithmError execution_error(std::string text) {
    return AlgorithmError(Kind::ExecutionError, std::move(text), {});
  }
  // A refused indicator declaration is a validation error carrying the indicator error's text.
  static AlgorithmError from_indicator_error(const indicators::IndicatorError& error);

  Kind kind() const noexcept { return kind_; }
  // The variant's text; for invalid_parameters the algorithm.
  const std::string& text() const noexcept { return text_; }
  // The reason of invalid_parameters; empty for the other variants.
  const std::string& reason() const noexcept { return reason_; }

  // The display text, e.g. "Algorithm Not Found: sma_cross".
  std::string fmt() const {
    switch (kind_) {
      case Kind::NotFound: return fmt::format("Algorithm Not Found: {}", text_);
      case Kind::InvalidParameters: return fmt::format("Invalid Parameters for Algorithm {}: {}", text_, reason_);
      case Kind::ValidationError: return fmt::format("Algorithm Validation Error: {}", text_);
      case Kind::ExecutionError: return fmt::format("Algorithm Execution Error: {}", text_);
    }
    return text_;
  }
  std::string message() const { return fmt(); }

  // The same failure as a plain error carrying the display text.
  qv::Error to_error() const { return qv::Error(fmt()); }

  friend bool operator==(const AlgorithmError&, const AlgorithmError&) = default;

 private:
  AlgorithmError(Kind kind, std::string text, std::string reason)
      : kind_(kind), text_(std::move(text)), reason_(std::move(reason)) {}

  Kind kind_;
  std::string text_;
  std::string reason_;
};

}  // namespace qv::sdk::quant

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarvelline/sdk/quant/algorithm_error.h"

namespace qv::engine::core::runner::records {

// The failure of a runner operation, a set-up check, a run query or a whole run. Each kind
// has a fixed display text around what it carries; `Cancelled` and `Paused` are the two
// ordinary early ends of a run.
class RunnerError {
 public:
  enum class Kind : std::uint8_t {
    AlgorithmError,
    AlgorithmFactoryError,
    ValidationError,
    BrokerAdapterError,
    IOError,
    NotFound,
    DataError,
    CatalogError,
    DataAdapterError,
    Cancelled,
    Paused,
  };

  static RunnerError algorithm(sdk::quant::AlgorithmError error);
  // The kinds that carry another layer's error hold its display text.
  static RunnerError algorithm_factory(std::string display) { return {Kind::AlgorithmFactoryError, std::move(display)}; }
  static RunnerError validation(std::string message) { return {Kind::ValidationError, std::move(message)}; }
  static RunnerError broker_adapter(std::string display) { return {Kind::BrokerAdapterError, std::move(display)}; }
  static RunnerError io(std::string message) { return {Kind::IOError, std::move(message)}; }
  static RunnerError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
  static RunnerError data(std::string display) { return {Kind::DataError, std::move(display)}; }
  static RunnerError catalog(std::string display) { return {Kind::CatalogError, std::move(display)}; }
  static RunnerError data_adapter(std::string display) { return {Kind::DataAdapterError, std::move(display)}; }
  static RunnerError cancelled() { return {Kind::Cancelled, {}}; }
  static RunnerError paused() { return {Kind::Paused, {}}; }

  Kind kind() const noexcept { return kind_; }
  // The message or the carried error's display text; empty for Cancelled and Paused.
  const std::string& text() const noexcept { return text_; }
  // The strategy's error of an AlgorithmError.
  const std::optional<sdk::quant::AlgorithmError>& algorithm_error() const noexcept { return algorithm_; }

  // "Runner Validation Error: No algorithms added to the runner.", "Run was cancelled", ...
  std::string fmt() const;
  std::string message() const { return fmt(); }
  // The variant's name with its payload in parentheses: ValidationError("...") or Cancelled.
  std::string diagnostic() const;

  static std::string_view kind_name(Kind kind);

  friend bool operator==(const RunnerError&, const RunnerError&) = default;

 private:
  RunnerError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<sdk::quant::AlgorithmError> algorithm_;
};

}  // namespace qv::engine::core::runner::records

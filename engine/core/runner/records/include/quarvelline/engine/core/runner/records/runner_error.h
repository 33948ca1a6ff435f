#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarvelline/base/error_table.h"
#include "quarvelline/sdk/quant/algorithm_error.h"

namespace qv::engine::core::runner::records {

enum class RunnerErrorKind : std::uint8_t {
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

// The failure of a runner operation, a set-up check, a run query or a whole run. Each kind
// has a fixed display text around what it carries; `Cancelled` and `Paused` are the two
// ordinary early ends of a run. The debug column is the variant's name.
class RunnerError : public TabledError<RunnerError, RunnerErrorKind> {
 public:
  static constexpr std::array forms{
      Form{Kind::AlgorithmError, "Algorithm Error: {}", "AlgorithmError"},
      Form{Kind::AlgorithmFactoryError, "Algorithm Factory Error: {}", "AlgorithmFactoryError"},
      Form{Kind::ValidationError, "Runner Validation Error: {}", "ValidationError"},
      Form{Kind::BrokerAdapterError, "Broker Adapter Error: {}", "BrokerAdapterError"},
      Form{Kind::IOError, "IO Error: {}", "IOError"},
      Form{Kind::NotFound, "Not Found: {}", "NotFound"},
      Form{Kind::DataError, "Data Error: {}", "DataError"},
      Form{Kind::CatalogError, "Catalog Error: {}", "CatalogError"},
      Form{Kind::DataAdapterError, "Data Adapter Error: {}", "DataAdapterError"},
      Form{Kind::Cancelled, "Run was cancelled", "Cancelled"},
      Form{Kind::Paused, "Run was paused", "Paused"},
  };

  static RunnerError algorithm(sdk::quant::AlgorithmError error) {
    RunnerError e{of<Kind::AlgorithmError>, error.fmt()};
    e.algorithm_ = std::move(error);
    return e;
  }
  // The kinds that carry another layer's error hold its display text.
  static RunnerError algorithm_factory(std::string display) {
    return {of<Kind::AlgorithmFactoryError>, std::move(display)};
  }
  static RunnerError validation(std::string message) { return {of<Kind::ValidationError>, std::move(message)}; }
  static RunnerError broker_adapter(std::string display) { return {of<Kind::BrokerAdapterError>, std::move(display)}; }
  static RunnerError io(std::string message) { return {of<Kind::IOError>, std::move(message)}; }
  static RunnerError not_found(std::string message) { return {of<Kind::NotFound>, std::move(message)}; }
  static RunnerError data(std::string display) { return {of<Kind::DataError>, std::move(display)}; }
  static RunnerError catalog(std::string display) { return {of<Kind::CatalogError>, std::move(display)}; }
  static RunnerError data_adapter(std::string display) { return {of<Kind::DataAdapterError>, std::move(display)}; }
  static RunnerError cancelled() { return {of<Kind::Cancelled>}; }
  static RunnerError paused() { return {of<Kind::Paused>}; }

  // The message or the carried error's display text; empty for Cancelled and Paused.
  const std::string& text() const noexcept { return word(0); }
  // The strategy's error of an AlgorithmError.
  const std::optional<sdk::quant::AlgorithmError>& algorithm_error() const noexcept { return algorithm_; }

  // "Runner Validation Error: No algorithms added to the runner.", "Run was cancelled", ...
  std::string fmt() const { return message(); }
  // The variant's name with its payload in parentheses: ValidationError("...") or Cancelled.
  std::string diagnostic() const;

  static std::string_view kind_name(Kind kind) { return forms[static_cast<std::size_t>(kind)].debug; }

  friend bool operator==(const RunnerError&, const RunnerError&) = default;

 private:
  using TabledError::TabledError;
  // The debug column holds the variant's name, which the accessors above give.
  using TabledError::debug;

  std::optional<sdk::quant::AlgorithmError> algorithm_;
};

}  // namespace qv::engine::core::runner::records

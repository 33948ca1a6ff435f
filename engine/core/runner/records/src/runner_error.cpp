#include "quarvelline/engine/core/runner/records/runner_error.h"

#include <fmt/format.h>

#include "quarvelline/base/json/writer.h"

namespace qv::engine::core::runner::records {

RunnerError RunnerError::algorithm(sdk::quant::AlgorithmError error) {
  RunnerError e(Kind::AlgorithmError, error.fmt());
  e.algorithm_ = std::move(error);
  return e;
}

std::string_view RunnerError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::AlgorithmError: return "AlgorithmError";
    case Kind::AlgorithmFactoryError: return "AlgorithmFactoryError";
    case Kind::ValidationError: return "ValidationError";
    case Kind::BrokerAdapterError: return "BrokerAdapterError";
    case Kind::IOError: return "IOError";
    case Kind::NotFound: return "NotFound";
    case Kind::DataError: return "DataError";
    case Kind::CatalogError: return "CatalogError";
    case Kind::DataAdapterError: return "DataAdapterError";
    case Kind::Cancelled: return "Cancelled";
    case Kind::Paused: return "Paused";
  }
  return "RunnerError";
}

std::string RunnerError::fmt() const {
  switch (kind_) {
    case Kind::AlgorithmError: return fmt::format("Algorithm Error: {}", text_);
    case Kind::AlgorithmFactoryError: return fmt::format("Algorithm Factory Error: {}", text_);
    case Kind::ValidationError: return fmt::format("Runner Validation Error: {}", text_);
    case Kind::BrokerAdapterError: return fmt::format("Broker Adapter Error: {}", text_);
    case Kind::IOError: return fmt::format("IO Error: {}", text_);
    case Kind::NotFound: return fmt::format("Not Found: {}", text_);
    case Kind::DataError: return fmt::format("Data Error: {}", text_);
    case Kind::CatalogError: return fmt::format("Catalog Error: {}", text_);
    case Kind::DataAdapterError: return fmt::format("Data Adapter Error: {}", text_);
    case Kind::Cancelled: return "Run was cancelled";
    case Kind::Paused: return "Run was paused";
  }
  return text_;
}

std::string RunnerError::diagnostic() const {
  if (kind_ == Kind::Cancelled || kind_ == Kind::Paused) return std::string(kind_name(kind_));
  std::string quoted;
  json::append_string(quoted, text_);
  return fmt::format("{}({})", kind_name(kind_), quoted);
}

}  // namespace qv::engine::core::runner::records

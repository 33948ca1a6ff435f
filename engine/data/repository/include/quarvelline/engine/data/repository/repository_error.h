#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/data/repository/data_source_error.h"

namespace qv::engine::data::repository {

// The error of the local data repository and of a cloud download.
class RepositoryError {
 public:
  enum class Kind : std::uint8_t { IO, Concurrency, UnknownTicker, Data, Cloud };

  static RepositoryError io(std::error_code code, std::string text);
  static RepositoryError concurrency(std::string message);
  static RepositoryError unknown_ticker(Uuid ticker);
  static RepositoryError data(repository::DataSourceError error);
  static RepositoryError cloud(std::string text);

  Kind kind() const { return kind_; }
  // "IO Error: {}", "Concurrency Error: {}", "Unknown ticker: {}", "Data error: {}" or
  // "Cloud data error: {}".
  std::string message() const;
  // The variant's name followed by what it carries.
  std::string debug() const;

  std::error_code io_code() const { return code_; }
  const std::optional<Uuid>& ticker() const { return ticker_; }
  const std::optional<repository::DataSourceError>& data_error() const { return data_; }

 private:
  explicit RepositoryError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::error_code code_;
  std::optional<Uuid> ticker_;
  std::optional<repository::DataSourceError> data_;
};

}  // namespace qv::engine::data::repository

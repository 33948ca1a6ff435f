#include "quarvelline/engine/data/repository/data_source_error.h"

#include <fmt/format.h>

namespace qv::engine::data::repository {

DataSourceError DataSourceError::io(std::error_code code, std::string text) {
  return DataSourceError(Kind::io, std::move(text), code);
}
DataSourceError DataSourceError::binary_dataset(std::string text) { return {Kind::binary_dataset, std::move(text)}; }
DataSourceError DataSourceError::task_join(std::string text) { return {Kind::task_join, std::move(text)}; }
DataSourceError DataSourceError::concurrency(std::string message) { return {Kind::concurrency, std::move(message)}; }
DataSourceError DataSourceError::data_not_available(std::string message) {
  return {Kind::data_not_available, std::move(message)};
}

std::string DataSourceError::message() const {
  switch (kind_) {
    case Kind::io: return fmt::format("IO Error: {}", text_);
    case Kind::binary_dataset: return fmt::format("Binary Dataset Error: {}", text_);
    case Kind::task_join: return fmt::format("Background task failed: {}", text_);
    case Kind::concurrency: return fmt::format("Concurrency Error: {}", text_);
    case Kind::data_not_available: return fmt::format("Data Not Available: {}", text_);
  }
  return text_;
}

std::string DataSourceError::debug() const {
  switch (kind_) {
    case Kind::io: return fmt::format("IOError({:?})", text_);
    case Kind::binary_dataset: return fmt::format("BinaryDatasetError({:?})", text_);
    case Kind::task_join: return fmt::format("TaskJoin({:?})", text_);
    case Kind::concurrency: return fmt::format("ConcurrencyError {{ message: {:?} }}", text_);
    case Kind::data_not_available: return fmt::format("DataNotAvailable {{ message: {:?} }}", text_);
  }
  return text_;
}

std::optional<Error> DataSourceError::source() const {
  switch (kind_) {
    case Kind::io:
    case Kind::binary_dataset:
    case Kind::task_join: return Error(text_);
    case Kind::concurrency:
    case Kind::data_not_available: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qv::engine::data::repository

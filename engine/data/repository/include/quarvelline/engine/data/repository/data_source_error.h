#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "quarvelline/base/error.h"
#include "quarvelline/base/error_table.h"

namespace qv::engine::data::repository {

enum class DataSourceErrorKind : std::uint8_t { io, binary_dataset, task_join, concurrency, data_not_available };

// The error of the historical path: preparing a range, streaming its candles and reading
// candle files. Also reported by the run-data queries and the local data repository, which
// wraps it; so it sits with the repository, below the data sources that raise it.
class DataSourceError : public TabledError<DataSourceError, DataSourceErrorKind> {
 public:
  static constexpr std::array forms{
      Form{Kind::io, "IO Error: {}", "IOError({:?})"},
      Form{Kind::binary_dataset, "Binary Dataset Error: {}", "BinaryDatasetError({:?})"},
      Form{Kind::task_join, "Background task failed: {}", "TaskJoin({:?})"},
      Form{Kind::concurrency, "Concurrency Error: {}", "ConcurrencyError {{ message: {:?} }}"},
      Form{Kind::data_not_available, "Data Not Available: {}", "DataNotAvailable {{ message: {:?} }}"},
  };

  // An operating-system input/output failure; `text` is its complete message.
  static DataSourceError io(std::error_code code, std::string text) {
    DataSourceError e{of<Kind::io>, std::move(text)};
    e.code_ = code;
    return e;
  }
  // A failure of the columnar layer, or a refusal of the candle reader itself.
  static DataSourceError binary_dataset(std::string text) { return {of<Kind::binary_dataset>, std::move(text)}; }
  // A job on the blocking pool that aborted or was cancelled.
  static DataSourceError task_join(std::string text) { return {of<Kind::task_join>, std::move(text)}; }
  static DataSourceError concurrency(std::string message) { return {of<Kind::concurrency>, std::move(message)}; }
  static DataSourceError data_not_available(std::string message) {
    return {of<Kind::data_not_available>, std::move(message)};
  }

  // The wrapped lower-layer error, for the three variants that carry one.
  std::optional<Error> source() const;
  // The operating-system error of an `io` failure (empty otherwise).
  std::error_code io_code() const { return code_; }
  // What the variant carries, without the variant's prefix.
  const std::string& detail() const { return word(0); }

  friend bool operator==(const DataSourceError&, const DataSourceError&) = default;

 private:
  using TabledError::TabledError;

  std::error_code code_;
};

}  // namespace qv::engine::data::repository

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "quarvelline/base/error.h"

namespace qv::engine::data::repository {

// The error of the historical path: preparing a range, streaming its candles and reading
// candle files. Also reported by the run-data queries and the local data repository, which
// wraps it; so it sits with the repository, below the data sources that raise it.
class DataSourceError {
 public:
  enum class Kind : std::uint8_t { io, binary_dataset, task_join, concurrency, data_not_available };

  // An operating-system input/output failure; `text` is its complete message.
  static DataSourceError io(std::error_code code, std::string text);
  // A failure of the columnar layer, or a refusal of the candle reader itself.
  static DataSourceError binary_dataset(std::string text);
  // A job on the blocking pool that aborted or was cancelled.
  static DataSourceError task_join(std::string text);
  static DataSourceError concurrency(std::string message);
  static DataSourceError data_not_available(std::string message);

  Kind kind() const { return kind_; }
  // "IO Error: {}", "Binary Dataset Error: {}", "Background task failed: {}",
  // "Concurrency Error: {}" or "Data Not Available: {}".
  std::string message() const;
  // The variant's name with its content, e.g. DataNotAvailable { message: "..." }.
  std::string debug() const;
  // The wrapped lower-layer error, for the three variants that carry one.
  std::optional<Error> source() const;
  // The operating-system error of an `io` failure (empty otherwise).
  std::error_code io_code() const { return code_; }
  // What the variant carries, without the variant's prefix.
  const std::string& detail() const { return text_; }

  friend bool operator==(const DataSourceError&, const DataSourceError&) = default;

 private:
  DataSourceError(Kind kind, std::string text, std::error_code code = {})
      : kind_(kind), text_(std::move(text)), code_(code) {}

  Kind kind_;
  std::string text_;
  std::error_code code_;
};

}  // namespace qv::engine::data::repository

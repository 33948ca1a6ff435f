#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "quarvelline/base/error.h"

namespace qv::columnar {

// Why a columnar operation failed. `io`: a file could not be opened, created, written or
// renamed. `data`: the bytes are no readable Parquet file, a column is missing or has a type
// the read cannot take, a value is missing where none may be. `layout`: a file handed to a
// merge has other columns than the first one.
enum class ErrorKind : std::uint8_t { io, data, layout };

class ColumnarError {
 public:
  ColumnarError(ErrorKind kind, std::string message, std::filesystem::path path = {},
                std::error_code code = {})
      : kind_(kind), message_(std::move(message)), path_(std::move(path)), code_(code) {}

  ErrorKind kind() const noexcept { return kind_; }
  // One sentence; texts built from a value (a missing value, for instance) are the bare text.
  const std::string& message() const noexcept { return message_; }
  // The file the failure concerns (empty when none does).
  const std::filesystem::path& path() const noexcept { return path_; }
  // The operating system's error for `io` failures (empty otherwise).
  std::error_code code() const noexcept { return code_; }

  Error to_error() const { return Error(message_); }

  friend bool operator==(const ColumnarError&, const ColumnarError&) = default;

 private:
  ErrorKind kind_;
  std::string message_;
  std::filesystem::path path_;
  std::error_code code_;
};

template <class T>
using Result = qv::Result<T, ColumnarError>;
using Status = qv::Result<void, ColumnarError>;

}  // namespace qv::columnar

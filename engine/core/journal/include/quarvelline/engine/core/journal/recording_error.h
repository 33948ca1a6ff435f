// engine/core/journal/include/quarvelline/engine/core/journal/recording_error.h
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace qv::columnar {
class ColumnarError;
}

namespace qv::engine::journal {

// Why a recorder (journal, timeline, feed record) or one of their readers failed: the file
// system (`io`), building, reading or writing a table or a layout mismatch (`serialization`),
// or a background job that did not complete (`join`). The run wraps it into its own error
// with the same variant names.
class RecordingError {
 public:
  enum class Kind : std::uint8_t { io, serialization, join };

  static RecordingError io(std::string text, std::error_code code = {}) {
    return RecordingError(Kind::io, std::move(text), code);
  }
  static RecordingError serialization(std::string text) { return RecordingError(Kind::serialization, std::move(text), {}); }
  static RecordingError join(std::string text) { return RecordingError(Kind::join, std::move(text), {}); }
  // io for a file that could not be opened, created, written or renamed; serialization else.
  static RecordingError from(const columnar::ColumnarError& error);

  Kind kind() const noexcept { return kind_; }
  // The payload alone.
  const std::string& text() const noexcept { return text_; }
  // The operating system's error of an `io` failure, when there is one.
  std::error_code code() const noexcept { return code_; }

  // "IO Error: {}", "Serialization error: {}" or "Background task error: {}".
  std::string message() const;
  // The variant name with the payload quoted: IoError("..."), SerializationError("..."),
  // JoinError("..."); quotes, backslashes and control characters escaped.
  std::string diagnostic() const;

  friend bool operator==(const RecordingError&, const RecordingError&) = default;

 private:
  RecordingError(Kind kind, std::string text, std::error_code code)
      : kind_(kind), text_(std::move(text)), code_(code) {}

  Kind kind_;
  std::string text_;
  std::error_code code_;
};

}  // namespace qv::engine::journal

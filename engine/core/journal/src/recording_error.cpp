#include "quarvelline/engine/core/journal/recording_error.h"

#include <fmt/format.h>

#include "quarvelline/columnar/error.h"

namespace qv::engine::journal {

RecordingError RecordingError::from(const columnar::ColumnarError& error) {
  if (error.kind() == columnar::ErrorKind::io) return io(error.message(), error.code());
  return serialization(error.message());
}

std::string RecordingError::message() const {
  switch (kind_) {
    case Kind::io: return fmt::format("IO Error: {}", text_);
    case Kind::serialization: return fmt::format("Serialization error: {}", text_);
    case Kind::join: return fmt::format("Background task error: {}", text_);
  }
  return text_;
}

std::string RecordingError::diagnostic() const {
  std::string out;
  switch (kind_) {
    case Kind::io: out = "IoError(\""; break;
    case Kind::serialization: out = "SerializationError(\""; break;
    case Kind::join: out = "JoinError(\""; break;
  }
  for (const char c : text_) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (u < 0x20 || u == 0x7f) {
      out.append(fmt::format("\\u{{{:x}}}", u));
    } else {
      out.push_back(c);
    }
  }
  out.append("\")");
  return out;
}

}  // namespace qv::engine::journal

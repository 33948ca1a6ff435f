/*
 * Sorts columnar errors into two journal kinds: io stays io, everything else becomes
 * serialization, and the message is kept.
 */
#include "quarvelline/engine/core/journal/recording_error.h"

#include "quarvelline/columnar/error.h"

namespace qv::engine::core::journal {

RecordingError recording_error(const columnar::ColumnarError& error) {
  if (error.kind() == columnar::ErrorKind::io) return RecordingError::io(error.message());
  return RecordingError::serialization(error.message());
}

}  // namespace qv::engine::core::journal

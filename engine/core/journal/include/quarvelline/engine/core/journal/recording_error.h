#pragma once

#include <expected>

#include "quarvelline/engine/core/broker/execution_context_error.h"

namespace qv::columnar {
class ColumnarError;
}

namespace qv::engine::core::journal {

// The recorders and their readers fail with the run's error: `IoError` for the file system,
// `SerializationError` for building, reading or writing a table and for a layout mismatch,
// `JoinError` for a blocking-pool job that did not complete.
using RecordingError = broker::ExecutionContextError;

// IoError for a file that could not be opened, created, written or renamed; SerializationError
// for the rest.
RecordingError recording_error(const columnar::ColumnarError& error);

}  // namespace qv::engine::core::journal

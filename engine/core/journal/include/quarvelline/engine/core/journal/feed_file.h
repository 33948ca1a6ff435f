#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <utility>

#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/journal/recording_error.h"
#include "quarvelline/sdk/quant/ohlc.h"

// Where the feed record of a data source lies and what it covers, apart from the recorder that
// writes it (feed_record.h), for the readers that need no runtime.
namespace qv::engine::core::journal {

// <storage>/runners/<runner_id>/<run_id>/feed/<data_source_id>.parquet
std::filesystem::path feed_file_path(const std::filesystem::path& storage, const Uuid& runner_id, const Uuid& run_id,
                                     const Uuid& data_source_id);

// The time the candles recorded for a source cover: the first file's earliest open time to one
// millisecond after the last file's latest close time; none without a file or values.
Result<std::optional<std::pair<sdk::quant::Instant, sdk::quant::Instant>>, RecordingError> read_feed_span(
    files::FileSystem& fs, const std::filesystem::path& final_path);

}  // namespace qv::engine::core::journal

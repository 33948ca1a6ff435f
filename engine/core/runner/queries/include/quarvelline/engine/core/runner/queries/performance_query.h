#pragma once

#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/runner/queries/performance.h"
#include "quarvelline/engine/core/runner/records/runner_error.h"
#include "quarvelline/sdk/quant/interval.h"

namespace qv::engine::core::runner::queries {

// One page of a recorded run's performance curve, read from an instance's broker timeline.
// The route has checked the runner, the run and the resolution and resolved these values.
struct PerformanceQuery {
  files::FileSystem* fs = nullptr;  // what the timeline is read through (required)
  std::filesystem::path timeline;   // the instance's broker timeline (its algorithm file path)
  Uuid algorithm_id;
  Uuid asset_id;
  std::vector<PerformanceType> types;
  sdk::quant::Interval resolution;
  std::int64_t width_ms = 0;                  // the resolution's nominal length
  std::optional<std::int64_t> cursor_ms;      // the query's `from`
  Direction direction = Direction::forward;
  std::uint64_t limit = 0;                    // 0 counts as 1
};

// Reads the timeline in chunks of at most 65,536 rows: the timestamps until the page is
// known, then only the kept buckets' rows of the needed columns (only each bucket's last row
// when every reduction is "last"). Blocks on the file: call it on the blocking pool. A
// refusal is a ValidationError, a read failure a BrokerAdapterError with the reader's text.
Result<PerformancePage, records::RunnerError> performance_series(const PerformanceQuery& query);

}  // namespace qv::engine::core::runner::queries

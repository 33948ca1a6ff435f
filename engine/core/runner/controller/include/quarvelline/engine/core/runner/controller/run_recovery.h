#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "quarvelline/base/file_system.h"
#include "quarvelline/engine/core/runner/records/runner.h"

namespace qv::engine::core::runner::controller {

// A run that an earlier engine left without an end (killed, or the machine lost), brought back
// as a failed run.
struct RecoveredRun {
  records::RunId run;
  std::uint64_t steps = 0;  // the steps its recovered rows cover
};

// The text of a recovered run's failed outcome.
std::string recovered_run_message(std::uint64_t steps);

// Recovers, at start-up and before any run of `runner` starts, every run folder of the runner
// that holds no end record: a folder without info.json, or one whose info.json says paused
// while the runner is not paused in it, its state.json is gone and part files are there (a
// resumed run that never ended). For each one:
//  - every recording's part files (<stem>.part-<n>.parquet, also under feed/) are merged into
//    its final file through `fs`; a part whose footer cannot be read is dropped with a warning
//    ("Dropped {}, a part file cut short: {}"); parts older than a final file already there
//    are what a merge that was cut short before removing them left, and are removed;
//  - results.json is kept when it reads, and otherwise rebuilt from the merged timelines and
//    journals (net worth, activity and fees, decisions, margin events; round trips are not
//    rebuilt);
//  - info.json is written with a failed outcome (recovered_run_message), the steps the
//    timelines' rows cover, and as start and end the times the run's files were first and
//    last written.
// Each recovery is logged ("Recovered run {} of runner {}: ..."); a run that cannot be
// recovered is logged at error level and left as it is. Blocks on the file system.
std::vector<RecoveredRun> recover_unfinished_runs(files::FileSystem& fs, const std::filesystem::path& storage,
                                                  const records::Runner& runner);

}  // namespace qv::engine::core::runner::controller

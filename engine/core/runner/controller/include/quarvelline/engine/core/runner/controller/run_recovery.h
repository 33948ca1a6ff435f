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
// while the runner is not paused in it, its state.json is gone and part files (or the
// checkpoint its pause left) are there (a resumed run that never ended). Each one reads
// afterwards as the run stopped at one step:
//  - at its last checkpoint (checkpoint.json, RunCheckpoint): every recording is cut at the
//    rows the checkpoint counts (from its final file when the run's end wrote it, else from
//    its parts, the part being written when the engine stopped taken from the seal files the
//    checkpoints made of it), a recording it does not name goes, and results.json is the
//    checkpoint's results;
//  - a run without a checkpoint (of an earlier build), or whose checkpoint counts rows that
//    are not on disk (a crash of the machine took back parts never synced), keeps every
//    readable part whole: merged into its final file through `fs` (a part whose footer cannot
//    be read is dropped with a warning, "Dropped {}, a part file cut short: {}"; parts older
//    than a final file already there are what a merge cut short before removing them left,
//    and are removed), results.json kept when it reads and otherwise rebuilt from the merged
//    timelines and journals (net worth, activity and fees, decisions, margin events; round
//    trips are not rebuilt);
//  - what a pause cut short left (state.json, the instances' saved states) goes: its runner
//    was not recorded as paused, so it starts ready, and the run is a failed one;
//  - info.json is written last, with a failed outcome (recovered_run_message), the steps the
//    cut covers, and as start and end the times the run's files were first and last written.
// Each recovery is logged ("Recovered run {} of runner {}: ..."); a run that cannot be
// recovered is logged at error level and left for the next start, which recovers it the same
// way. Blocks on the file system.
std::vector<RecoveredRun> recover_unfinished_runs(files::FileSystem& fs, const std::filesystem::path& storage,
                                                  const records::Runner& runner);

}  // namespace qv::engine::core::runner::controller

#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/files.h"
#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/engine/core/runner/records/run_results.h"

namespace qv::engine::core::runner::records {

// How far a run that has not ended had come at its last checkpoint (checkpoint.json in its
// folder): the steps it had completed, its results then, and how many rows each of its
// recordings held, so that a run the engine does not live to end reads, once recovered, as the
// run stopped at that step. Every recording reaches the checkpoint together: it is written once
// the rows it counts are on disk (in parts, seal files or the final file). A run's start writes
// the first (no steps), its checkpoints along the run and its pause the later ones, and the
// end of the run removes it once info.json says how the run ended.
struct RunCheckpoint {
  static constexpr std::uint32_t kSchemaVersion = 1;

  std::uint32_t schema_version = kSchemaVersion;
  Uuid id;      // the run
  Uuid runner;  // its runner
  std::uint64_t steps = 0;
  std::optional<std::uint64_t> steps_total;
  std::uint64_t seed = 0;
  std::map<AlgorithmInstanceId, AlgorithmResults> results;
  // By a recording's file in the run's folder ("<instance>.orders.parquet",
  // "feed/<source>.parquet"): the rows it held, from its first. A recording it does not name
  // held none.
  std::map<std::string, std::uint64_t> recordings;
};

inline auto json_description(qv::json::type_t<RunCheckpoint>) {
  namespace json = qv::json;
  using C = RunCheckpoint;
  return json::record<C>("RunCheckpoint", json::field("schema_version", &C::schema_version),
                         json::field("id", &C::id), json::field("runner", &C::runner), json::field("steps", &C::steps),
                         json::optional_field("steps_total", &C::steps_total), json::field("seed", &C::seed),
                         json::field("results", &C::results), json::field("recordings", &C::recordings));
}

// <run>/checkpoint.json.
std::filesystem::path run_checkpoint_path(const std::filesystem::path& run_directory);

// Writes checkpoint.json into the run directory atomically (a reader sees the last one whole
// or this one), pretty, through `fs`: synced when the rows it counts are, else without syncs
// (it is as durable as they are). The folder is made when missing. Fails with
// "Failed to create checkpoint.json: {}".
Status<> save_run_checkpoint(files::FileSystem& fs, const RunCheckpoint& checkpoint,
                             const std::filesystem::path& run_directory, files::Durability durability);
// The run's checkpoint; none when the run has none. Fails with "Failed to read {}: {}" or
// "Failed to parse {}: {}" (and "{} was written by schema version {}, which this build cannot
// read (it writes version {})."): a checkpoint that does not read cannot be relied on.
Result<std::optional<RunCheckpoint>> load_run_checkpoint(files::FileSystem& fs,
                                                         const std::filesystem::path& run_directory);

}  // namespace qv::engine::core::runner::records

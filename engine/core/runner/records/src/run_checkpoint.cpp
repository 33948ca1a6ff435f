/*
 * Keeps one checkpoint.json in each run directory. Saving replaces the file atomically, with the
 * durability the caller asks for; loading reads, parses and then checks the schema version. A
 * missing file is an ordinary empty answer, while an unreadable, malformed or differently
 * versioned one is a failure.
 */
#include "quarvelline/engine/core/runner/records/run_checkpoint.h"

#include <fmt/format.h>

#include "record_file.h"

namespace qv::engine::core::runner::records {

namespace fs = std::filesystem;

fs::path run_checkpoint_path(const fs::path& run_directory) { return run_directory / "checkpoint.json"; }

Status<> save_run_checkpoint(files::FileSystem& fs, const RunCheckpoint& checkpoint, const fs::path& run_directory,
                             files::Durability durability) {
  const std::string bytes = json::to_text(checkpoint, json::Layout::pretty);
  if (auto made = fs.create_directories(run_directory); !made) {
    return fail("Failed to create checkpoint.json: {}", made.error().message());
  }
  if (auto written = files::write_atomic(fs, run_checkpoint_path(run_directory), bytes, durability); !written) {
    return fail("Failed to create checkpoint.json: {}", written.error().message());
  }
  return {};
}

Result<std::optional<RunCheckpoint>> load_run_checkpoint(files::FileSystem& fs, const fs::path& run_directory) {
  const fs::path path = run_checkpoint_path(run_directory);
  auto there = files::exists(fs, path);
  if (!there) return fail("Failed to read {}: {}", path.string(), there.error().reason());
  // No checkpoint is a success holding an empty optional, so a caller has to test the Result and
  // then the optional inside it.
  if (!*there) return std::optional<RunCheckpoint>();
  auto bytes = read_record_file(fs, path);
  if (!bytes) return std::unexpected(bytes.error());
  auto checkpoint = json::from_text<RunCheckpoint>(*bytes);
  if (!checkpoint) return fail("Failed to parse {}: {}", path.string(), checkpoint.error().message());
  // The test is for equality, so an older schema is refused just like a newer one. Changing
  // kSchemaVersion therefore makes the checkpoints already on disk unloadable.
  if (checkpoint->schema_version != RunCheckpoint::kSchemaVersion) {
    return fail("{} was written by schema version {}, which this build cannot read (it writes version {}).",
                path.string(), checkpoint->schema_version, RunCheckpoint::kSchemaVersion);
  }
  return std::optional<RunCheckpoint>(std::move(*checkpoint));
}

}  // namespace qv::engine::core::runner::records

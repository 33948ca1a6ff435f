/*
 * Reads the files of one journal into a single table and builds the path of an account journal.
 * The files are read in the order given, whole or narrowed to the wanted columns; the first one
 * that can be read becomes the table and the later ones are appended to it.
 */
#include "quarvelline/engine/core/journal/journal_reader.h"

#include "quarvelline/base/log.h"
#include "quarvelline/engine/core/journal/journal_files.h"

namespace qv::engine::core::journal {
namespace {

constexpr log::Target kLog("JOURNAL");

// Wanted columns that the file does not have are dropped before the read, so the result can have
// fewer columns than were asked for.
Result<Table, RecordingError> read_projected(files::FileSystem& fs, const std::filesystem::path& path,
                                                   std::span<const std::string> columns,
                                                   compute::ComputeArena* arena) {
  auto file = open_recording(fs, path, "Failed to open journal file");
  if (!file) return std::unexpected(std::move(file.error()));
  std::vector<std::string> present;
  for (const auto& name : columns) {
    if (file->has_column(name)) present.push_back(name);
  }
  return read_table(*file, present, std::nullopt, arena);
}

}  // namespace

// An empty columns span means no narrowing. The result is nullopt, not an error, when there are no
// files or when each of them was skipped.
Result<std::optional<Table>, RecordingError> read_journal(files::FileSystem& fs,
                                                                 std::span<const std::filesystem::path> files,
                                                                 bool merged, std::span<const std::string> columns,
                                                                 compute::ComputeArena* arena) {
  std::optional<Table> table;
  std::filesystem::path first;
  for (const auto& path : files) {
    auto read = columns.empty() ? read_table(fs, path, std::nullopt, "Failed to open journal file", std::nullopt, arena)
                                : read_projected(fs, path, columns, arena);
    if (!read) {
      // A merged journal has no other chunks to fall back on, so its read error is returned; an
      // unreadable chunk only costs its own rows.
      if (merged) return std::unexpected(std::move(read.error()));
      kLog.warn(
          "Journal chunk {} could not be read and was skipped; the run it belongs to was most likely killed "
          "mid-write: {}",
          path.string(), read.error().debug());
      continue;
    }
    if (!table) {
      table = std::move(*read);
      first = path;
      continue;
    }
    // Unlike a failed read, a failed append ends the call even for chunks.
    if (auto appended = append_table(*table, std::move(*read), path, first); !appended) {
      return std::unexpected(std::move(appended.error()));
    }
  }
  return table;
}

std::filesystem::path account_journal_path(const std::filesystem::path& storage, const Uuid& runner_id,
                                           const Uuid& algorithm_id, const Uuid& run_id) {
  return journal_path(algorithm_file_path(storage, runner_id, run_id, algorithm_id), "account");
}

}  // namespace qv::engine::core::journal

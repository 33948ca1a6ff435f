/*
 * Puts the record files of a run on disk, in one atomic step or in two. In the two-step way the
 * written temporary lives in the PreparedRecord's file_ until commit finishes it, and one object
 * allows one attempt at that. Reading back goes through a single bounded function.
 */
#include "record_file.h"

#include "quarvelline/base/files.h"

namespace qv::engine::core::runner::records {

Status<> write_run_record(files::FileSystem& fs, const std::filesystem::path& run_directory,
                          std::string_view file_name, std::string_view bytes) {
  if (auto made = fs.create_directories(run_directory); !made) {
    return fail("Failed to create run directory: {}", made.error().reason());
  }
  if (auto written = files::write_atomic(fs, run_directory / file_name, bytes); !written) {
    return fail("Failed to create {}: {}", file_name, written.error().message());
  }
  return {};
}

Result<PreparedRecord> prepare_run_record(files::FileSystem& fs, const std::filesystem::path& run_directory,
                                          std::string_view file_name, std::string_view bytes) {
  if (auto made = fs.create_directories(run_directory); !made) {
    return fail("Failed to create run directory: {}", made.error().reason());
  }
  auto written = files::write_temporary(fs, run_directory / file_name, bytes);
  if (!written) return fail("Failed to create {}: {}", file_name, written.error().message());
  // The name is copied, so commit can still name the file after the caller's view is gone.
  return PreparedRecord(std::move(*written), std::string(file_name));
}

Status<> PreparedRecord::commit(files::Durability durability) {
  if (!file_) return fail("Failed to create {}: it was already committed", file_name_);
  auto committed = durability == files::Durability::synced ? file_->commit() : file_->commit_unsynced();
  // Emptied whatever the outcome: after a failed commit a second call fails too, and the record
  // has to be prepared again.
  file_.reset();
  if (!committed) return fail("Failed to create {}: {}", file_name_, committed.error().message());
  return {};
}

Result<std::string> read_record_file(files::FileSystem& fs, const std::filesystem::path& path) {
  return files::read_all(fs, path, kMaxRecordBytes);
}

}  // namespace qv::engine::core::runner::records

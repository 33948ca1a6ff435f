#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/engine/core/journal/part_files.h"

namespace qv::engine::core::journal {

// Removes a recording's merged parts on `pool`, a few slices at once: most of a removal's time
// is the freeing of the file's pages and blocks, which runs outside the folder's lock. Answers
// the parts that could not be removed, or the failure of a slice's job.
boost::asio::awaitable<Result<std::vector<RemovalFailure>, RecordingError>> remove_merged_parts(
    async::BlockingPool& pool, files::FileSystem& fs, std::vector<std::filesystem::path> parts);

// The last sync round of a run's recordings, shared by its recorders and whoever ends the run:
// each recording's final file is moved into place with its contents synced and its folder not
// (the parts it holds stay meanwhile), the run's own records are renamed beside them, then one
// sync of each folder makes every one of those names durable at once, and only then do the
// parts go. A crash of the machine thus never keeps the removal of a part and loses the rename
// of the file that holds its rows. Thread-safe.
class RecordingsEnd {
 public:
  // `final_path` was moved into place without a sync of its folder; `parts` (its parts and
  // seal files) are to go once that folder is synced.
  void published(const std::filesystem::path& final_path, std::vector<std::filesystem::path> parts);

  struct Completed {
    // The first failed folder sync: then no part was removed.
    qv::Status<files::FileError> synced;
    // The parts that could not be removed, or the failure of a removal's job.
    Result<std::vector<RemovalFailure>, RecordingError> removed;
  };
  // Syncs `folder` and every folder a final file was moved into, then removes the parts, on
  // `pool`. Once the caller's own records in those folders are renamed; what was published
  // until then counts.
  boost::asio::awaitable<Completed> complete(async::BlockingPool& pool, files::FileSystem& fs,
                                             std::filesystem::path folder);

 private:
  std::mutex mutex_;
  std::set<std::filesystem::path> folders_;
  std::vector<std::filesystem::path> parts_;
};

}  // namespace qv::engine::core::journal

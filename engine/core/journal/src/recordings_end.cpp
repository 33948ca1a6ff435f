/*
 * Closes a run's recordings in one batch. Each published file leaves its folder and its leftover
 * parts in lists guarded by a mutex; the completing call takes both lists, syncs the folders on
 * the blocking pool and then deletes the parts in parallel. The order matters: the parts must
 * still exist if the folder entries could not be made durable. What is published after the lists
 * are taken waits for the next completing call.
 */
#include "quarvelline/engine/core/journal/recordings_end.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace qv::engine::core::journal {

boost::asio::awaitable<Result<std::vector<RemovalFailure>, RecordingError>> remove_merged_parts(
    async::BlockingPool& pool, files::FileSystem& fs, std::vector<std::filesystem::path> parts) {
  constexpr std::size_t kRemovers = 16;
  constexpr std::size_t kPerRemover = 8;
  const std::size_t removers = std::clamp<std::size_t>(parts.size() / kPerRemover, 1, kRemovers);
  std::vector<async::BlockingJob<std::vector<RemovalFailure>>> removals;
  // Rounded up so that the slices cover all parts: 100 parts give 12 removers and 9 per slice, so
  // eleven slices of 9 and one of 1. With no parts this is 0, but then the loop below does not
  // run.
  const std::size_t per = (parts.size() + removers - 1) / removers;
  for (std::size_t first = 0; first < parts.size(); first += per) {
    const auto begin = parts.begin() + static_cast<std::ptrdiff_t>(first);
    const auto end = parts.begin() + static_cast<std::ptrdiff_t>(std::min(parts.size(), first + per));
    std::vector<std::filesystem::path> slice(std::make_move_iterator(begin), std::make_move_iterator(end));
    removals.push_back(
        pool.spawn_waiting([system = &fs, slice = std::move(slice)] { return remove_parts(*system, slice); }));
  }
  std::vector<RemovalFailure> failures;
  std::optional<std::string> lost;
  // Every job is joined even after one is lost, because the jobs use the caller's file system
  // through a pointer.
  for (auto& removal : removals) {
    auto removed = co_await removal.join();
    if (!removed) {
      if (!lost) lost = removed.error().message();
      continue;
    }
    failures.insert(failures.end(), std::make_move_iterator(removed->begin()), std::make_move_iterator(removed->end()));
  }
  if (lost) co_return std::unexpected(RecordingError::join(*lost));
  co_return failures;
}

void RecordingsEnd::published(const std::filesystem::path& final_path, std::vector<std::filesystem::path> parts) {
  std::lock_guard guard(mutex_);
  folders_.insert(final_path.parent_path());
  parts_.insert(parts_.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
}

boost::asio::awaitable<RecordingsEnd::Completed> RecordingsEnd::complete(async::BlockingPool& pool,
                                                                         files::FileSystem& fs,
                                                                         std::filesystem::path folder) {
  std::set<std::filesystem::path> folders;
  std::vector<std::filesystem::path> parts;
  {
    // The lock covers the swap alone, so it is not held across a co_await.
    std::lock_guard guard(mutex_);
    folders.swap(folders_);
    parts.swap(parts_);
  }
  folders.insert(std::move(folder));
  // A folder inside another (the feed's in the run's) first: the outer sync then also keeps
  // the inner folder's own name.
  auto syncing = pool.spawn_waiting([system = &fs, folders = std::move(folders)]() -> qv::Status<files::FileError> {
    // A path sorts before the paths that extend it, so the backward walk reaches inner folders
    // first.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
      if (auto synced = system->sync_directory(*it); !synced) return synced;
    }
    return {};
  });
  Completed completed;
  auto synced = co_await syncing.join();
  if (!synced) {
    // The job itself was lost, so no sync is known to have succeeded; reporting an I/O error also
    // keeps the parts from being deleted below.
    completed.synced = std::unexpected(files::FileError(synced.error().message(), std::make_error_code(std::errc::io_error)));
  } else {
    completed.synced = std::move(*synced);
  }
  if (!completed.synced) {
    completed.removed = std::vector<RemovalFailure>{};
    co_return completed;
  }
  completed.removed = co_await remove_merged_parts(pool, fs, std::move(parts));
  co_return completed;
}

}  // namespace qv::engine::core::journal

#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"

namespace qv::files {

class TempFileGuard;

// Writes `bytes` as the whole content of `path` so that a reader sees either the old file or
// the complete new one: a temporary file in the same folder, written and synced once, renamed
// onto `path`, then the folder synced. On a failure before the rename the temporary file is
// removed and `path` is untouched; a failed folder sync leaves the new content in place but
// reports that it may not survive a crash.
// `unsynced`: the same without either sync, for a file that whoever relies on it makes
// durable later, or that is removed before anything relies on it; it still appears whole or
// not at all.
// `contents`: the temporary file synced before the rename, the folder not synced after it: a
// crash leaves the old file or the new one, each whole, for a record whose old content serves
// as well as the new after a crash.
enum class Durability : std::uint8_t { synced, unsynced, contents };
Status<> write_atomic(FileSystem& fs, const std::filesystem::path& path, std::string_view bytes,
                      Durability durability = Durability::synced);

// The first half of a synced write_atomic: `bytes` written and synced under a temporary name
// beside `path`, and the guard that moves it into place (commit) or removes it when dropped
// uncommitted. Several such files are written side by side and then committed one after
// another, each rename after the folder sync of the one before.
Result<std::unique_ptr<TempFileGuard>> write_temporary(FileSystem& fs, const std::filesystem::path& path,
                                                       std::string_view bytes);

// Reads a whole file through `fs`; refuses files larger than `max_bytes`. Fails with
// "Failed to open {}: {}", "Failed to read {}: {}" or "Failed to read {}: file is larger than
// {} bytes".
Result<std::string> read_all(FileSystem& fs, const std::filesystem::path& path,
                             std::size_t max_bytes = std::size_t{1} << 30);

// A unique name beside `target` for a file that will later be renamed onto it:
// ".<target's name>.tmp-<process id>-<counter>".
std::filesystem::path temporary_sibling(const std::filesystem::path& target);
// Whether `file_name` (a name without folder) has the form temporary_sibling gives. Only
// such names are a writer's temporaries, for whoever cleans up after writers that died.
bool is_temporary_sibling_name(std::string_view file_name);

// Owns a temporary file beside a target: removes it when dropped unless it was committed
// onto the target.
class TempFileGuard {
 public:
  TempFileGuard(FileSystem& fs, std::filesystem::path target)
      : fs_(fs), target_(std::move(target)), temporary_(temporary_sibling(target_)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard();

  const std::filesystem::path& path() const { return temporary_; }
  const std::filesystem::path& target() const { return target_; }

  // Renames the temporary file, which the writer has synced and closed, onto the target and
  // syncs the folder.
  Status<FileError> commit();
  // Renames the temporary file, closed without a sync, onto the target and leaves the folder
  // unsynced: for a file that whoever relies on it makes durable later, or that is removed
  // before anything relies on it.
  Status<FileError> commit_unsynced();

 private:
  FileSystem& fs_;
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  bool committed_ = false;
};

}  // namespace qv::files

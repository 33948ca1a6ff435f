// base/include/quarvelline/base/files.h
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"

namespace qv::files {

// Writes `bytes` as the whole content of `path` so that a reader sees either the old file or
// the complete new one: a temporary file in the same folder, fsync, rename, fsync of the folder.
// On failure the temporary file is removed and `path` is untouched.
Status<> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file; refuses files larger than `max_bytes`.
Result<std::string> read_all(const std::filesystem::path& path, std::size_t max_bytes = std::size_t{1} << 30);

// Flushes a folder's entries (after a rename or removal inside it).
Status<> sync_directory(const std::filesystem::path& folder);

// A unique name beside `target` for a file that will later be renamed onto it.
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// Owns a temporary file: removes it when dropped unless it was committed onto its target.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::filesystem::path target)
      : target_(std::move(target)), temporary_(temporary_sibling(target_)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard();

  const std::filesystem::path& path() const { return temporary_; }
  const std::filesystem::path& target() const { return target_; }

  // fsyncs the temporary file, renames it onto the target and fsyncs the folder.
  Status<> commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  bool committed_ = false;
};

}  // namespace qv::files

#pragma once

#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "quarvelline/base/file_system.h"

namespace qv::files {

// A file system over another whose folders can be taken back one at a time: every call goes to
// `inner` until the folder of its path is revoked, and every call after that fails (ECANCELED,
// with the revocation's reason in its message), the calls of the files made before included.
// revoke() returns once no call is under way any more, so that from then on nothing that still
// holds on to the folder's files reaches them. Safe to share between threads.
class RevocableFolders final : public FileSystem {
 public:
  // The one over `inner`, made on first use and kept for the life of the process: work that may
  // still call it (a pool's jobs, started by parties long gone) has no end anyone could wait for.
  static RevocableFolders& over(FileSystem& inner);

  explicit RevocableFolders(FileSystem& inner) : inner_(inner) {}
  RevocableFolders(const RevocableFolders&) = delete;
  RevocableFolders& operator=(const RevocableFolders&) = delete;

  // Refuses every later call on `folder` and what lies in it, saying `reason` ("the run was
  // abandoned"), then waits for the calls under way. Blocks.
  void revoke(const std::filesystem::path& folder, std::string reason);
  // The refusal of a call on `path` now, if its folder was revoked.
  std::optional<FileError> refusal(const std::filesystem::path& path) const;

  Result<std::unique_ptr<WritableFile>, FileError> create(const std::filesystem::path& path) override;
  Result<std::unique_ptr<WritableFile>, FileError> create_private(const std::filesystem::path& path) override;
  Status<FileError> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Status<FileError> remove(const std::filesystem::path& path) override;
  Status<FileError> remove_all(const std::filesystem::path& path) override;
  Result<std::unique_ptr<ReadableFile>, FileError> open(const std::filesystem::path& path) override;
  Status<FileError> sync_directory(const std::filesystem::path& folder) override;
  Status<FileError> sync_file(const std::filesystem::path& path) override;
  Status<FileError> create_directories(const std::filesystem::path& folder) override;
  Status<FileError> restrict_to_owner(const std::filesystem::path& folder) override;
  Result<std::vector<std::string>, FileError> list(const std::filesystem::path& folder) override;
  Result<FileInfo, FileError> stat(const std::filesystem::path& path) override;

  // `call()` while the folders of `paths` are not revoked (the refusal otherwise), counted as
  // under way until it returns. Used by the files made here too.
  template <class Call>
  auto pass(std::initializer_list<const std::filesystem::path*> paths, Call call) -> decltype(call());

 private:
  struct Revoked {
    std::string folder;  // lexically normal, without a trailing separator
    std::string reason;
  };

  FileSystem& inner_;
  std::atomic<bool> any_revoked_{false};  // read without the lock on every call
  mutable std::shared_mutex revoked_mutex_;
  std::vector<Revoked> revoked_;  // guarded by revoked_mutex_
  // Held shared by every call while it runs, exclusively by revoke to wait for them.
  std::shared_mutex calls_;
};

template <class Call>
auto RevocableFolders::pass(std::initializer_list<const std::filesystem::path*> paths, Call call) -> decltype(call()) {
  const auto refused = [&]() -> std::optional<FileError> {
    if (!any_revoked_.load()) return std::nullopt;
    for (const std::filesystem::path* p : paths) {
      if (auto r = refusal(*p)) return r;
    }
    return std::nullopt;
  };
  // Refused before the wait too, so that no call waits behind a revocation.
  if (auto r = refused()) return std::unexpected(std::move(*r));
  std::shared_lock lock(calls_);
  if (auto r = refused()) return std::unexpected(std::move(*r));
  return call();
}

}  // namespace qv::files

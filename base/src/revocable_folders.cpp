/*
 * Wraps a FileSystem so that access to chosen folders can be withdrawn while the program runs.
 * Operations hand pass() the paths they touch and the inner call to make; refusal() builds the
 * error for a path in a revoked folder. Files that are created or opened come back wrapped, so
 * their later reads and writes go through the same gate under the path they were opened with.
 * revoke() records the folder first and then waits for the calls already under way.
 */
#include "quarvelline/base/revocable_folders.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace qv::files {

namespace {

// Makes paths comparable as text: /a/./b/../c/ becomes /a/c, and "/" keeps its slash. The disk is
// not consulted, so links are not followed and a relative path stays relative; folder and path
// must be spelled from the same starting point.
std::string normal_text(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Whether `path` is `folder` or lies in it.
bool within(const std::string& path, const std::string& folder) {
  if (!path.starts_with(folder)) return false;
  // The next character must be a slash, or /data/ab would count as lying in /data/a. The root
  // needs its own case because its slash is already part of the matched prefix.
  return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

// Keeps a reference to the gate, which must outlive the file, and its own copy of the path, so a
// folder revoked after the file was created still matters to later calls.
class GatedWritable final : public WritableFile {
 public:
  GatedWritable(RevocableFolders& gate, std::unique_ptr<WritableFile> inner, std::filesystem::path path)
      : gate_(gate), inner_(std::move(inner)), path_(std::move(path)) {}

  Status<FileError> write(std::string_view bytes) override {
    return gate_.pass({&path_}, [&] { return inner_->write(bytes); });
  }
  Status<FileError> sync() override {
    return gate_.pass({&path_}, [&] { return inner_->sync(); });
  }
  Status<FileError> close() override {
    return gate_.pass({&path_}, [&] { return inner_->close(); });
  }
  void start_writeback() override {
    (void)gate_.pass({&path_}, [&]() -> Status<FileError> {
      inner_->start_writeback();
      // start_writeback() returns nothing, so this success exists only to give pass() a status,
      // and a refusal is dropped.
      return {};
    });
  }

 private:
  RevocableFolders& gate_;
  std::unique_ptr<WritableFile> inner_;
  std::filesystem::path path_;
};

class GatedReadable final : public ReadableFile {
 public:
  GatedReadable(RevocableFolders& gate, std::unique_ptr<ReadableFile> inner, std::filesystem::path path)
      : gate_(gate), inner_(std::move(inner)), path_(std::move(path)) {}

  // Asks the inner file directly, without the gate: the return type has no room for an error.
  std::uint64_t size() const override { return inner_->size(); }
  Result<std::size_t, FileError> read_at(std::uint64_t offset, std::span<char> out) override {
    return gate_.pass({&path_}, [&] { return inner_->read_at(offset, out); });
  }

 private:
  RevocableFolders& gate_;
  std::unique_ptr<ReadableFile> inner_;
  std::filesystem::path path_;
};

}  // namespace

// Gives one gate per inner file system, found by its address, so that callers who wrap the same
// one share its revocations. The map is never destroyed, which keeps the returned references valid
// until the process ends.
RevocableFolders& RevocableFolders::over(FileSystem& inner) {
  static std::mutex mutex;
  static std::map<FileSystem*, std::unique_ptr<RevocableFolders>>* kept =
      new std::map<FileSystem*, std::unique_ptr<RevocableFolders>>();
  std::lock_guard lock(mutex);
  auto& found = (*kept)[&inner];
  if (!found) found = std::make_unique<RevocableFolders>(inner);
  return *found;
}

void RevocableFolders::revoke(const std::filesystem::path& folder, std::string reason) {
  {
    std::unique_lock lock(revoked_mutex_);
    revoked_.push_back(Revoked{normal_text(folder), std::move(reason)});
    // Set after the entry is in the list and under the same lock: a reader that sees the flag and
    // then takes the lock finds the entry. The lock is released before the wait below, so
    // refusal() can still take it meanwhile.
    any_revoked_.store(true);
  }
  // Every call that passed before is over once the calls' lock is ours.
  std::unique_lock waited(calls_);
}

std::optional<FileError> RevocableFolders::refusal(const std::filesystem::path& path) const {
  // Until the first revocation this costs one atomic load, with no lock and no path to normalise.
  if (!any_revoked_.load()) return std::nullopt;
  const std::string text = normal_text(path);
  std::shared_lock lock(revoked_mutex_);
  for (const Revoked& r : revoked_) {
    if (within(text, r.folder)) {
      // The earliest matching revocation supplies the reason. The code operation_canceled lets a
      // caller tell a withdrawn folder from a failing disk or a missing file.
      return FileError(fmt::format("{}: {}", path.string(), r.reason), std::make_error_code(std::errc::operation_canceled));
    }
  }
  return std::nullopt;
}

Result<std::unique_ptr<WritableFile>, FileError> RevocableFolders::create(const std::filesystem::path& path) {
  // The return type is spelled out because the two returns differ in type, an unexpected and a
  // unique_ptr to the wrapper, so it could not be deduced.
  return pass({&path}, [&]() -> Result<std::unique_ptr<WritableFile>, FileError> {
    auto made = inner_.create(path);
    if (!made) return std::unexpected(std::move(made.error()));
    return std::make_unique<GatedWritable>(*this, std::move(*made), path);
  });
}

Result<std::unique_ptr<WritableFile>, FileError> RevocableFolders::create_private(const std::filesystem::path& path) {
  return pass({&path}, [&]() -> Result<std::unique_ptr<WritableFile>, FileError> {
    auto made = inner_.create_private(path);
    if (!made) return std::unexpected(std::move(made.error()));
    return std::make_unique<GatedWritable>(*this, std::move(*made), path);
  });
}

Status<FileError> RevocableFolders::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Both ends are handed over, since either may lie in a revoked folder.
  return pass({&from, &to}, [&] { return inner_.rename(from, to); });
}

Status<FileError> RevocableFolders::remove(const std::filesystem::path& path) {
  return pass({&path}, [&] { return inner_.remove(path); });
}

Status<FileError> RevocableFolders::remove_all(const std::filesystem::path& path) {
  return pass({&path}, [&] { return inner_.remove_all(path); });
}

Result<std::unique_ptr<ReadableFile>, FileError> RevocableFolders::open(const std::filesystem::path& path) {
  // Wrapping the opened file matters as much as gating the open: a reader that got its file before
  // a revocation still passes the gate at each read_at().
  return pass({&path}, [&]() -> Result<std::unique_ptr<ReadableFile>, FileError> {
    auto opened = inner_.open(path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::make_unique<GatedReadable>(*this, std::move(*opened), path);
  });
}

Status<FileError> RevocableFolders::sync_directory(const std::filesystem::path& folder) {
  // A folder counts as lying in itself, so revoking it covers this sync of the folder and not only
  // the files below it.
  return pass({&folder}, [&] { return inner_.sync_directory(folder); });
}

Status<FileError> RevocableFolders::sync_file(const std::filesystem::path& path) {
  return pass({&path}, [&] { return inner_.sync_file(path); });
}

Status<FileError> RevocableFolders::create_directories(const std::filesystem::path& folder) {
  return pass({&folder}, [&] { return inner_.create_directories(folder); });
}

Status<FileError> RevocableFolders::restrict_to_owner(const std::filesystem::path& folder) {
  return pass({&folder}, [&] { return inner_.restrict_to_owner(folder); });
}

Result<std::vector<std::string>, FileError> RevocableFolders::list(const std::filesystem::path& folder) {
  return pass({&folder}, [&] { return inner_.list(folder); });
}

Result<FileInfo, FileError> RevocableFolders::stat(const std::filesystem::path& path) {
  return pass({&path}, [&] { return inner_.stat(path); });
}

}  // namespace qv::files

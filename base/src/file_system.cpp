#include "quarvelline/base/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace qv::files {
namespace {

// "<what>: <the operating system's words for code>".
template <class... Args>
std::unexpected<FileError> fs_fail(int code, fmt::format_string<Args...> what, Args&&... args) {
  const std::error_code ec(code, std::system_category());
  return std::unexpected(FileError(fmt::format("{}: {}", fmt::format(what, std::forward<Args>(args)...), ec.message()), ec));
}

std::unexpected<FileError> fs_fail(const std::error_code& ec, std::string what) {
  return std::unexpected(FileError(fmt::format("{}: {}", what, ec.message()), ec));
}

// Opens `path` read-only (with `flags` added) and syncs it: what a folder or a closed file needs.
Status<FileError> open_and_sync(const std::filesystem::path& path, int flags, fmt::format_string<std::string> open_failed,
                                fmt::format_string<std::string> sync_failed) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) {
    const int code = errno;
    return fs_fail(code, open_failed, path.string());
  }
  const int synced = ::fsync(fd);
  const int code = errno;
  ::close(fd);
  if (synced != 0) return fs_fail(code, sync_failed, path.string());
  return {};
}

// A file written through a file descriptor of its own.
class PosixFile final : public WritableFile {
 public:
  PosixFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status<FileError> write(std::string_view bytes) override {
    if (fd_ < 0) return fs_fail(EBADF, "Failed to write {}", path_.string());
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, data, left);
      if (n < 0) {
        const int code = errno;
        if (code == EINTR) continue;
        return fs_fail(code, "Failed to write {}", path_.string());
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    return {};
  }

  Status<FileError> sync() override {
    if (fd_ < 0) return fs_fail(EBADF, "Failed to sync {}", path_.string());
    if (::fsync(fd_) != 0) {
      const int code = errno;
      return fs_fail(code, "Failed to sync {}", path_.string());
    }
    return {};
  }

  void start_writeback() override {
    if (fd_ >= 0) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  }

  Status<FileError> close() override {
    if (fd_ < 0) return {};
    const int fd = fd_;
    fd_ = -1;
    // The descriptor is gone whatever close answers; EINTR must not be retried on Linux.
    if (::close(fd) != 0) {
      const int code = errno;
      return fs_fail(code, "Failed to close {}", path_.string());
    }
    return {};
  }

 private:
  std::filesystem::path path_;
  int fd_;
};

// A file read through a file descriptor of its own, with pread (no shared position).
class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(std::filesystem::path path, int fd, std::uint64_t size)
      : path_(std::move(path)), fd_(fd), size_(size) {}
  PosixReadableFile(const PosixReadableFile&) = delete;
  PosixReadableFile& operator=(const PosixReadableFile&) = delete;
  ~PosixReadableFile() override { ::close(fd_); }

  std::uint64_t size() const override { return size_; }

  Result<std::size_t, FileError> read_at(std::uint64_t offset, std::span<char> out) override {
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        const int code = errno;
        if (code == EINTR) continue;
        return fs_fail(code, "Failed to read {}", path_.string());
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

 private:
  std::filesystem::path path_;
  int fd_;
  std::uint64_t size_;
};

std::int64_t modified_ns_of(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<WritableFile>, FileError> create(const std::filesystem::path& path) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      const int code = errno;
      return fs_fail(code, "Failed to create {}", path.string());
    }
    return std::make_unique<PosixFile>(path, fd);
  }

  Result<std::unique_ptr<WritableFile>, FileError> create_private(const std::filesystem::path& path) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int code = errno;
      return fs_fail(code, "Failed to create {}", path.string());
    }
    return std::make_unique<PosixFile>(path, fd);
  }

  Status<FileError> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      {
        const int code = errno;
        return fs_fail(code, "Failed to rename {} to {}", from.string(), to.string());
      }
    }
    return {};
  }

  Status<FileError> remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) {
      const int code = errno;
      return fs_fail(code, "Failed to remove {}", path.string());
    }
    return {};
  }

  Status<FileError> remove_all(const std::filesystem::path& path) override {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return fs_fail(ec, fmt::format("Failed to remove {}", path.string()));
    return {};
  }

  Result<std::unique_ptr<ReadableFile>, FileError> open(const std::filesystem::path& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const int code = errno;
      return fs_fail(code, "Failed to open {}", path.string());
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      const int code = errno;
      ::close(fd);
      return fs_fail(code, "Failed to open {}", path.string());
    }
    if (!S_ISREG(info.st_mode)) {
      ::close(fd);
      return fs_fail(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, "Failed to open {}", path.string());
    }
    return std::make_unique<PosixReadableFile>(path, fd, static_cast<std::uint64_t>(info.st_size));
  }

  Status<FileError> sync_directory(const std::filesystem::path& folder) override {
    const auto dir = folder.empty() ? std::filesystem::path(".") : folder;
    return open_and_sync(dir, O_DIRECTORY, "Failed to open folder {}", "Failed to sync folder {}");
  }

  Status<FileError> sync_file(const std::filesystem::path& path) override {
    return open_and_sync(path, 0, "Failed to sync {}", "Failed to sync {}");
  }

  Status<FileError> create_directories(const std::filesystem::path& folder) override {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fs_fail(ec, fmt::format("Failed to create folder {}", folder.string()));
    return {};
  }

  Status<FileError> restrict_to_owner(const std::filesystem::path& folder) override {
    if (::chmod(folder.c_str(), 0700) != 0) {
      const int code = errno;
      return fs_fail(code, "Failed to restrict {} to its owner", folder.string());
    }
    return {};
  }

  Result<std::vector<std::string>, FileError> list(const std::filesystem::path& folder) override {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return fs_fail(ec, fmt::format("Failed to list {}", folder.string()));
    std::vector<std::string> names;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return fs_fail(ec, fmt::format("Failed to list {}", folder.string()));
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<FileInfo, FileError> stat(const std::filesystem::path& path) override {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      const int code = errno;
      return fs_fail(code, "Failed to stat {}", path.string());
    }
    FileInfo out;
    out.kind = S_ISREG(info.st_mode)   ? FileInfo::Kind::regular
               : S_ISDIR(info.st_mode) ? FileInfo::Kind::directory
                                       : FileInfo::Kind::other;
    out.size = static_cast<std::uint64_t>(info.st_size);
    out.modified_ns = modified_ns_of(info);
    return out;
  }
};

// A file of the faulty file system: its writes, syncs and closes are counted there.
class FaultyFile final : public WritableFile {
 public:
  FaultyFile(FaultyFileSystem& owner, std::filesystem::path path, std::unique_ptr<WritableFile> inner)
      : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}

  Status<FileError> write(std::string_view bytes) override {
    const auto verdict = owner_.next(FaultyFileSystem::Op::write);
    if (verdict.outcome == FaultyFileSystem::Outcome::fail) {
      return fs_fail(verdict.code, "Failed to write {}", path_.string());
    }
    if (verdict.outcome == FaultyFileSystem::Outcome::stop_short) {
      owner_.wrote(path_);
      if (auto half = inner_->write(bytes.substr(0, bytes.size() / 2)); !half) return half;
      return fs_fail(ENOSPC, "Failed to write {}", path_.string());
    }
    owner_.wrote(path_);
    return inner_->write(bytes);
  }

  Status<FileError> sync() override {
    const auto verdict = owner_.next(FaultyFileSystem::Op::sync);
    if (verdict.outcome != FaultyFileSystem::Outcome::pass) {
      return fs_fail(verdict.code, "Failed to sync {}", path_.string());
    }
    const std::uint64_t since = owner_.writes(path_);
    auto synced = inner_->sync();
    if (synced) owner_.synced(path_, since);
    return synced;
  }

  void start_writeback() override { inner_->start_writeback(); }

  Status<FileError> close() override {
    const auto verdict = owner_.next(FaultyFileSystem::Op::close);
    if (verdict.outcome != FaultyFileSystem::Outcome::pass) {
      (void)inner_->close();  // a failed close still lets go of the descriptor
      return fs_fail(verdict.code, "Failed to close {}", path_.string());
    }
    return inner_->close();
  }

 private:
  FaultyFileSystem& owner_;
  std::filesystem::path path_;
  std::unique_ptr<WritableFile> inner_;
};

// A file the faulty file system opened: its reads are counted there.
class FaultyReadableFile final : public ReadableFile {
 public:
  FaultyReadableFile(FaultyFileSystem& owner, std::filesystem::path path, std::unique_ptr<ReadableFile> inner)
      : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}

  std::uint64_t size() const override { return inner_->size(); }

  Result<std::size_t, FileError> read_at(std::uint64_t offset, std::span<char> out) override {
    if (const auto verdict = owner_.next(FaultyFileSystem::Op::read); verdict.outcome != FaultyFileSystem::Outcome::pass) {
      return fs_fail(verdict.code, "Failed to read {}", path_.string());
    }
    return inner_->read_at(offset, out);
  }

 private:
  FaultyFileSystem& owner_;
  std::filesystem::path path_;
  std::unique_ptr<ReadableFile> inner_;
};

}  // namespace

Result<std::unique_ptr<WritableFile>, FileError> FileSystem::create_private(const std::filesystem::path& path) {
  return fs_fail(ENOTSUP, "Failed to create {}", path.string());
}

Status<FileError> FileSystem::restrict_to_owner(const std::filesystem::path& folder) {
  return fs_fail(ENOTSUP, "Failed to restrict {} to its owner", folder.string());
}

Status<FileError> FaultyFileSystem::restrict_to_owner(const std::filesystem::path& folder) {
  return inner_.restrict_to_owner(folder);
}

Result<bool, FileError> exists(FileSystem& fs, const std::filesystem::path& path) {
  auto info = fs.stat(path);
  if (info) return true;
  if (info.error().code() == std::errc::no_such_file_or_directory) return false;
  return std::unexpected(info.error());
}

FileSystem& real_file_system() {
  static PosixFileSystem system;
  return system;
}

void FaultyFileSystem::fail(Op op, std::uint64_t nth, int code) {
  std::lock_guard lock(mutex_);
  const auto i = static_cast<std::size_t>(op);
  faults_[i].push_back(Fault{calls_[i] + nth, code, false});
}

void FaultyFileSystem::stop_short(std::uint64_t nth_write) {
  std::lock_guard lock(mutex_);
  const auto i = static_cast<std::size_t>(Op::write);
  faults_[i].push_back(Fault{calls_[i] + nth_write, ENOSPC, true});
}

std::uint64_t FaultyFileSystem::calls(Op op) const {
  std::lock_guard lock(mutex_);
  return calls_[static_cast<std::size_t>(op)];
}

FaultyFileSystem::Verdict FaultyFileSystem::next(Op op) {
  std::lock_guard lock(mutex_);
  const auto i = static_cast<std::size_t>(op);
  const std::uint64_t call = ++calls_[i];
  for (const Fault& fault : faults_[i]) {
    if (fault.at == call) return {fault.short_write ? Outcome::stop_short : Outcome::fail, fault.code};
  }
  return {};
}

Result<std::unique_ptr<WritableFile>, FileError> FaultyFileSystem::create(const std::filesystem::path& path) {
  if (const auto verdict = next(Op::create); verdict.outcome != Outcome::pass) {
    return fs_fail(verdict.code, "Failed to create {}", path.string());
  }
  auto file = inner_.create(path);
  if (!file) return std::unexpected(file.error());
  {
    std::lock_guard lock(mutex_);
    made_[path] = Made{};
  }
  return std::make_unique<FaultyFile>(*this, path, std::move(*file));
}

Result<std::unique_ptr<WritableFile>, FileError> FaultyFileSystem::create_private(const std::filesystem::path& path) {
  if (const auto verdict = next(Op::create); verdict.outcome != Outcome::pass) {
    return fs_fail(verdict.code, "Failed to create {}", path.string());
  }
  auto file = inner_.create_private(path);
  if (!file) return std::unexpected(file.error());
  {
    std::lock_guard lock(mutex_);
    made_[path] = Made{};
  }
  return std::make_unique<FaultyFile>(*this, path, std::move(*file));
}

Status<FileError> FaultyFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (const auto verdict = next(Op::rename); verdict.outcome != Outcome::pass) {
    return fs_fail(verdict.code, "Failed to rename {} to {}", from.string(), to.string());
  }
  auto renamed = inner_.rename(from, to);
  if (renamed) {
    std::lock_guard lock(mutex_);
    Made moved;
    if (auto it = made_.find(from); it != made_.end()) {
      moved.writes = it->second.writes;
      moved.synced_writes = it->second.synced_writes;
      made_.erase(it);
    } else {
      moved.synced_writes = 0;  // a file from elsewhere keeps what it had
    }
    made_[to] = moved;  // a new name, not yet in its folder for certain
  }
  return renamed;
}

Status<FileError> FaultyFileSystem::remove(const std::filesystem::path& path) {
  if (const auto verdict = next(Op::remove); verdict.outcome != Outcome::pass) {
    return fs_fail(verdict.code, "Failed to remove {}", path.string());
  }
  auto removed = inner_.remove(path);
  if (removed) {
    std::lock_guard lock(mutex_);
    made_.erase(path);
  }
  return removed;
}

Status<FileError> FaultyFileSystem::remove_all(const std::filesystem::path& path) {
  if (const auto verdict = next(Op::remove_all); verdict.outcome != Outcome::pass) {
    return fs_fail(verdict.code, "Failed to remove {}", path.string());
  }
  auto removed = inner_.remove_all(path);
  if (removed) {
    std::lock_guard lock(mutex_);
    for (auto it = made_.begin(); it != made_.end();) {
      const auto [end, _] = std::mismatch(path.begin(), path.end(), it->first.begin(), it->first.end());
      it = end == path.end() ? made_.erase(it) : std::next(it);
    }
  }
  return removed;
}

Result<std::unique_ptr<ReadableFile>, FileError> FaultyFileSystem::open(const std::filesystem::path& path) {
  if (const auto verdict = next(Op::open); verdict.outcome != Outcome::pass) {
    return fs_fail(verdict.code, "Failed to open {}", path.string());
  }
  auto file = inner_.open(path);
  if (!file) return std::unexpected(file.error());
  return std::make_unique<FaultyReadableFile>(*this, path, std::move(*file));
}

Status<FileError> FaultyFileSystem::sync_directory(const std::filesystem::path& folder) {
  if (const auto verdict = next(Op::sync_directory); verdict.outcome != Outcome::pass) {
    return fs_fail(verdict.code, "Failed to sync folder {}", folder.string());
  }
  auto synced = inner_.sync_directory(folder);
  if (synced) {
    std::lock_guard lock(mutex_);
    for (auto& [path, made] : made_) {
      if (path.parent_path() == folder) made.name_synced = true;
    }
  }
  return synced;
}

Status<FileError> FaultyFileSystem::sync_file(const std::filesystem::path& path) {
  if (const auto verdict = next(Op::sync_file); verdict.outcome != Outcome::pass) {
    return fs_fail(verdict.code, "Failed to sync {}", path.string());
  }
  const std::uint64_t since = writes(path);
  auto synced = inner_.sync_file(path);
  if (synced) this->synced(path, since);
  return synced;
}

void FaultyFileSystem::wrote(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (auto it = made_.find(path); it != made_.end()) ++it->second.writes;
}

std::uint64_t FaultyFileSystem::writes(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  auto it = made_.find(path);
  return it == made_.end() ? 0 : it->second.writes;
}

void FaultyFileSystem::synced(const std::filesystem::path& path, std::uint64_t since) {
  std::lock_guard lock(mutex_);
  if (auto it = made_.find(path); it != made_.end()) {
    it->second.synced_writes = std::max(it->second.synced_writes.value_or(0), since);
  }
}

bool FaultyFileSystem::durable(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  auto it = made_.find(path);
  if (it == made_.end()) return true;
  const Made& made = it->second;
  return made.synced_writes && *made.synced_writes >= made.writes && made.name_synced;
}

bool FaultyFileSystem::whole_after_crash(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  auto it = made_.find(path);
  if (it == made_.end()) return true;
  const Made& made = it->second;
  return made.synced_writes && *made.synced_writes >= made.writes;
}

Status<FileError> FaultyFileSystem::create_directories(const std::filesystem::path& folder) {
  if (const auto verdict = next(Op::create_directories); verdict.outcome != Outcome::pass) {
    return fs_fail(verdict.code, "Failed to create folder {}", folder.string());
  }
  // The levels that are not there yet: each is a new name in its parent.
  std::vector<std::filesystem::path> fresh;
  for (std::filesystem::path level = folder; !level.empty() && level != level.root_path(); level = level.parent_path()) {
    if (auto there = files::exists(inner_, level); !there || *there) break;
    fresh.push_back(level);
  }
  auto made = inner_.create_directories(folder);
  if (made) {
    std::lock_guard lock(mutex_);
    for (const auto& level : fresh) made_[level] = Made{0, 0, false};
  }
  return made;
}

Result<std::vector<std::string>, FileError> FaultyFileSystem::list(const std::filesystem::path& folder) {
  if (const auto verdict = next(Op::list); verdict.outcome != Outcome::pass) {
    return fs_fail(verdict.code, "Failed to list {}", folder.string());
  }
  return inner_.list(folder);
}

Result<FileInfo, FileError> FaultyFileSystem::stat(const std::filesystem::path& path) {
  if (const auto verdict = next(Op::stat); verdict.outcome != Outcome::pass) {
    return fs_fail(verdict.code, "Failed to stat {}", path.string());
  }
  return inner_.stat(path);
}

}  // namespace qv::files

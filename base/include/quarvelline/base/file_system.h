#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quarvelline/base/error.h"

namespace qv::files {

// The failure of a file-system call: what failed on which path, with the operating system's
// error ("Failed to rename a to b: No space left on device").
class FileError {
 public:
  FileError(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  std::error_code code() const { return code_; }
  // The operating system's words alone ("No space left on device").
  std::string reason() const { return code_.message(); }
  Error error() const { return Error(message_); }

  friend bool operator==(const FileError&, const FileError&) = default;

 private:
  std::string message_;
  std::error_code code_;
};

// A file being written, made by FileSystem::create. Dropping it closes it without a sync.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Appends all of `bytes`, or fails.
  virtual Status<FileError> write(std::string_view bytes) = 0;
  // Flushes what was written to the device (fsync).
  virtual Status<FileError> sync() = 0;
  virtual Status<FileError> close() = 0;
  // Asks for what was written so far to go to the device now, without waiting for it: the
  // sync that follows has less left to do. A hint only; it never fails.
  virtual void start_writeback() {}
};

// A file open for reading, made by FileSystem::open. Reads at chosen offsets may run at once
// from several threads.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // The file's size when it was opened.
  virtual std::uint64_t size() const = 0;
  // Reads into `out` from `offset` on; fewer bytes than asked only at the end of the file.
  virtual Result<std::size_t, FileError> read_at(std::uint64_t offset, std::span<char> out) = 0;
};

// What a file system entry is.
struct FileInfo {
  enum class Kind : std::uint8_t { regular, directory, other };
  Kind kind = Kind::other;
  std::uint64_t size = 0;
  // When its contents last changed, in nanoseconds since the Unix epoch.
  std::int64_t modified_ns = 0;

  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

// The seam every file goes through (writes, reads, listings and removals), handed in like the
// clock: the real one in programs, a fault-injecting one in tests.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // A new file for writing; fails when `path` exists.
  virtual Result<std::unique_ptr<WritableFile>, FileError> create(const std::filesystem::path& path) = 0;
  // A new file for writing that only the account running the program may read or write (mode
  // 0600), for files that hold secrets; fails when `path` exists. A file system that cannot
  // make such a file fails with ENOTSUP rather than make one that others may read.
  virtual Result<std::unique_ptr<WritableFile>, FileError> create_private(const std::filesystem::path& path);
  // Replaces `to` with `from` in one step.
  virtual Status<FileError> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual Status<FileError> remove(const std::filesystem::path& path) = 0;
  // Removes `path` and, when it is a folder, everything in it; a missing `path` is no failure.
  virtual Status<FileError> remove_all(const std::filesystem::path& path) = 0;
  // A regular file for reading.
  virtual Result<std::unique_ptr<ReadableFile>, FileError> open(const std::filesystem::path& path) = 0;
  // Flushes a folder's entries, after a rename or removal inside it.
  virtual Status<FileError> sync_directory(const std::filesystem::path& folder) = 0;
  // Flushes the contents of a file written and closed earlier without a sync of its own.
  virtual Status<FileError> sync_file(const std::filesystem::path& path) = 0;
  // The folder and its missing parents.
  virtual Status<FileError> create_directories(const std::filesystem::path& folder) = 0;
  // Makes an existing folder readable, writable and searchable by the account running the
  // program alone (mode 0700), for folders that hold code or secrets. A file system that cannot
  // fails with ENOTSUP rather than leave it open to others.
  virtual Status<FileError> restrict_to_owner(const std::filesystem::path& folder);
  // The names of a folder's entries, sorted.
  virtual Result<std::vector<std::string>, FileError> list(const std::filesystem::path& folder) = 0;
  virtual Result<FileInfo, FileError> stat(const std::filesystem::path& path) = 0;
};

// Whether `path` exists: stat's answer, where a missing entry is no failure.
Result<bool, FileError> exists(FileSystem& fs, const std::filesystem::path& path);

// The operating system's file system. Safe to share between threads.
FileSystem& real_file_system();

// Wraps a file system and fails chosen calls, for tests: the n-th call of an operation
// (counted from 1 across every file) fails with an operating-system error, or a write stops
// short, putting only the first half of its bytes before it fails. Each read_at of a file it
// opened counts as one `read`. It also follows what a
// crash of the machine would take back of the files made through it. Safe to share between
// threads.
class FaultyFileSystem final : public FileSystem {
 public:
  enum class Op : std::uint8_t {
    create, write, sync, close, rename, remove, sync_directory, create_directories, list, stat, sync_file,
    remove_all, open, read
  };

  explicit FaultyFileSystem(FileSystem& inner) : inner_(inner) {}

  // The `nth` call of `op` from now on fails with `code` (an errno value).
  void fail(Op op, std::uint64_t nth, int code = EIO);
  // The `nth` write from now on puts half of its bytes, then fails with "No space left on device".
  void stop_short(std::uint64_t nth_write);
  // How many calls of `op` were made.
  std::uint64_t calls(Op op) const;
  // Whether `path` would survive a crash of the machine now: a file made through this file
  // system must have had its contents synced (by its own sync or sync_file begun after its
  // last write) and its name synced (by a sync of its folder since it was created or renamed
  // there); a folder made through it (create_directories), its name synced. Files and folders
  // it did not make count as durable.
  bool durable(const std::filesystem::path& path) const;
  // Whether the file now at `path`, should its name survive a crash, would come back whole:
  // its contents synced after its last write, whatever became of its name. Files it did not
  // make count as whole.
  bool whole_after_crash(const std::filesystem::path& path) const;

  Result<std::unique_ptr<WritableFile>, FileError> create(const std::filesystem::path& path) override;
  // Counted as a create.
  Result<std::unique_ptr<WritableFile>, FileError> create_private(const std::filesystem::path& path) override;
  Status<FileError> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Status<FileError> remove(const std::filesystem::path& path) override;
  Status<FileError> remove_all(const std::filesystem::path& path) override;
  Result<std::unique_ptr<ReadableFile>, FileError> open(const std::filesystem::path& path) override;
  Status<FileError> sync_directory(const std::filesystem::path& folder) override;
  Status<FileError> sync_file(const std::filesystem::path& path) override;
  Status<FileError> create_directories(const std::filesystem::path& folder) override;
  // Not counted: handed on as it is.
  Status<FileError> restrict_to_owner(const std::filesystem::path& folder) override;
  Result<std::vector<std::string>, FileError> list(const std::filesystem::path& folder) override;
  Result<FileInfo, FileError> stat(const std::filesystem::path& path) override;

  // Called by the files it makes: bytes were written to them; their contents up to the
  // writes counted when a sync began (`since`, from writes()) reached the device.
  void wrote(const std::filesystem::path& path);
  std::uint64_t writes(const std::filesystem::path& path) const;
  void synced(const std::filesystem::path& path, std::uint64_t since);

  enum class Outcome : std::uint8_t { pass, fail, stop_short };
  struct Verdict {
    Outcome outcome = Outcome::pass;
    int code = 0;
  };
  // Counts one call of `op` and says what becomes of it (used by the files it makes).
  Verdict next(Op op);

 private:
  static constexpr std::size_t kOps = 14;
  struct Fault {
    std::uint64_t at = 0;  // the call number that fails; 0: none
    int code = 0;
    bool short_write = false;
  };
  // A file made here, by its current name.
  struct Made {
    std::uint64_t writes = 0;                    // writes made to it
    std::optional<std::uint64_t> synced_writes;  // how many of them its last sync covers
    bool name_synced = false;
  };

  FileSystem& inner_;
  mutable std::mutex mutex_;
  std::array<std::uint64_t, kOps> calls_{};
  std::array<std::vector<Fault>, kOps> faults_{};
  std::map<std::filesystem::path, Made> made_;
};

}  // namespace qv::files

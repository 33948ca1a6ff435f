/*
 * Replaces files in one step and reads them up to a size limit. A write goes to a temporary name,
 * is synced as the durability asks, closed, then renamed over the target, so the target path does
 * not show a half-written file. TempFileGuard owns the temporary file meanwhile: unless a commit
 * has renamed it, its destructor removes it, so early returns need no cleanup of their own.
 */
#include "quarvelline/base/files.h"

#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <span>
#include <system_error>

namespace qv::files {

// The name stays in the target's folder, so a rename to the target need not cross file systems.
// Process id and counter keep writers apart: /d/a.txt with process 42 and counter 0 gives
// /d/.a.txt.tmp-42-0.
std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  static std::atomic<unsigned long> counter{0};
  auto name = fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(), counter.fetch_add(1));
  return target.parent_path() / name;
}

bool is_temporary_sibling_name(std::string_view file_name) {
  // One or more digits, then `rest` must start right after them.
  const auto digits = [](std::string_view& text) {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    text.remove_prefix(n);
    return n > 0;
  };
  constexpr std::string_view kMark = ".tmp-";
  if (!file_name.starts_with('.')) return false;
  // The target's own name may hold ".tmp-" too: the marker that counts is the last one.
  const std::size_t mark = file_name.rfind(kMark);
  // At least one character must stand between the leading dot and the marker: .tmp-42-0 (marker at
  // 0) and ..tmp-42-0 (marker at 1) are refused.
  if (mark == std::string_view::npos || mark <= 1) return false;
  std::string_view rest = file_name.substr(mark + kMark.size());
  if (!digits(rest) || !rest.starts_with('-')) return false;
  rest.remove_prefix(1);
  return digits(rest) && rest.empty();
}

Status<> write_atomic(FileSystem& fs, const std::filesystem::path& path, std::string_view bytes,
                      Durability durability) {
  const bool synced = durability == Durability::synced;
  TempFileGuard guard(fs, path);
  auto file = fs.create(guard.path());
  if (!file) return fail(file.error().error());
  if (auto written = (*file)->write(bytes); !written) return fail(written.error().error());
  // Syncing before the rename keeps a crash from leaving the target name on content that never
  // reached the disk. Only Durability::synced also syncs the folder, which makes the rename itself
  // durable.
  if (durability != Durability::unsynced) {
    if (auto done = (*file)->sync(); !done) return fail(done.error().error());
  }
  if (auto closed = (*file)->close(); !closed) return fail(closed.error().error());
  if (auto committed = synced ? guard.commit() : guard.commit_unsynced(); !committed) {
    return fail(committed.error().error());
  }
  return {};
}

Result<std::unique_ptr<TempFileGuard>> write_temporary(FileSystem& fs, const std::filesystem::path& path,
                                                       std::string_view bytes) {
  // The caller gets the file closed and synced but still under its temporary name: committing the
  // guard puts it in place, dropping the guard deletes it.
  auto guard = std::make_unique<TempFileGuard>(fs, path);
  auto file = fs.create(guard->path());
  if (!file) return fail(file.error().error());
  if (auto written = (*file)->write(bytes); !written) return fail(written.error().error());
  if (auto done = (*file)->sync(); !done) return fail(done.error().error());
  if (auto closed = (*file)->close(); !closed) return fail(closed.error().error());
  return guard;
}

Result<std::string> read_all(FileSystem& fs, const std::filesystem::path& path, std::size_t max_bytes) {
  auto file = fs.open(path);
  // A folder opens for reading on Linux; it is its read that fails, and says so.
  if (!file && file.error().code() == std::errc::is_a_directory) {
    return fail("Failed to read {}: {}", path.string(), file.error().reason());
  }
  if (!file) return fail("{}", file.error().message());
  const std::uint64_t size = (*file)->size();
  if (size > max_bytes) return fail("Failed to read {}: file is larger than {} bytes", path.string(), max_bytes);
  std::string out;
  out.resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (true) {
    // The reported size is only a first guess. With a large enough limit, a 10-byte file fills the
    // buffer, which grows to 4106; the next read returns 0 and the last resize cuts it back to 10.
    if (got == out.size()) {
      if (out.size() >= max_bytes) break;
      out.resize(std::min(max_bytes, out.size() + 4096));  // the file grew while being read
    }
    auto n = (*file)->read_at(got, std::span<char>(out.data() + got, out.size() - got));
    if (!n) return fail("{}", n.error().message());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

TempFileGuard::~TempFileGuard() {
  if (!committed_) (void)fs_.remove(temporary_);  // absent when its creation failed
}

Status<FileError> TempFileGuard::commit() {
  if (auto renamed = fs_.rename(temporary_, target_); !renamed) return renamed;
  // Set before the folder sync because the temporary name is already gone. If that sync fails, the
  // caller gets an error although the target holds the new content.
  committed_ = true;
  return fs_.sync_directory(target_.parent_path());
}

Status<FileError> TempFileGuard::commit_unsynced() {
  if (auto renamed = fs_.rename(temporary_, target_); !renamed) return renamed;
  committed_ = true;
  return {};
}

}  // namespace qv::files

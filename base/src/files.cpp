#include "quarvelline/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace qv::files {
namespace {

std::string os_error(int code) { return std::strerror(code); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Status<> sync_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail("Failed to open {}: {}", path.string(), os_error(errno));
  if (::fsync(fd.get()) != 0) return fail("Failed to sync {}: {}", path.string(), os_error(errno));
  return {};
}

}  // namespace

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  static std::atomic<unsigned long> counter{0};
  auto name = fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(), counter.fetch_add(1));
  return target.parent_path() / name;
}

Status<> sync_directory(const std::filesystem::path& folder) {
  auto dir = folder.empty() ? std::filesystem::path(".") : folder;
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail("Failed to open folder {}: {}", dir.string(), os_error(errno));
  if (::fsync(fd.get()) != 0) return fail("Failed to sync folder {}: {}", dir.string(), os_error(errno));
  return {};
}

Status<> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  TempFileGuard guard(path);
  {
    Fd fd(::open(guard.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail("Failed to create {}: {}", guard.path().string(), os_error(errno));
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(fd.get(), data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("Failed to write {}: {}", guard.path().string(), os_error(errno));
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail("Failed to sync {}: {}", guard.path().string(), os_error(errno));
    if (::close(fd.release()) != 0) return fail("Failed to close {}: {}", guard.path().string(), os_error(errno));
  }
  return guard.commit();
}

Result<std::string> read_all(const std::filesystem::path& path, std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail("Failed to open {}: {}", path.string(), os_error(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail("Failed to read {}: {}", path.string(), os_error(errno));
  if (static_cast<std::size_t>(info.st_size) > max_bytes) {
    return fail("Failed to read {}: file is larger than {} bytes", path.string(), max_bytes);
  }
  std::string out;
  out.resize(static_cast<std::size_t>(info.st_size));
  std::size_t got = 0;
  while (true) {
    if (got == out.size()) {
      if (out.size() >= max_bytes) break;
      out.resize(std::min(max_bytes, out.size() + 4096));  // the file grew while being read
    }
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to read {}: {}", path.string(), os_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

TempFileGuard::~TempFileGuard() {
  if (!committed_) {
    std::error_code ignored;
    std::filesystem::remove(temporary_, ignored);
  }
}

Status<> TempFileGuard::commit() {
  if (auto synced = sync_file(temporary_); !synced) return synced;
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    return fail("Failed to rename {} to {}: {}", temporary_.string(), target_.string(), os_error(errno));
  }
  committed_ = true;
  return sync_directory(target_.parent_path());
}

}  // namespace qv::files

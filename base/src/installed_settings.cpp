/*
 * Reads small settings, one per file, from root/component/name, where an environment variable can
 * replace the default root. A missing file is an ordinary answer, an empty optional; other trouble
 * comes back as a ReadFailure with a readable reason.
 */
#include "quarvelline/base/installed_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qv::installed {
namespace {

std::string system_description(int code) { return fmt::format("{} (errno {})", std::strerror(code), code); }

}  // namespace

std::filesystem::path settings_root(const Environment& environment) {
  // A variable that is set but empty counts as unset.
  if (auto root = environment.get(kRootVariable); root && !root->empty()) return std::filesystem::path(*root);
  return std::filesystem::path(kDefaultRoot);
}

std::filesystem::path setting_path(const Environment& environment, std::string_view component,
                                   std::string_view name) {
  return settings_root(environment) / component / name;
}

Result<std::optional<std::string>, ReadFailure> read_setting(const Environment& environment,
                                                                    std::string_view component,
                                                                    std::string_view name) {
  const auto path = setting_path(environment, component, name);
  // Non-blocking, so that a FIFO planted at the path cannot hang the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // ENOENT also covers a missing component folder or root, so a machine without any settings
    // reports no failure.
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(ReadFailure{system_description(errno)});
  }
  // Closes the descriptor on each return below. It runs after the return value is built, so
  // close() cannot change the errno being described.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(ReadFailure{system_description(errno)});
  // The check is on the open descriptor, so it concerns the very file that is read, even if the
  // path is replaced meanwhile.
  if (!S_ISREG(info.st_mode)) return std::unexpected(ReadFailure{"not a regular file"});
  std::string text;
  char buffer[512];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure{system_description(errno)});
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so text passes the limit by at most 512 bytes before the read is
    // given up. A file of exactly kMaxSettingBytes is accepted.
    if (text.size() > kMaxSettingBytes) {
      return std::unexpected(ReadFailure{fmt::format("larger than {} bytes", kMaxSettingBytes)});
    }
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return std::optional<std::string>(std::move(text));
}

}  // namespace qv::installed

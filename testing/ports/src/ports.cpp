#include "quarvelline/testing/ports/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

namespace qv::testing::ports {
namespace {

namespace fs = std::filesystem;

// The lowest port the system may hand out on its own (the ephemeral range's first).
Result<std::uint16_t> ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  long low = 0;
  long high = 0;
  if (!(range >> low >> high) || low < 1 || low > 65535) {
    return fail("Failed to read the ephemeral port range from /proc/sys/net/ipv4/ip_local_port_range");
  }
  return static_cast<std::uint16_t>(low);
}

// Whether a server could listen on `port` of the loopback address of `family` now; an address
// the machine lacks (no ::1) does not count against the port.
bool bindable(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int bound;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  const int error = errno;
  ::close(fd);
  return bound == 0 || (family == AF_INET6 && error == EADDRNOTAVAIL);
}

// The ports this process holds, oldest first, with their lock files' descriptors. A process
// that claims more than kHeld (a test repeated in a loop) gives up its oldest claims first.
constexpr std::size_t kHeld = 512;
struct Claim {
  std::uint16_t port;
  int fd;
};
std::mutex claims_mutex;
std::deque<Claim> claimed;

// Locks the claim file of `port` in `folder`: its descriptor, or -1 when another process holds
// the claim. The descriptor is closed on exec, so a child started with the port claims nothing.
int lock_claim(const fs::path& folder, std::uint16_t port) {
  const fs::path file = folder / (std::to_string(port) + ".lock");
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Result<fs::path> claims_folder() {
  std::error_code ec;
  const fs::path folder = fs::temp_directory_path(ec) / "qv-test-ports";
  if (ec) return fail("Failed to find the temporary folder: {}", ec.message());
  if (::mkdir(folder.c_str(), 01777) == 0) {
    ::chmod(folder.c_str(), 01777);  // past the umask: every account's tests claim here
  } else if (errno != EEXIST) {
    return fail("Failed to make the port claims folder {}", folder.string());
  }
  return folder;
}

}  // namespace

Result<std::vector<std::uint16_t>> claim(std::size_t count) {
  if (count > 64) return fail("At most 64 ports are claimed at once, not {}", count);
  auto low = ephemeral_low();
  if (!low) return fail(low.error());
  constexpr std::uint16_t kFirst = 10000;
  if (*low <= kFirst + 1000) return fail("The ephemeral port range starts at {}, leaving no ports below it", *low);
  auto folder = claims_folder();
  if (!folder) return fail(folder.error());

  const std::lock_guard lock(claims_mutex);
  const std::uint32_t span = *low - kFirst;
  std::uint32_t next = std::random_device{}() % span;
  std::vector<std::uint16_t> ports;
  for (std::uint32_t tried = 0; tried < span && ports.size() < count; ++tried, next = (next + 1) % span) {
    const auto port = static_cast<std::uint16_t>(kFirst + next);
    if (std::any_of(claimed.begin(), claimed.end(), [&](const Claim& c) { return c.port == port; })) continue;
    const int fd = lock_claim(*folder, port);
    if (fd < 0) continue;
    if (!bindable(AF_INET, port) || !bindable(AF_INET6, port)) {
      ::close(fd);
      continue;
    }
    claimed.push_back({port, fd});
    if (claimed.size() > kHeld) {
      ::close(claimed.front().fd);
      claimed.pop_front();
    }
    ports.push_back(port);
  }
  if (ports.size() < count) return fail("Found only {} free ports of the {} asked for below {}", ports.size(), count, *low);
  return ports;
}

Result<std::uint16_t> claim_one() {
  auto ports = claim(1);
  if (!ports) return fail(ports.error());
  return ports->front();
}

}  // namespace qv::testing::ports

#include "quarvelline/gui/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "quarvelline/base/async/deadline.h"
#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/log.h"

namespace qv::gui {
namespace {

constexpr log::Target kLog("GUI_INSTANCE");
constexpr std::string_view kAnswer = "ok\n";

std::string errno_text(int code) { return std::strerror(code); }

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// The address of the socket `name` in the folder open as `folder_fd`: its path, or, when that
// is longer than a socket address holds, the same file reached through the open folder.
Result<sockaddr_un> socket_address(const std::filesystem::path& path, int folder_fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) {
    text = fmt::format("/proc/self/fd/{}/{}", folder_fd, path.filename().string());
  }
  if (text.size() >= sizeof address.sun_path) return fail("The socket path {} is too long", path.string());
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Sends `message` to the running copy and waits for its answer.
Result<bool> hand_over(const sockaddr_un& address, const std::string& message,
                       std::chrono::steady_clock::time_point deadline) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("Failed to make a socket: {}", errno_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  std::string framed = message + "\n";
  std::size_t sent = 0;
  while (sent < framed.size()) {
    const ssize_t n = ::send(fd, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to hand over to the running copy: {}", errno_text(errno));
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  while (answer.size() < kAnswer.size()) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return fail("The running copy did not answer the hand-over in time");
    char buffer[8];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("The running copy closed the hand-over without answering");
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (answer != kAnswer) return fail("The running copy answered the hand-over with {:?}", answer);
  return true;
}

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

}  // namespace

// The listening socket and the task that serves it.
struct SingleInstance::Listener {
  Local::acceptor acceptor;
  OnSecondInstance on_second_instance;
  async::Timers& timers;
  std::optional<async::Task<void>> task;
  asio::any_io_executor executor;

  Listener(asio::any_io_executor on, int listen_fd, OnSecondInstance callback, async::Timers& t)
      : acceptor(on, Local(), listen_fd), on_second_instance(std::move(callback)), timers(t), executor(std::move(on)) {}

  asio::awaitable<void> serve();
  // One connection, bounded in size and time.
  asio::awaitable<void> take(Local::socket socket);
};

asio::awaitable<void> SingleInstance::Listener::serve() {
  while (true) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      // A connection that went away before it was taken, or no room for another descriptor.
      if (error == asio::error::connection_aborted || error == asio::error::interrupted) continue;
      kLog.error("The single-instance listener stopped: {}", error.message());
      co_return;
    }
    // One connection at a time, so an idle or flooding client holds the listener for at most
    // the read time-out.
    co_await take(std::move(socket));
  }
}

asio::awaitable<void> SingleInstance::Listener::take(Local::socket socket) {
  const auto deadline = timers.deadline_after(kReadTimeout);
  std::string message;
  bool complete = false;
  char buffer[4096];
  while (!complete && message.size() <= kMaxMessageBytes) {
    auto read = co_await async::with_deadline(
        timers, deadline, socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)));
    if (!read) {
      if (read.error().is_cancelled()) co_return;  // the listener stops
      break;                                       // the time is up
    }
    const auto [error, n] = *read;
    if (error == asio::error::operation_aborted) co_return;
    if (error || n == 0) break;
    message.append(buffer, n);
    if (const auto end = message.find('\n'); end != std::string::npos) {
      message.resize(end);
      complete = true;
    }
  }
  if (complete) {
    (void)co_await asio::async_write(socket, asio::buffer(kAnswer), asio::as_tuple(asio::use_awaitable));
    kLog.info("A second copy of the program was started; it handed over and ends");
    if (on_second_instance) on_second_instance(std::move(message));
  } else {
    kLog.warn("A connection to the single-instance socket sent no complete message; dropped");
  }
}

Result<SingleInstance::Claim> SingleInstance::claim(const std::filesystem::path& folder, std::string_view name,
                                                    const std::string& message, OnSecondInstance on_second_instance,
                                                    async::Runtime& runtime, async::Timers& timers,
                                                    std::chrono::milliseconds wait) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("Failed to make the runtime folder {}: {}", folder.string(), ec.message());
  const auto lock_path = folder / fmt::format("{}.lock", name);
  const auto socket_path = folder / fmt::format("{}.sock", name);
  const int folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return fail("Failed to open the runtime folder {}: {}", folder.string(), errno_text(errno));
  struct FolderCloser {
    int fd;
    ~FolderCloser() { ::close(fd); }
  } folder_closer{folder_fd};
  auto address = socket_address(socket_path, folder_fd);
  if (!address) return std::unexpected(address.error());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return fail("Failed to open the lock file {}: {}", lock_path.string(), errno_text(errno));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      // This copy is the first: a socket left by a copy that died is stale.
      ::unlink(socket_path.c_str());
      const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (listen_fd < 0) {
        ::close(lock_fd);
        return fail("Failed to make a socket: {}", errno_text(errno));
      }
      const mode_t old_mask = ::umask(0077);
      const int bound = ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
      ::umask(old_mask);
      if (bound != 0 || ::listen(listen_fd, 8) != 0) {
        const int code = errno;
        ::close(listen_fd);
        ::close(lock_fd);
        return fail("Failed to listen on {}: {}", socket_path.string(), errno_text(code));
      }
      std::unique_ptr<Listener> listener;
      try {
        listener = std::make_unique<Listener>(runtime.executor(), listen_fd, std::move(on_second_instance), timers);
      } catch (const std::exception& e) {
        ::close(listen_fd);
        ::close(lock_fd);
        return fail("Failed to listen on {}: {}", socket_path.string(), e.what());
      }
      listener->task.emplace(async::spawn_on(listener->executor, listener->serve()));
      return Claim(std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, socket_path, std::move(listener))));
    }
    const int code = errno;
    ::close(lock_fd);
    if (code != EWOULDBLOCK) return fail("Failed to lock {}: {}", lock_path.string(), errno_text(code));
    auto handed = hand_over(*address, message, deadline);
    if (!handed) return std::unexpected(handed.error());
    if (*handed) return Claim(HandedOver{});
    // The running copy holds the lock but is not listening yet (or has just ended): try again.
    if (remaining_ms(deadline) == 0) return fail("Another copy of the program holds {} but does not answer", lock_path.string());
    ::poll(nullptr, 0, 20);
  }
}

SingleInstance::SingleInstance(int lock_fd, std::filesystem::path socket_path, std::unique_ptr<Listener> listener)
    : lock_fd_(lock_fd), socket_path_(std::move(socket_path)), listener_(std::move(listener)) {}

SingleInstance::~SingleInstance() {
  // The task's next wait ends it; the socket closes once it has.
  listener_->task->abort();
  (void)asio::co_spawn(listener_->executor, listener_->task->join(), asio::use_future).get();
  listener_.reset();
  ::unlink(socket_path_.c_str());
  ::close(lock_fd_);
}

}  // namespace qv::gui

#include "quarvelline/gui/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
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
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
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

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The address of the socket `name` in the folder open as `folder_fd`: its path, or, when that
// is longer than a socket address holds, the same file reached through the open folder.
Result<std::string> socket_address(const std::filesystem::path& path, int folder_fd) {
  std::string text = path.string();
  if (text.size() >= sizeof sockaddr_un{}.sun_path) {
    text = fmt::format("/proc/self/fd/{}/{}", folder_fd, path.filename().string());
  }
  if (text.size() >= sizeof sockaddr_un{}.sun_path) return fail("The socket path {} is too long", path.string());
  return text;
}

// What the later copy's attempt to reach the running one came to.
enum class Reached : std::uint8_t { handed_over, not_listening };

// Sends `message` to the running copy and waits for its answer until `deadline`; not_listening
// when nothing listens on `address` (yet, or any more).
asio::awaitable<Result<Reached>> hand_over(const std::string& address, const std::string& message,
                                           async::Timers& timers, async::Timers::TimePoint deadline) {
  Local::socket socket(co_await asio::this_coro::executor);
  auto [connect_error] = co_await socket.async_connect(Local::endpoint(address), use_tuple);
  if (connect_error) co_return Reached::not_listening;
  const std::string framed = message + "\n";
  auto sent = co_await async::with_deadline(timers, deadline, asio::async_write(socket, asio::buffer(framed), use_tuple));
  if (!sent) co_return fail("The running copy did not answer the hand-over in time");
  if (const auto [error, n] = *sent; error) {
    co_return fail("Failed to hand over to the running copy: {}", error.message());
  }
  std::string answer;
  char buffer[8];
  while (answer.size() < kAnswer.size()) {
    auto read = co_await async::with_deadline(timers, deadline, socket.async_read_some(asio::buffer(buffer), use_tuple));
    if (!read) co_return fail("The running copy did not answer the hand-over in time");
    const auto [error, n] = *read;
    if (error || n == 0) co_return fail("The running copy closed the hand-over without answering");
    answer.append(buffer, n);
  }
  if (answer != kAnswer) co_return fail("The running copy answered the hand-over with {:?}", answer);
  co_return Reached::handed_over;
}

// Changes in the runtime folder, for a later copy that finds the lock held and nobody listening:
// the running copy's socket appearing (it is renamed into place once it listens) and the lock
// file closed (its holder ended) are the moments to look again.
class FolderWatch {
 public:
  static Result<FolderWatch> open(asio::any_io_executor executor, const std::filesystem::path& folder) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return fail("Failed to watch the runtime folder {}: {}", folder.string(), errno_text(errno));
    if (::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_CLOSE_WRITE) < 0) {
      const int code = errno;
      ::close(fd);
      return fail("Failed to watch the runtime folder {}: {}", folder.string(), errno_text(code));
    }
    return FolderWatch(asio::posix::stream_descriptor(std::move(executor), fd));
  }

  // Until something changed in the folder since the last call, or `deadline`; false at the deadline.
  asio::awaitable<bool> changed(async::Timers& timers, async::Timers::TimePoint deadline) {
    auto woken = co_await async::with_deadline(timers, deadline,
                                               events_.async_wait(asio::posix::descriptor_base::wait_read, use_tuple));
    if (!woken) co_return false;
    alignas(inotify_event) char buffer[4096];
    while (::read(events_.native_handle(), buffer, sizeof buffer) > 0) {
    }
    co_return true;
  }

 private:
  explicit FolderWatch(asio::posix::stream_descriptor events) : events_(std::move(events)) {}
  asio::posix::stream_descriptor events_;
};

// A later copy: hands `message` over to the copy that holds `lock_fd`'s lock, waiting for it to
// listen (or to end, leaving the lock to this copy) until `deadline`. True when handed over,
// false when the lock came free.
asio::awaitable<Result<bool>> hand_over_or_take(int lock_fd, const std::filesystem::path& lock_path,
                                                const std::filesystem::path& folder, const std::string& address,
                                                const std::string& message, async::Timers& timers,
                                                async::Timers::TimePoint deadline) {
  auto watch = FolderWatch::open(co_await asio::this_coro::executor, folder);
  if (!watch) co_return std::unexpected(watch.error());
  // Watching before each look: a change after the look wakes the wait below.
  while (true) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) co_return false;
    if (errno != EWOULDBLOCK) co_return fail("Failed to lock {}: {}", lock_path.string(), errno_text(errno));
    auto reached = co_await hand_over(address, message, timers, deadline);
    if (!reached) co_return std::unexpected(reached.error());
    if (*reached == Reached::handed_over) co_return true;
    // The running copy holds the lock but is not listening yet (or has just ended).
    if (!co_await watch->changed(timers, deadline)) {
      co_return fail("Another copy of the program holds {} but does not answer", lock_path.string());
    }
  }
}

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
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail("Failed to open the lock file {}: {}", lock_path.string(), errno_text(errno));
  struct LockCloser {
    int fd;
    ~LockCloser() {
      if (fd >= 0) ::close(fd);
    }
  } lock_closer{lock_fd};
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail("Failed to lock {}: {}", lock_path.string(), errno_text(errno));
    auto handed = runtime.block_on(hand_over_or_take(lock_fd, lock_path, folder, *address, message, timers,
                                                     timers.deadline_after(wait)));
    if (!handed) return fail("Failed to hand over to the running copy: {}", handed.error().message());
    if (!*handed) return std::unexpected(handed->error());
    if (**handed) return Claim(HandedOver{});
  }
  // This copy is the first. It listens on a name of its own and then renames the socket into
  // place (over one a copy that died left behind), so that a later copy that finds the socket
  // finds it listening.
  const auto fresh_path = folder / fmt::format("{}.sock.new", name);
  auto fresh_address = socket_address(fresh_path, folder_fd);
  if (!fresh_address) return std::unexpected(fresh_address.error());
  ::unlink(fresh_path.c_str());
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) return fail("Failed to make a socket: {}", errno_text(errno));
  sockaddr_un bind_address{};
  bind_address.sun_family = AF_UNIX;
  std::memcpy(bind_address.sun_path, fresh_address->c_str(), fresh_address->size() + 1);
  const mode_t old_mask = ::umask(0077);
  const int bound = ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&bind_address), sizeof bind_address);
  ::umask(old_mask);
  if (bound != 0 || ::listen(listen_fd, 8) != 0 || ::rename(fresh_path.c_str(), socket_path.c_str()) != 0) {
    const int code = errno;
    ::close(listen_fd);
    ::unlink(fresh_path.c_str());
    return fail("Failed to listen on {}: {}", socket_path.string(), errno_text(code));
  }
  std::unique_ptr<Listener> listener;
  try {
    listener = std::make_unique<Listener>(runtime.executor(), listen_fd, std::move(on_second_instance), timers);
  } catch (const std::exception& e) {
    ::close(listen_fd);
    return fail("Failed to listen on {}: {}", socket_path.string(), e.what());
  }
  listener->task.emplace(async::spawn_on(listener->executor, listener->serve()));
  lock_closer.fd = -1;
  return Claim(std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, socket_path, std::move(listener))));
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

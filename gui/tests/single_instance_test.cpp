#include "quarvelline/gui/single_instance.h"
#include "quarvelline/testing/test_folder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/testing/watched_timers.h"

namespace qv::gui {
namespace {

// The listener's runtime: one task thread, as the shell gives it.
std::unique_ptr<async::Runtime> listener_runtime() {
  auto runtime = async::Runtime::create({.workers = 1, .blocking_threads = 1});
  EXPECT_TRUE(runtime) << runtime.error().message();
  return std::move(*runtime);
}

std::filesystem::path fresh_folder(std::string_view name) {
  return qv::testing::test_folder("single_instance") / name;
}

class Messages {
 public:
  SingleInstance::OnSecondInstance callback() {
    return [this](std::string m) {
      std::lock_guard lock(mutex_);
      got_.push_back(std::move(m));
      cv_.notify_all();
    };
  }
  std::string wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return got_.size() >= n; });
    return got_[n - 1];
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

int connect_raw(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SingleInstanceTest, ASecondClaimHandsOverToTheFirst) {
  const auto runtime = listener_runtime();
  qv::testing::WatchedTimers timers;
  const auto folder = fresh_folder("hand_over");
  Messages messages;
  auto first = SingleInstance::claim(folder, "app", "first", messages.callback(), *runtime, timers);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
  for (int i = 1; i <= 2; ++i) {
    auto second = SingleInstance::claim(folder, "app", "second " + std::to_string(i), nullptr, *runtime, timers);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*second));
    EXPECT_EQ(messages.wait_for(static_cast<std::size_t>(i)), "second " + std::to_string(i));
  }
  // Only the owner may use the socket and the lock.
  EXPECT_EQ(std::filesystem::status(folder / "app.sock").permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);
  // Once the first copy ends, the next start is the first again.
  first->emplace<SingleInstance::HandedOver>();
  EXPECT_FALSE(std::filesystem::exists(folder / "app.sock"));
  auto again = SingleInstance::claim(folder, "app", "", nullptr, *runtime, timers);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*again));
}

// A copy killed with SIGKILL leaves its socket behind; the kernel releases its lock.
TEST(SingleInstanceTest, ACopyKilledMidRunLeavesNothingInTheWay) {
  const auto folder = fresh_folder("killed");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto own = listener_runtime();  // the parent's threads are not in the child
    qv::testing::WatchedTimers timers;
    auto claim = SingleInstance::claim(folder, "app", "", nullptr, *own, timers);
    const char c = claim && std::holds_alternative<std::unique_ptr<SingleInstance>>(*claim) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    while (true) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_TRUE(std::filesystem::exists(folder / "app.sock"));
  const auto runtime = listener_runtime();
  qv::testing::WatchedTimers timers;
  Messages messages;
  auto claim = SingleInstance::claim(folder, "app", "", messages.callback(), *runtime, timers);
  ASSERT_TRUE(claim) << claim.error().message();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*claim));
  auto second = SingleInstance::claim(folder, "app", "after", nullptr, *runtime, timers);
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*second));
  EXPECT_EQ(messages.wait_for(1), "after");
}

// A client that connects and says nothing, or floods the socket, is dropped; later copies
// still hand over.
TEST(SingleInstanceTest, IdleAndFloodingClientsAreDropped) {
  const auto runtime = listener_runtime();
  qv::testing::WatchedTimers timers;
  const auto folder = fresh_folder("attack");
  Messages messages;
  auto first = SingleInstance::claim(folder, "app", "", messages.callback(), *runtime, timers);
  ASSERT_TRUE(first);
  const auto socket = std::get<std::unique_ptr<SingleInstance>>(*first)->socket_path();
  const int flood = connect_raw(socket);
  ASSERT_GE(flood, 0);
  const std::string big(SingleInstance::kMaxMessageBytes + 4096, 'x');
  std::size_t sent = 0;
  while (sent < big.size()) {
    const ssize_t n = ::send(flood, big.data() + sent, big.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  char answer[8];
  EXPECT_LE(::recv(flood, answer, sizeof answer, 0), 0);  // dropped without the answer
  ::close(flood);
  ASSERT_TRUE(timers.await_none()) << "the flooding connection's read still waits";
  // The listener takes one connection at a time: an idle one holds it until its read time-out,
  // and the later copy's hand-over is served then.
  const int idle = connect_raw(socket);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(timers.await_sleep(SingleInstance::kReadTimeout)) << "the idle connection's read has no time-out";
  std::optional<Result<SingleInstance::Claim>> second;
  std::thread later([&] { second = SingleInstance::claim(folder, "app", "real", nullptr, *runtime, timers); });
  timers.advance(SingleInstance::kReadTimeout);
  later.join();
  ASSERT_TRUE(*second) << (*second).error().message();
  EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(**second));
  EXPECT_EQ(messages.wait_for(1), "real");
  EXPECT_LE(::recv(idle, answer, sizeof answer, 0), 0);  // dropped without the answer
  ::close(idle);
}

// A later copy that finds the lock held and nobody listening waits for the folder to change, on
// its timers: it hands over once the holder listens, becomes the first once the holder ends, and
// gives up at its deadline.
TEST(SingleInstanceTest, ALaterCopyWaitsForTheHolderOnItsTimers) {
  using namespace std::chrono_literals;
  enum class Holder : std::uint8_t { listens, ends, stays_silent };
  const struct Case {
    std::string_view name;
    Holder holder;
  } cases[] = {{"listens", Holder::listens}, {"ends", Holder::ends}, {"stays silent", Holder::stays_silent}};
  const auto runtime = listener_runtime();
  constexpr auto wait = 10s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::WatchedTimers timers;
    const auto folder = fresh_folder(fmt::format("holder_{}", static_cast<int>(c.holder)));
    std::filesystem::create_directories(folder);
    // The holder: a copy that has taken the lock and does not listen yet.
    int lock_fd = ::open((folder / "app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd, 0);
    ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
    std::optional<Result<SingleInstance::Claim>> later;
    std::thread starting([&] { later = SingleInstance::claim(folder, "app", "late", nullptr, *runtime, timers, wait); });
    ASSERT_TRUE(timers.await_sleep(wait)) << "the later copy does not wait on its timers";
    std::string message;
    if (c.holder == Holder::listens) {
      // It listens as the program does: under another name, then renamed into place.
      const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, (folder / "app.sock.new").c_str(), sizeof a.sun_path - 1);
      ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(listening, 1), 0);
      ASSERT_EQ(::rename((folder / "app.sock.new").c_str(), (folder / "app.sock").c_str()), 0);
      pollfd p{listening, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, static_cast<int>(qv::testing::WatchedTimers::kBound / 1ms)), 1) << "no hand-over came";
      const int taken = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(taken, 0);
      char ch = 0;
      while (::recv(taken, &ch, 1, 0) == 1 && ch != '\n') message += ch;
      ASSERT_EQ(::send(taken, "ok\n", 3, MSG_NOSIGNAL), 3);
      ::close(taken);
      ::close(listening);
    } else if (c.holder == Holder::ends) {
      ::close(lock_fd);
      lock_fd = -1;
    } else {
      timers.advance(wait);
    }
    starting.join();
    if (lock_fd >= 0) ::close(lock_fd);
    ASSERT_TRUE(later.has_value());
    switch (c.holder) {
      case Holder::listens:
        ASSERT_TRUE(*later) << later->error().message();
        EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(**later));
        EXPECT_EQ(message, "late");
        break;
      case Holder::ends:
        ASSERT_TRUE(*later) << later->error().message();
        EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(**later));
        break;
      case Holder::stays_silent:
        ASSERT_FALSE(*later);
        EXPECT_EQ(later->error().message(),
                  fmt::format("Another copy of the program holds {} but does not answer", (folder / "app.lock").string()));
        break;
    }
  }
}

// A runtime folder deeper than a socket address holds still works; a socket name that alone
// is too long is an error.
TEST(SingleInstanceTest, LongRuntimeFoldersWork) {
  const auto runtime = listener_runtime();
  qv::testing::WatchedTimers timers;
  const auto folder = fresh_folder(std::string(120, 'd'));
  Messages messages;
  auto first = SingleInstance::claim(folder, "app", "", messages.callback(), *runtime, timers);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
  auto second = SingleInstance::claim(folder, "app", "deep", nullptr, *runtime, timers);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*second));
  EXPECT_EQ(messages.wait_for(1), "deep");
  auto too_long = SingleInstance::claim(fresh_folder("short"), std::string(120, 'n'), "", nullptr, *runtime, timers);
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().message().find("is too long"), std::string::npos);
}

}  // namespace
}  // namespace qv::gui

#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "quarvelline/base/error.h"

namespace qv::async {
class Runtime;
struct Timers;
}  // namespace qv::async

namespace qv::gui {

// Lets one copy of the program run per user: the first copy holds a lock file and listens on
// a Unix socket beside it (both in the runtime folder); a later copy finds the lock taken,
// hands its message to the running copy through the socket, waits for the answer and ends.

class SingleInstance {
 public:
  // Called on a thread of the runtime the listener runs on, with each later copy's message.
  using OnSecondInstance = std::function<void(std::string message)>;

  struct HandedOver {};
  using Claim = std::variant<std::unique_ptr<SingleInstance>, HandedOver>;

  // Takes the lock in `folder` (made if missing, mode 0700) and listens, as a task of `runtime`
  // with its read time-out kept by `timers` (both must outlive the claim), or hands `message`
  // over to the copy that holds it, waiting at most `wait` for it to answer.
  static Result<Claim> claim(const std::filesystem::path& folder, std::string_view name, const std::string& message,
                             OnSecondInstance on_second_instance, async::Runtime& runtime, async::Timers& timers,
                             std::chrono::milliseconds wait = std::chrono::seconds(10));

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  // Stops listening (waiting for the listener's task to end), removes the socket and releases
  // the lock. Not on a thread of the runtime.
  ~SingleInstance();

  const std::filesystem::path& socket_path() const { return socket_path_; }

  // A later copy's message is at most this long; a longer one is cut off and refused.
  static constexpr std::size_t kMaxMessageBytes = 64 * 1024;
  // A connection that sends nothing for this long is dropped.
  static constexpr std::chrono::milliseconds kReadTimeout{2000};

 private:
  struct Listener;
  SingleInstance(int lock_fd, std::filesystem::path socket_path, std::unique_ptr<Listener> listener);

  int lock_fd_;
  std::filesystem::path socket_path_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace qv::gui

#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "quarvelline/base/error.h"

namespace qv::gui {

// Lets one copy of the program run per user: the first copy holds a lock file and listens on
// a Unix socket beside it (both in the runtime folder); a later copy finds the lock taken,
// hands its message to the running copy through the socket, waits for the answer and ends.

class SingleInstance {
 public:
  // Called on the listening thread with each later copy's message.
  using OnSecondInstance = std::function<void(std::string message)>;

  struct HandedOver {};
  using Claim = std::variant<std::unique_ptr<SingleInstance>, HandedOver>;

  // Takes the lock in `folder` (made if missing, mode 0700) and listens, or hands `message`
  // over to the copy that holds it, waiting at most `wait` for it to answer.
  static Result<Claim> claim(const std::filesystem::path& folder, std::string_view name, const std::string& message,
                             OnSecondInstance on_second_instance,
                             std::chrono::milliseconds wait = std::chrono::seconds(10));

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  // Stops listening, removes the socket and releases the lock.
  ~SingleInstance();

  const std::filesystem::path& socket_path() const { return socket_path_; }

  // A later copy's message is at most this long; a longer one is cut off and refused.
  static constexpr std::size_t kMaxMessageBytes = 64 * 1024;
  // A connection that sends nothing for this long is dropped.
  static constexpr std::chrono::milliseconds kReadTimeout{2000};

 private:
  SingleInstance(int lock_fd, int listen_fd, int wake_fd[2], std::filesystem::path socket_path,
                 OnSecondInstance on_second_instance);
  void serve();

  int lock_fd_;
  int listen_fd_;
  int wake_read_;
  int wake_write_;
  std::filesystem::path socket_path_;
  OnSecondInstance on_second_instance_;
  std::thread thread_;
};

}  // namespace qv::gui

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quarvelline/base/error.h"

namespace qv::async {
class Runtime;
struct Timers;
}  // namespace qv::async

namespace qv::gui {

// The loopback listener of the desktop sign-in: the identity provider redirects the user's
// browser to http://localhost:{port}/..., the listener answers with a small page and hands the
// full redirect address, query included, to the page. It listens on 127.0.0.1 and ::1 on the
// first port of its list that is free on both, until it is cancelled.

inline constexpr std::uint16_t kSignInPorts[] = {53817, 53818, 53819};

class SignInListener {
 public:
  // Called on a thread of the listener's runtime with the port and the full redirect address.
  using OnRedirect = std::function<void(std::uint16_t port, std::string url)>;

  struct Options {
    std::vector<std::uint16_t> ports{std::begin(kSignInPorts), std::end(kSignInPorts)};
    std::string reply_page;  // the HTML shown in the browser tab
    OnRedirect on_redirect;
    // A connection that has not sent its request head within this time is dropped.
    std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};
    bool ipv6 = true;  // also listen on ::1 (when the machine has IPv6 at all)
  };

  // Binds the first free port and serves it as tasks of `runtime`, its read time-outs kept by
  // `timers` (both must outlive the listener). Fails with "no free port among 53817, 53818,
  // 53819" when each is taken.
  static Result<std::unique_ptr<SignInListener>> start(Options options, async::Runtime& runtime,
                                                       async::Timers& timers);

  SignInListener(const SignInListener&) = delete;
  SignInListener& operator=(const SignInListener&) = delete;
  // Cancels.
  ~SignInListener();

  std::uint16_t port() const { return port_; }
  // Closes the port and the connections, and waits for the listener's tasks to end (not on a
  // thread of its runtime); repeating it does nothing.
  void cancel();

  // A request head larger than this is answered 431 and dropped.
  static constexpr std::size_t kMaxHeadBytes = 16 * 1024;
  // More connections at once than this are closed at once.
  static constexpr std::size_t kMaxConnections = 32;

 private:
  struct Serving;
  SignInListener(std::uint16_t port, std::shared_ptr<Serving> serving);

  std::uint16_t port_;
  std::shared_ptr<Serving> serving_;
  bool cancelled_ = false;
};

}  // namespace qv::gui

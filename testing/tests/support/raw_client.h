// A blocking loopback client socket for tests that must send a server exactly the bytes a
// well-behaved client never would.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::testing {

class RawClient {
 public:
  // Connects to 127.0.0.1:`port`; connected() tells whether it worked.
  explicit RawClient(std::uint16_t port);
  RawClient(RawClient&& other) noexcept;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  RawClient& operator=(RawClient&&) = delete;
  ~RawClient();

  bool connected() const { return connected_; }

  // False once the server stopped taking bytes (it closed, or answered and closed).
  bool send(std::string_view bytes);

  struct Received {
    std::string bytes;
    bool closed = false;  // the server closed (or reset) the connection
  };
  // Everything the server sends until it closes, or until `limit` passes with the connection
  // still open (a bound for a broken server, not a delay the test waits out).
  Received read_to_close(std::chrono::milliseconds limit = std::chrono::seconds{10});
  // One answer: its head and a Content-Length body (none without the header), read without
  // waiting for a close.
  std::string read_answer(std::chrono::milliseconds limit = std::chrono::seconds{10});

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace qv::testing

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
  // The same, giving up when the connection is not made within `limit` (a listener whose
  // queue is full drops the attempt, and a blocking connect would wait for minutes).
  RawClient(std::uint16_t port, std::chrono::milliseconds limit);
  RawClient(RawClient&& other) noexcept;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  RawClient& operator=(RawClient&&) = delete;
  ~RawClient();

  bool connected() const { return connected_; }

  // False once the server stopped taking bytes (it closed, or answered and closed).
  bool send(std::string_view bytes);
  // Waits until the server's side has acknowledged every byte sent: they are in its socket,
  // whether or not the server has read them. False if that takes longer than `limit` (a bound
  // for a broken peer) or the socket failed.
  bool await_delivered(std::chrono::milliseconds limit = std::chrono::seconds{10});

  // Whether the server has closed (or reset) the connection, without waiting and without
  // taking any byte that it sent.
  bool peer_closed() const;
  // The socket, for a caller that waits on many clients at once with poll().
  int descriptor() const { return fd_; }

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
  // What the server sends until it holds `marker`, or until it closes or `limit` passes (the
  // bytes so far: the caller checks for the marker).
  std::string read_until(std::string_view marker, std::chrono::milliseconds limit = std::chrono::seconds{10});

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A WebSocket frame as a client sends it: `first` holds the FIN bit and the opcode; masked
// with a zero key, so the payload goes as written.
std::string websocket_client_frame(std::uint8_t first, std::string_view payload);
// Only the header of such a frame, announcing `length` bytes of payload.
std::string websocket_client_frame_header(std::uint8_t first, std::uint64_t length);

}  // namespace qv::testing

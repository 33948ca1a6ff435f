// The one loopback client of the tests that speak HTTP to a server byte for byte: it writes
// exactly the bytes it is given (a malformed request as readily as a sound one) and reads the
// server's answers whole, through Beast's HTTP parser, so a test sees the answer exactly as it
// came and also its status, fields and body (chunks decoded).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One answer of the server.
struct RawAnswer {
  std::string bytes;   // the answer as it came, head and body (with its chunk framing)
  int status = 0;      // 0 when no whole answer came
  HeaderList headers;  // in the order sent
  std::string body;    // the body, decoded from its chunks when chunked
  std::string error;   // why no whole answer came (a malformed answer, a close, the limit)

  bool complete() const { return status != 0; }
  // The first line of the answer ("HTTP/1.1 200 OK"), as it came.
  std::string status_line() const;
  // The first field of that name, in any letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// A blocking client socket connected to 127.0.0.1.
class RawClient {
 public:
  // Connects to 127.0.0.1:`port` once; connected() tells whether it worked.
  explicit RawClient(std::uint16_t port);
  // The same, giving up when the connection is not made within `limit` (a listener whose
  // queue is full drops the attempt, and a blocking connect would wait for minutes).
  RawClient(std::uint16_t port, std::chrono::milliseconds limit);
  // The same with a receive buffer of `receive_buffer` bytes (set before connecting): a client
  // that reads slowly or not at all soon holds the server's writes back.
  RawClient(std::uint16_t port, std::chrono::milliseconds limit, int receive_buffer);
  // Connects, trying again while nothing listens on the port yet (a server still binding),
  // until `limit` passes.
  static RawClient connect_within(std::uint16_t port, std::chrono::milliseconds limit);
  RawClient(RawClient&& other) noexcept;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  RawClient& operator=(RawClient&&) = delete;
  ~RawClient();

  bool connected() const { return connected_; }
  // The socket, for a caller that waits on many clients at once with poll().
  int descriptor() const { return fd_; }
  // This end's port (the server sees the connection coming from it); 0 when not connected.
  std::uint16_t local_port() const;

  // Writes `bytes` as they are. False once the server stopped taking bytes (it closed, or
  // answered and closed).
  bool send(std::string_view bytes);
  // Waits until the server's side has acknowledged every byte sent: they are in its socket,
  // whether or not the server has read them. False if that takes longer than `limit` (a bound
  // for a broken peer) or the socket failed.
  bool await_delivered(std::chrono::milliseconds limit = std::chrono::seconds{10});

  // Whether the server has closed (or reset) the connection, without waiting and without
  // taking any byte that it sent.
  bool peer_closed() const;
  // Drops what the server has sent so far, without waiting; whether the server has closed (or
  // reset) the connection. For attackers that never read what they are sent.
  bool drain();

  struct Received {
    std::string bytes;
    bool closed = false;  // the server closed (or reset) the connection
  };
  // Everything the server sends until it closes, or until `limit` passes with the connection
  // still open (a bound for a broken server, not a delay the test waits out). Bytes an earlier
  // read_answer took past its answer come first.
  Received read_to_close(std::chrono::milliseconds limit = std::chrono::seconds{10});

  // The next answer, without waiting for a close; what follows it stays for the next read.
  // `to_head`: the answer to a HEAD request, which has no body whatever its fields say.
  RawAnswer read_answer(std::chrono::milliseconds limit = std::chrono::seconds{10}, bool to_head = false);
  // What the server has sent, waiting up to `limit` for its first byte; empty when nothing came
  // (peer_closed() tells whether the server closed). Bytes an earlier read took come first.
  std::string read_some(std::chrono::milliseconds limit = std::chrono::seconds{10});
  // What the server sends until it holds `marker`, or until it closes or `limit` passes (the
  // bytes so far, taken whole: the caller checks for the marker).
  std::string read_until(std::string_view marker, std::chrono::milliseconds limit = std::chrono::seconds{10});

 private:
  RawClient() = default;
  // Waits for bytes until `until`; false when the server closed or the time ran out (`closed`
  // tells which).
  bool receive_more(std::chrono::steady_clock::time_point until, bool& closed);

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;  // bytes read and not yet taken by an answer
};

// A WebSocket frame as a client sends it: `first` holds the FIN bit and the opcode; masked
// with a zero key, so the payload goes as written.
std::string websocket_client_frame(std::uint8_t first, std::string_view payload);
// Only the header of such a frame, announcing `length` bytes of payload.
std::string websocket_client_frame_header(std::uint8_t first, std::uint64_t length);

}  // namespace qv::testing

/*
 * Gives tests a client on plain loopback sockets that can send arbitrary bytes and look at exactly
 * what comes back. Received bytes kept for the caller pass through receive_more into pending_,
 * from which the read methods take them. read_answer parses HTTP there and leaves the surplus for
 * the next call, while the other reads hand over everything they hold. Time limits become one
 * deadline at the start of a call, so several receives share it. The WebSocket helpers at the end
 * only build bytes, to be passed to send.
 */
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include "quarvelline/testing/raw_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <thread>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace qv::testing {
namespace {

using Clock = std::chrono::steady_clock;
namespace http = boost::beast::http;

// Milliseconds left until `until`, 0 once it passed.
int left_until(Clock::time_point until) {
  // The cast truncates, so with 0.9 ms left the deadline already counts as passed.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Folds ASCII letters only and ignores the locale, which is what header names need.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The connect blocks. The caller owns the returned descriptor; on failure it is closed here and -1
// returned.
int open_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// If no line end has arrived, find gives npos and all the bytes are returned.
std::string RawAnswer::status_line() const { return bytes.substr(0, bytes.find("\r\n")); }

// Ignores case and returns the first of several fields with the same name.
std::optional<std::string> RawAnswer::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return v;
  }
  return std::nullopt;
}

RawClient::RawClient(std::uint16_t port) : fd_(open_to(port)), connected_(fd_ >= 0) {}

RawClient::RawClient(std::uint16_t port, std::chrono::milliseconds limit) : RawClient(port, limit, 0) {}

// Bounds the connect by making the socket non-blocking for its duration. An early return leaves
// the descriptor in fd_, where the destructor closes it.
RawClient::RawClient(std::uint16_t port, std::chrono::milliseconds limit, int receive_buffer)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) return;
  // Has to precede connect, because TCP settles the window scale in the opening handshake.
  if (receive_buffer > 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0) return;
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool made = ::connect(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
  if (!made && errno == EINPROGRESS) {
    pollfd p{fd_, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    // A refused connect also makes the socket ready, so SO_ERROR has to tell success from failure.
    made = ::poll(&p, 1, left_until(Clock::now() + limit)) == 1 &&
           ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  // Restores the blocking flags, as send relies on a blocking socket to get all its bytes out.
  connected_ = made && ::fcntl(fd_, F_SETFL, flags) == 0;
}

// Retries while nothing listens on the port yet. The do loop makes at least one attempt even with
// a zero limit, and the limit is checked between attempts, not during one.
RawClient RawClient::connect_within(std::uint16_t port, std::chrono::milliseconds limit) {
  RawClient client;
  const auto until = Clock::now() + limit;
  do {
    client.fd_ = open_to(port);
    if (client.fd_ >= 0) break;
    std::this_thread::yield();
  } while (Clock::now() < until);
  client.connected_ = client.fd_ >= 0;
  return client;
}

// Leaves -1 behind so that the moved-from object's destructor does not close the descriptor.
RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_), pending_(std::move(other.pending_)) {}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns 0 when there is no connection or the lookup fails.
std::uint16_t RawClient::local_port() const {
  sockaddr_in own{};
  socklen_t length = sizeof own;
  if (!connected_ || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &length) != 0) return 0;
  return ntohs(own.sin_port);
}

// Loops because the kernel may take part of the bytes. MSG_NOSIGNAL turns a write to a closed
// connection into a false result instead of a SIGPIPE. After false, some bytes may already have
// gone out.
bool RawClient::send(std::string_view bytes) {
  if (!connected_) return false;
  while (!bytes.empty()) {
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// SIOCOUTQ counts the bytes the other side's TCP has not acknowledged. Zero means they reached its
// kernel, not that the program there has read them. The queue is checked before the deadline, so a
// zero limit still gets one look.
bool RawClient::await_delivered(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    int unacknowledged = 0;
    if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0) return false;
    if (unacknowledged == 0) return true;
    if (left_until(until) == 0) return false;
    std::this_thread::yield();
  }
}

// Peeks, so a waiting byte stays for the next read. Unread data hides a close: the result is false
// until that data has been taken. EAGAIN means open but silent.
bool RawClient::peer_closed() const {
  if (fd_ < 0) return true;
  char byte = 0;
  const auto n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Throws away what is buffered here and in the kernel, without waiting. True means the connection
// has ended, false that it is merely quiet.
bool RawClient::drain() {
  if (!connected_) return true;
  pending_.clear();
  char chunk[16384];
  for (;;) {
    const auto n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

// Adds at most one chunk to pending_. When it returns false, closed separates the two causes: true
// for an end or receive error, false when the wait brought no data.
bool RawClient::receive_more(Clock::time_point until, bool& closed) {
  closed = false;
  if (!connected_) {
    closed = true;
    return false;
  }
  char chunk[16384];
  const int left = left_until(until);
  if (left == 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, left) <= 0) return false;
  const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    closed = true;
    return false;
  }
  pending_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// On a timeout the bytes so far are still returned, with closed left false.
RawClient::Received RawClient::read_to_close(std::chrono::milliseconds limit) {
  Received out;
  const auto until = Clock::now() + limit;
  while (receive_more(until, out.closed)) {
  }
  out.bytes = std::exchange(pending_, {});
  return out;
}

// Buffered bytes are returned at once without touching the socket. An empty result can mean a
// timeout or a close.
std::string RawClient::read_some(std::chrono::milliseconds limit) {
  if (pending_.empty()) {
    bool closed = false;
    (void)receive_more(Clock::now() + limit, closed);
  }
  return std::exchange(pending_, {});
}

// Returns everything received, including bytes beyond the marker. On a timeout or close the result
// lacks the marker, so the caller has to check for it.
std::string RawClient::read_until(std::string_view marker, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  bool closed = false;
  while (pending_.find(marker) == std::string::npos && receive_more(until, closed)) {
  }
  return std::exchange(pending_, {});
}

// Feeds pending_ to the parser and receives more only when that runs dry. Status, headers and body
// are filled for a complete answer only; otherwise error is set and bytes holds what the parser
// consumed.
RawAnswer RawClient::read_answer(std::chrono::milliseconds limit, bool to_head) {
  RawAnswer answer;
  const auto until = Clock::now() + limit;
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  // An answer to HEAD may announce a length yet carry no body; without the skip the parser would
  // wait for one.
  parser.skip(to_head);
  // A test may look at answers of any size; the limits are the server's to keep.
  parser.header_limit(std::numeric_limits<std::uint32_t>::max());
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::system::error_code ec;
  while (!parser.is_done()) {
    if (!pending_.empty()) {
      const std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
      answer.bytes.append(pending_, 0, used);
      // Unconsumed bytes stay, either to be offered again with more data or as the start of the
      // next answer.
      pending_.erase(0, used);
      if (ec && ec != http::error::need_more) {
        answer.error = "a malformed answer: " + ec.message();
        return answer;
      }
      if (parser.is_done()) break;
      // Progress was made, so try the rest first. With used at 0 the parser needs more from the
      // socket.
      if (used > 0 && !pending_.empty()) continue;
    }
    bool closed = false;
    if (receive_more(until, closed)) continue;
    if (!closed) {
      answer.error = answer.bytes.empty() ? "no answer within the limit" : "the answer did not end within the limit";
      return answer;
    }
    // A body that runs to the close ends there; any other answer cut short stays incomplete.
    parser.put_eof(ec);
    if (ec || !parser.is_done()) {
      answer.error = answer.bytes.empty() ? "the server closed without an answer" : "the answer was cut short";
      return answer;
    }
  }
  const auto& message = parser.get();
  answer.status = static_cast<int>(message.result_int());
  for (const auto& field : message) answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  answer.body = message.body();
  return answer;
}

// Builds a masked header with the shortest length form. Length 5 gives 0x85, the mask bit plus 5;
// length 300 gives 0xFE, then 01 2C. From 65536 on, 0xFF and eight length bytes follow.
std::string websocket_client_frame_header(std::uint8_t first, std::uint64_t length) {
  std::string out(1, static_cast<char>(first));
  if (length < 126) {
    out += static_cast<char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    out += '\xFE';
    for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  } else {
    out += '\xFF';
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  }
  out += std::string(4, '\0');
  return out;
}

// The header always matches the payload here; to announce a different length, call
// websocket_client_frame_header directly.
std::string websocket_client_frame(std::uint8_t first, std::string_view payload) {
  return websocket_client_frame_header(first, payload.size()) + std::string(payload);
}

}  // namespace qv::testing

/*
 * Implements the raw client over plain POSIX socket calls. The constructors connect to loopback
 * and leave the result in connected_; the object owns the descriptor and closes it when destroyed.
 * The reading methods share one scheme: fix a deadline once, poll for the time still left, then
 * receive a chunk, so a server that trickles bytes can't stretch the limit. The frame helpers at
 * the end only build bytes, which the caller passes to send().
 */
#include "support/raw_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace qv::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `until`, 0 once it passed.
int left_until(Clock::time_point until) {
  // The cast truncates, so with 0.9 ms left this gives 0 and callers treat the deadline as passed.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

RawClient::RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
}

RawClient::RawClient(std::uint16_t port, std::chrono::milliseconds limit) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  if (fd_ < 0) return;
  const int flags = ::fcntl(fd_, F_GETFL);
  // Non-blocking mode makes connect() return at once, so poll() can bound the wait; the old flags
  // are kept to be put back.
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
    // Writable alone does not mean connected: a refused attempt wakes poll() too, and SO_ERROR
    // tells the two apart.
    made = ::poll(&p, 1, left_until(Clock::now() + limit)) == 1 &&
           ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  // Blocking mode is restored, since send() below takes any result of 0 or less as a failure and
  // has no retry for a full buffer.
  connected_ = made && ::fcntl(fd_, F_SETFL, flags) == 0;
}

// Leaves -1 behind so that just one of the two objects closes the descriptor.
RawClient::RawClient(RawClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process. A short write is carried on from where it stopped.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawClient::peer_closed() const {
  if (fd_ < 0) return true;
  char byte = 0;
  const auto n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // 0 is an orderly end. Having no data yet, or being interrupted, says nothing about the peer, so
  // those errors don't count as closed.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool RawClient::await_delivered(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    int unacknowledged = 0;
    // SIOCOUTQ reports the bytes in the send queue that the peer's TCP has not acknowledged yet.
    if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0) return false;
    if (unacknowledged == 0) return true;
    if (left_until(until) == 0) return false;
    std::this_thread::yield();
  }
}

RawClient::Received RawClient::read_to_close(std::chrono::milliseconds limit) {
  Received out;
  const auto until = Clock::now() + limit;
  char chunk[16384];
  for (;;) {
    const int left = left_until(until);
    if (left == 0) return out;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return out;
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      // A receive error such as a reset counts as closed as well; a timeout returns earlier with
      // closed still false.
      out.closed = true;
      return out;
    }
    out.bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string RawClient::read_answer(std::chrono::milliseconds limit) {
  std::string got;
  const auto until = Clock::now() + limit;
  char chunk[4096];
  for (;;) {
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto at = got.find("Content-Length: ");
      // 16 is the length of "Content-Length: ". A match beyond the head belongs to the body and is
      // ignored. With the head's end at 40 and a length of 5, at least 49 bytes are needed.
      const std::size_t length = at == std::string::npos || at > end ? 0 : std::stoul(got.substr(at + 16));
      if (got.size() >= end + 4 + length) return got;
    }
    const int left = left_until(until);
    if (left == 0) return got;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return got;
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return got;
    got.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string RawClient::read_until(std::string_view marker, std::chrono::milliseconds limit) {
  std::string got;
  const auto until = Clock::now() + limit;
  char chunk[16384];
  while (got.find(marker) == std::string::npos) {
    const int left = left_until(until);
    if (left == 0) return got;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return got;
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return got;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

std::string websocket_client_frame_header(std::uint8_t first, std::uint64_t length) {
  std::string out(1, static_cast<char>(first));
  // A client's frame sets the mask bit 0x80 beside the 7-bit length. 126 and 127 announce a 2-byte
  // or 8-byte length in network order: 300 gives FE 01 2C.
  if (length < 126) {
    out += static_cast<char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    out += '\xFE';
    for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  } else {
    out += '\xFF';
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  }
  // The masking key of four zero bytes: XOR with it leaves the payload unchanged.
  out += std::string(4, '\0');
  return out;
}

std::string websocket_client_frame(std::uint8_t first, std::string_view payload) {
  return websocket_client_frame_header(first, payload.size()) + std::string(payload);
}

}  // namespace qv::testing

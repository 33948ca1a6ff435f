#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace qv::net {

// Why a network exchange failed. `kind` lets callers tell a failure to reach the peer (worth a
// retry) from a request that could never be sent or an answer that could not be read.
class NetError {
 public:
  enum class Kind : std::uint8_t {
    invalid_request,  // bad URL or header, or a request refused before anything was sent
    connect,          // name resolution, TCP connect or TLS handshake failed
    timeout,          // the deadline passed
    io,               // sending the request or receiving the answer's head failed
    body,             // the answer's head arrived but its body could not be received
    too_large,        // the answer (body, message) is over its size limit
    redirect,         // a redirect could not be followed
    handshake,        // the peer refused the WebSocket handshake or chose no fitting subprotocol
    closed,           // the connection is closed
    cancelled,        // the waiting task was cancelled
  };

  NetError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

  // True when the peer was not reached or did not answer: connect, timeout and I/O failures.
  bool is_connection_failure() const noexcept {
    return kind_ == Kind::connect || kind_ == Kind::timeout || kind_ == Kind::io;
  }

  friend bool operator==(const NetError&, const NetError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace qv::net

#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/error_table.h"

namespace qv::engine::core::config {

// The desktop shell serves its page under this custom URI scheme (as scheme://localhost) and,
// in its plain HTTP form, from http://quarvelline.localhost.
inline constexpr std::string_view kDesktopScheme = "quarvelline";
inline constexpr std::string_view kDesktopHttpHost = "quarvelline.localhost";

inline constexpr std::array<std::string_view, 3> DEFAULT_ALLOWED_ORIGINS = {
    "http://quarvelline.localhost", "quarvelline://localhost", "http://localhost:3000"};

// An IP address and port the API listens on.
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first four for IPv4
  std::uint16_t port = 0;

  std::string address_text() const;  // 127.0.0.1, ::1
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

enum class ServerConfigErrorKind : std::uint8_t { EmptyHosts, NotAnIpAddress, NotLoopback };

class ServerConfigError : public TabledError<ServerConfigError, ServerConfigErrorKind> {
 public:
  static constexpr std::array forms{
      Form{Kind::EmptyHosts, "server.hosts is empty, so the engine would listen on nothing"},
      Form{Kind::NotAnIpAddress,  // the quoted entry, the reason
           "server.hosts entry {} is not an IP address ({}) \u2014 write 127.0.0.1 or ::1, not a hostname"},
      Form{Kind::NotLoopback,
           "server.hosts entry {} is not a loopback address; the engine listens on 127.0.0.0/8 and ::1 only"},
  };

  static ServerConfigError empty_hosts() { return {of<Kind::EmptyHosts>}; }
  static ServerConfigError not_an_ip_address(std::string entry, std::string reason);
  static ServerConfigError not_loopback(std::string address_text) {
    return {of<Kind::NotLoopback>, std::move(address_text)};
  }

 private:
  using TabledError::TabledError;
};

// One entry of server.hosts: kept as written; checked when the API starts.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;

  // The host must be a loopback IP literal (127.0.0.0/8 or exactly ::1).
  Result<SocketAddress, ServerConfigError> socket_address() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

std::vector<Endpoint> default_server_hosts();  // 127.0.0.1:8080
std::vector<std::string> default_allowed_origins();

// The `server` section.
struct Server {
  std::vector<Endpoint> hosts = default_server_hosts();
  std::vector<std::string> allowed_origins = default_allowed_origins();

  // Every entry of `hosts` in order; an empty list or the first bad entry fails.
  Result<std::vector<SocketAddress>, ServerConfigError> socket_addresses() const;
  friend bool operator==(const Server&, const Server&) = default;
};

struct AllowedOriginError {
  std::string entry;   // as configured
  std::string reason;
  std::string message() const;
};

// A plain origin (http, https or the desktop scheme; a host; no credentials, path, query or
// fragment) in its normalised ASCII form: "HTTP://LocalHost:80/" gives "http://localhost".
Result<std::string, AllowedOriginError> validate_allowed_origin(std::string_view text);

}  // namespace qv::engine::core::config

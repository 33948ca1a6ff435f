#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"

namespace qv::net {

// An absolute http, https, ws or wss address split into the parts a client connects with.
struct Url {
  std::string scheme{};  // lower case: "http", "https", "ws" or "wss"
  std::string host{};    // as written, without the brackets of an IPv6 literal
  std::uint16_t port = 0;  // the scheme's default port when the address names none
  std::string target{};  // path and query, "/" when the address has no path
  bool explicit_port = false;

  bool is_tls() const { return scheme == "https" || scheme == "wss"; }
  // The host names the local machine: 127.0.0.0/8, ::1 or "localhost".
  bool is_loopback() const;
  // The value of a Host header for this address: host, and ":port" when it is not the default.
  std::string host_header() const;
  // scheme://host[:port]target
  std::string text() const;

  // Parses an absolute address; only the four schemes above are accepted.
  static Result<Url> parse(std::string_view text);
  // Resolves `reference` (absolute, or relative to this address) as a browser would.
  Result<Url> resolve(std::string_view reference) const;
};

// True when `host` is an IP literal (IPv4 dotted, or IPv6 without brackets).
bool is_ip_literal(std::string_view host);

}  // namespace qv::net

// Absolute addresses for the network clients, read with Boost.URL.
#include "quarvelline/base/net/url.h"

#include "quarvelline/base/async/asio.h"
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "quarvelline/base/net/http_message.h"

namespace qv::net {
namespace {

// Callers pass a scheme that from_view has already lowercased and limited to four values, so the
// fallback of 80 means http or ws.
std::uint16_t default_port(std::string_view scheme) {
  return (scheme == "https" || scheme == "wss") ? 443 : 80;
}

// Copies what it keeps out of the view, so the Url does not depend on `text` afterwards. `text`
// itself is used only for error messages.
Result<Url> from_view(const boost::urls::url_view& u, std::string_view text) {
  Url out;
  out.scheme = std::string(u.scheme());
  // Schemes are case-insensitive, while the checks here and in default_port compare lowercase
  // text: "HTTPS" becomes "https" and gets port 443.
  for (auto& c : out.scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (out.scheme != "http" && out.scheme != "https" && out.scheme != "ws" && out.scheme != "wss") {
    return fail("the address {} does not use http, https, ws or wss", text);
  }
  if (!u.has_authority() || u.encoded_host().empty()) return fail("the address {} names no host", text);
  if (u.has_userinfo()) return fail("the address {} carries user information, which is not sent", text);
  out.host = u.host_address();
  // host_address() is percent-decoded, so an encoded line break or NUL would show up here. The
  // explicit length 4 keeps the NUL in the set; without it the literal would end there and the
  // space would be lost too.
  if (out.host.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos) {
    return fail("the address {} has an invalid host", text);
  }
  if (u.has_port()) {
    // port_number() gives 0 for a value that does not fit 16 bits, so "70000" is refused along
    // with "0" and an empty port.
    if (u.port().empty() || u.port().size() > 5 || u.port_number() == 0) {
      return fail("the address {} has an invalid port", text);
    }
    out.port = u.port_number();
    out.explicit_port = true;
  } else {
    out.port = default_port(out.scheme);
  }
  out.target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) {
    out.target += '?';
    out.target += std::string_view(u.encoded_query());
  }
  return out;
}

}  // namespace

bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

bool Url::is_loopback() const {
  if (iequals(host, "localhost")) return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::string Url::host_header() const {
  // `host` is stored without brackets, and only an IPv6 literal contains a colon, so "::1" becomes
  // "[::1]" before a port is appended.
  std::string h = host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
  if (port != default_port(scheme)) h += fmt::format(":{}", port);
  return h;
}

std::string Url::text() const {
  std::string h = host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
  if (explicit_port || port != default_port(scheme)) h += fmt::format(":{}", port);
  return fmt::format("{}://{}{}", scheme, h, target);
}

Result<Url> Url::parse(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) {
    // A fragment is not part of an absolute URI; clients never send it, so drop it.
    auto ref = boost::urls::parse_uri(text);
    if (!ref) return fail("the address {} is not a valid absolute URL", text);
    return from_view(*ref, text);
  }
  return from_view(*parsed, text);
}

Result<Url> Url::resolve(std::string_view reference) const {
  auto ref = boost::urls::parse_uri_reference(reference);
  if (!ref) return fail("the address {} is not a valid URL reference", reference);
  const std::string base_text = text();
  auto base = boost::urls::parse_uri(base_text);
  if (!base) return fail("the address {} is not a valid absolute URL", base_text);
  boost::urls::url dest;
  auto done = boost::urls::resolve(*base, *ref, dest);
  if (!done) return fail("the address {} cannot be resolved against {}", reference, base_text);
  dest.remove_fragment();
  return Url::parse(dest.buffer());
}

}  // namespace qv::net

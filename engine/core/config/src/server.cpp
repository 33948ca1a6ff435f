/*
 * Turns configured listen hosts and allowed origins into checked values, or into an error that
 * names the reason. A listen host is read as an IP literal, never looked up as a name, and must be
 * a loopback address before it becomes a SocketAddress. An origin goes through a small URL parser,
 * whose host step decodes and maps the name and settles whether it is really an IPv4 address. It
 * is then written back in one normal form, so different spellings of the same origin end as the
 * same text. Both paths share the IPv6 writer, and no state is kept between calls.
 */
#include "quarvelline/engine/core/config/server.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <cstring>

#include <fmt/format.h>

#include "document.h"
#include "text.h"

namespace qv::engine::core::config {
namespace {

// ---- IP literals ----

// How an IPv4 address mapped into IPv6 (::ffff:a.b.c.d) is written: in dotted form, as the
// standard text of an address does (RFC 5952), or in hexadecimal pieces like any other, as the
// URL Standard writes a host.
enum class MappedIpv4 : std::uint8_t { dotted, hexadecimal };

// Joins the 16 bytes, high byte first, into eight pieces and writes them in small hex without
// leading zeros. Fifteen zero bytes and a final 1 give "::1".
std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes, MappedIpv4 mapped) {
  std::uint16_t pieces[8];
  for (std::size_t i = 0; i < 8; ++i) {
    pieces[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
  if (mapped == MappedIpv4::dotted && pieces[0] == 0 && pieces[1] == 0 && pieces[2] == 0 && pieces[3] == 0 &&
      pieces[4] == 0 && pieces[5] == 0xFFFF) {
    return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  }
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // The strict comparison lets the earlier of two equal runs win: 1:0:0:2:0:0:3:4 becomes
    // 1::2:0:0:3:4.
    if (j - i > best_length && j - i >= 2) best_start = i, best_length = j - i;
    i = j;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    // best_start stays 8 when no run was found, so this test then never holds.
    if (i == best_start) {
      // After an earlier piece one colon is already written and one more completes the "::"; only
      // a run at the very start needs both.
      out += i == 0 ? "::" : ":";
      // Stops one short, because the loop's own ++i takes the last step past the run.
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out.push_back(':');
  }
  return out;
}

// ---- WHATWG URL parsing, as far as an origin needs it ----

struct ParsedUrl {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised: domains in ASCII small letters, IPv6 in brackets
  // Empty when no port is written, when nothing follows the colon, and when the port is the
  // scheme's default.
  std::optional<std::uint16_t> port;
  std::string path;
  // The two flags record that a "?" or "#" was present even with nothing after it, since either
  // one rules out an origin.
  bool has_query = false;
  bool has_fragment = false;
};

// For these schemes parse_url takes a backslash as a slash, accepts any number of slashes before
// the host and turns an empty path into "/".
constexpr bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

constexpr bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Runs on a name that is already percent-decoded, so a "%" found here was itself written as "%25"
// or began no valid escape.
constexpr bool is_forbidden_domain_code_point(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || byte < 0x20 || c == '%' || byte == 0x7f;
}

// One part of a WHATWG IPv4 address: decimal, 0x hex or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  // The prefix picks the base, so "0x7f" and "0177" both give 127, while a lone "0" stays decimal.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  // Only a bare "0x" has nothing left at this point, and it counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : part) {
    int digit = -1;
    if (is_ascii_digit(c)) digit = c - '0';
    else if (base == 16 && to_ascii_lower(c) >= 'a' && to_ascii_lower(c) <= 'f') digit = to_ascii_lower(c) - 'a' + 10;
    // Also refuses digits outside the base, such as the 8 in "08", which is read as octal.
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // already too large; keep it bounded
  }
  return value;
}

// The labels of a domain, an empty last one kept (a trailing dot).
std::vector<std::string_view> split_labels(std::string_view domain) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = domain.find('.', start);
    parts.push_back(domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Looks at the last label alone, after dropping one trailing dot. If it is numeric the whole
// domain must be a valid IPv4 address, so "a.1" is refused later and not kept as a name.
bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_labels(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // Catches labels such as "08", which ipv4_number refuses although they are all digits.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

Result<std::string, std::string> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = split_labels(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
  }
  // The last part fills all the bytes the earlier parts leave: it must be below 2^8 with four
  // parts, 2^24 with two and 2^32 with one. An oversized part was capped at 2^32, which fails each
  // of these limits. The size check above keeps the shift from going wrong.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  // Earlier parts fill the address from the top byte down. "127.1" gives 1 + (127 << 24) =
  // 2130706433, which is written 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// Returns the host in its normal form: a bracketed IPv6 address, a dotted IPv4 address or a
// lower-case ASCII domain. The order matters, as decoding and IDNA mapping can produce characters
// and digits that the later checks must see.
Result<std::string, std::string> parse_special_host(std::string_view input) {
  if (input.starts_with('[')) {
    // The size test refuses "[]", which has no address between its brackets.
    if (!input.ends_with(']') || input.size() < 3) return std::unexpected("invalid IPv6 address");
    const std::string literal(input.substr(1, input.size() - 2));
    std::array<std::uint8_t, 16> bytes{};
    if (::inet_pton(AF_INET6, literal.c_str(), bytes.data()) != 1) return std::unexpected("invalid IPv6 address");
    return fmt::format("[{}]", ipv6_text(bytes, MappedIpv4::hexadecimal));
  }
  if (input.empty()) return std::unexpected("empty host");
  const std::string decoded = text::percent_decode(input, text::PlusSign::kept);
  bool ascii = true;
  for (const char c : decoded) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string domain;
  // Plain ASCII names only need lower case. Names with other characters, or with a label that
  // already starts with "xn--", go through libidn2, which converts or checks them.
  bool needs_idna = !ascii;
  if (ascii) {
    domain = ascii_lower(decoded);
    for (std::size_t at = 0; at < domain.size();) {
      if (domain.compare(at, 4, "xn--") == 0) needs_idna = true;
      const auto dot = domain.find('.', at);
      if (dot == std::string::npos) break;
      at = dot + 1;
    }
  }
  if (needs_idna) {
    // Percent-decoding can yield any bytes, so the text is checked before it is handed over as
    // UTF-8.
    if (!text::is_valid_utf8(decoded)) return std::unexpected("invalid international domain name");
    char* output = nullptr;
    // libidn2 allocates the output, so it has to be released with idn2_free on the failure path as
    // well as after the copy.
    const int rc = ::idn2_to_ascii_8z(decoded.c_str(), &output, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || output == nullptr) {
      ::idn2_free(output);
      return std::unexpected("invalid international domain name");
    }
    domain = ascii_lower(output);
    ::idn2_free(output);
  }
  if (domain.empty()) return std::unexpected("empty host");
  // Checks the decoded and mapped name, so "a%2Fb", which has become "a/b", is refused here.
  for (const char c : domain) {
    if (is_forbidden_domain_code_point(c)) return std::unexpected("invalid domain character");
  }
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

// Host of a scheme that is not special: no decoding, IDNA or IPv4 reading takes place, and the
// letter case is kept. Only the bracketed IPv6 form shares the other parser.
Result<std::string, std::string> parse_opaque_host(std::string_view input) {
  if (input.starts_with('[')) return parse_special_host(input);
  std::string out;
  for (const char c : input) {
    if (c != '%' && is_forbidden_host_code_point(c)) return std::unexpected("invalid domain character");
    const auto byte = static_cast<unsigned char>(c);
    // Works byte by byte, so a two-byte UTF-8 character such as C3 A9 becomes "%C3%A9".
    if (byte < 0x20 || byte >= 0x7f) {
      out += fmt::format("%{:02X}", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Moves one index through scheme, authority and path, then only notes whether a query or fragment
// follows. Accepting a URL here does not make it an origin; validate_allowed_origin applies those
// rules to the result.
Result<ParsedUrl, std::string> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks inside are removed.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (const char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  ParsedUrl url;
  std::size_t i = 0;
  if (input.empty() || !is_ascii_alpha(input[0])) return std::unexpected("relative URL without a base");
  while (i < input.size() && (is_ascii_alnum(input[i]) || input[i] == '+' || input[i] == '-' || input[i] == '.')) ++i;
  if (i == input.size() || input[i] != ':') return std::unexpected("relative URL without a base");
  url.scheme = ascii_lower(std::string_view(input).substr(0, i));
  ++i;
  const bool special = is_special(url.scheme);
  const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special) {
    while (i < input.size() && is_slash(input[i])) ++i;
    has_authority = true;
  } else if (input.compare(i, 2, "//") == 0) {
    i += 2;
    has_authority = true;
  }
  if (has_authority) {
    std::size_t end = i;
    while (end < input.size() && !is_slash(input[end]) && input[end] != '?' && input[end] != '#') ++end;
    std::string_view authority = std::string_view(input).substr(i, end - i);
    i = end;
    // The last "@" ends the user information, so in "a@b@host" the host is "host" and the user
    // name "a@b".
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const auto userinfo = authority.substr(0, at);
      const auto colon = userinfo.find(':');
      url.username = std::string(userinfo.substr(0, colon));
      if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
      authority = authority.substr(at + 1);
      if (authority.empty()) return std::unexpected("empty host");
    }
    // host[:port], the colon of an IPv6 literal being inside its brackets
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t k = 0; k < authority.size(); ++k) {
      if (authority[k] == '[') in_brackets = true;
      if (authority[k] == ']') in_brackets = false;
      // Stops at the first colon outside brackets. A second one, as in "host:80:90", lands in the
      // port text and fails the digit check.
      if (authority[k] == ':' && !in_brackets) {
        colon = k;
        break;
      }
    }
    const auto host_text = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      const auto port_text = authority.substr(colon + 1);
      if (!port_text.empty()) {
        std::uint32_t port = 0;
        for (const char c : port_text) {
          if (!is_ascii_digit(c)) return std::unexpected("invalid port number");
          port = port * 10 + static_cast<std::uint32_t>(c - '0');
          // Checking after each digit also keeps the sum from overflowing, however long the port
          // text is.
          if (port > 65535) return std::unexpected("invalid port number");
        }
        // A scheme without a default port compares unequal to any number, so its port is kept. For
        // http, 80 is dropped and 8080 is kept.
        if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
      }
    }
    if (special && url.scheme != "file") {
      if (host_text.empty()) return std::unexpected("empty host");
      auto host = parse_special_host(host_text);
      if (!host) return std::unexpected(host.error());
      url.host = std::move(*host);
    } else if (!host_text.empty()) {
      auto host = parse_opaque_host(host_text);
      if (!host) return std::unexpected(host.error());
      url.host = std::move(*host);
    }
  }
  std::size_t path_end = i;
  while (path_end < input.size() && input[path_end] != '?' && input[path_end] != '#') ++path_end;
  url.path = input.substr(i, path_end - i);
  if (special) {
    for (char& c : url.path) c = c == '\\' ? '/' : c;
    if (url.path.empty()) url.path.assign(1, '/');
  }
  if (path_end < input.size() && input[path_end] == '?') {
    url.has_query = true;
    // Becomes npos when no "#" follows the query, which the next test has to rule out before
    // indexing.
    path_end = input.find('#', path_end);
  }
  if (path_end != std::string::npos && path_end < input.size() && input[path_end] == '#') url.has_fragment = true;
  return url;
}

}  // namespace

std::string SocketAddress::address_text() const {
  if (!v6) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  return ipv6_text(bytes, MappedIpv4::dotted);
}

ServerConfigError ServerConfigError::not_an_ip_address(std::string entry, std::string reason) {
  return {of<Kind::NotAnIpAddress>, quoted_form(entry), std::move(reason)};
}

// Tries IPv4 first, then IPv6. A name such as "localhost" matches neither and is refused, because
// nothing is resolved here.
Result<SocketAddress, ServerConfigError> Endpoint::socket_address() const {
  const std::string literal(text::trim_white_space(host));
  SocketAddress address;
  address.port = port;
  if (::inet_pton(AF_INET, literal.c_str(), address.bytes.data()) == 1) {
    if (address.bytes[0] != 127) return std::unexpected(ServerConfigError::not_loopback(address.address_text()));
    return address;
  }
  address.v6 = true;
  if (::inet_pton(AF_INET6, literal.c_str(), address.bytes.data()) == 1) {
    constexpr std::array<std::uint8_t, 16> loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (address.bytes != loopback) return std::unexpected(ServerConfigError::not_loopback(address.address_text()));
    return address;
  }
  return std::unexpected(ServerConfigError::not_an_ip_address(host, "invalid IP address syntax"));
}

std::vector<Endpoint> default_server_hosts() { return {Endpoint{"127.0.0.1", 8080}}; }

std::vector<std::string> default_allowed_origins() {
  return {DEFAULT_ALLOWED_ORIGINS.begin(), DEFAULT_ALLOWED_ORIGINS.end()};
}

// Keeps the order and any duplicates of the configured hosts. The first bad entry fails the whole
// list, so a caller never gets part of it.
Result<std::vector<SocketAddress>, ServerConfigError> Server::socket_addresses() const {
  if (hosts.empty()) return std::unexpected(ServerConfigError::empty_hosts());
  std::vector<SocketAddress> out;
  for (const auto& endpoint : hosts) {
    auto address = endpoint.socket_address();
    if (!address) return std::unexpected(address.error());
    out.push_back(*address);
  }
  return out;
}

std::string AllowedOriginError::message() const {
  return fmt::format(
      "server.allowed_origins entry {} is not an origin ({}); write scheme://host or scheme://host:port, for "
      "example http://localhost:5173",
      quoted_form(entry), reason);
}

Result<std::string, AllowedOriginError> validate_allowed_origin(std::string_view text) {
  const auto refuse = [&](std::string reason) {
    return std::unexpected(AllowedOriginError{std::string(text), std::move(reason)});
  };
  auto url = parse_url(text::trim_white_space(text));
  if (!url) return refuse(url.error());
  if (url->scheme != "http" && url->scheme != "https" && url->scheme != kDesktopScheme) {
    return refuse(fmt::format("the scheme must be http, https or {}", kDesktopScheme));
  }
  if (!url->host || url->host->empty()) return refuse("there is no host");
  if (!url->username.empty() || !url->password.empty()) return refuse("an origin carries no credentials");
  // A path of "/" must pass, because parse_url gives one to every http or https URL that has no
  // path.
  if ((!url->path.empty() && url->path != "/") || url->has_query || url->has_fragment) {
    return refuse("an origin has no path, query or fragment");
  }
  if (url->scheme == kDesktopScheme) {
    if (url->port) return refuse(fmt::format("an origin of the {} scheme has no port", kDesktopScheme));
    // The opaque host parser kept the letter case, so it is lowered here.
    return fmt::format("{}://{}", url->scheme, ascii_lower(*url->host));
  }
  if (url->port) return fmt::format("{}://{}:{}", url->scheme, *url->host, *url->port);
  return fmt::format("{}://{}", url->scheme, *url->host);
}

}  // namespace qv::engine::core::config

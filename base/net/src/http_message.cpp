// Header fields and the small rules shared by the HTTP client and server.
#include "quarvelline/base/net/http_message.h"

#include <algorithm>

namespace qv::net {
namespace {

// ASCII only and independent of the locale; other bytes stay as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from `b` as `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

void HttpHeaders::set(std::string name, std::string value) {
  // Removes every field of that name in any letter case, and runs before `name` is moved from.
  remove(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

// Returns the first match. The view points into the stored field, so it must not be used after
// that field is changed or removed.
std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) out.emplace_back(v);
  }
  return out;
}

Status<> check_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
    return fail("the header name \"{}\" is not a valid HTTP token", name);
  }
  // The length 3 is given explicitly, since the NUL would otherwise end the set after two
  // characters.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return fail("the value of the header {} holds a line break or a NUL byte", name);
  }
  return {};
}

// Collects the names from all such headers in order: "chat, , v2" gives "chat" and "v2".
std::vector<std::string> offered_subprotocols(const HttpHeaders& headers) {
  constexpr std::string_view space = " \t\r\n\f";
  std::vector<std::string> out;
  for (std::string_view line : headers.get_all("Sec-WebSocket-Protocol")) {
    while (!line.empty()) {
      auto comma = line.find(',');
      std::string_view piece = line.substr(0, comma);
      // The line moves past the piece before the blank check, so `continue` still makes progress.
      line = comma == std::string_view::npos ? std::string_view{} : line.substr(comma + 1);
      auto first = piece.find_first_not_of(space);
      if (first == std::string_view::npos) continue;
      auto last = piece.find_last_not_of(space);
      out.emplace_back(piece.substr(first, last - first + 1));
    }
  }
  return out;
}

}  // namespace qv::net

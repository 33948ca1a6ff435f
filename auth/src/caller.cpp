/*
 * Takes a request from its headers to a caller, and words the refusal when that fails. resolve()
 * runs three steps, each ending the chain with its own rejection: bearer_token finds the
 * credential, the verifier checks it, and from_identity insists on a subject. A rejection is then
 * rendered twice, by log_refusal for the log and by refusal_body for the client, both from the
 * same message.
 */
#include "quarvelline/auth/caller.h"

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/time_codec.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/base/text.h"

namespace qv::auth {

namespace {

constexpr log::Target auth_log{"AUTH"};

// Visible ASCII, space or tab only.
bool valid_text(std::string_view v) {
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
  }
  return true;
}

std::string_view trim_blank(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

namespace {

// The remainder of the first "auth.bearer." entry of one header value (possibly empty), or none
// when no entry begins that way.
std::optional<std::string_view> first_bearer_entry(std::string_view value) {
  constexpr std::string_view prefix = "auth.bearer.";
  // Walks the list entry by entry: in "chat, auth.bearer.abc" the first pass drops "chat", and the
  // second trims the blank and returns "abc". An empty remainder is returned as such, so that
  // callers can tell it from no entry at all.
  while (true) {
    auto comma = value.find(',');
    std::string_view entry = trim_blank(value.substr(0, comma));
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
    if (comma == std::string_view::npos) return std::nullopt;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<std::string_view> bearer_from_subprotocols(std::string_view value) {
  auto token = first_bearer_entry(value);
  if (!token || token->empty()) return std::nullopt;
  return token;
}

Result<std::string_view, AuthRejection> bearer_token(const net::HttpHeaders& headers) {
  // An Authorization header settles the matter alone: even when it is empty or of another scheme,
  // the subprotocols are not consulted.
  if (auto authorization = headers.get("Authorization")) {
    std::string_view v = *authorization;
    if (v.empty()) return std::unexpected(AuthRejection::not_bearer());
    if (!valid_text(v)) return std::unexpected(AuthRejection::missing_token());
    // Seven is the length of "Bearer " with its blank, the part cut off below.
    if (v.size() < 7) return std::unexpected(AuthRejection::not_bearer());
    if (v.starts_with("Bearer ") || v.starts_with("bearer ")) return trim_blank(v.substr(7));
    return std::unexpected(AuthRejection::not_bearer());
  }
  auto upgrade = headers.get("Upgrade");
  // The whole value must be the one word, in either case; a list such as "websocket, h2c" does not
  // count as an upgrade here.
  if (upgrade && valid_text(*upgrade) && upgrade->size() == 9 && net::iequals(*upgrade, "websocket")) {
    // The offered list is every Sec-WebSocket-Protocol line in order; its first "auth.bearer."
    // entry decides, whichever line holds it.
    for (std::string_view protocols : headers.get_all("Sec-WebSocket-Protocol")) {
      if (!valid_text(protocols)) return std::unexpected(AuthRejection::missing_token());
      if (auto token = first_bearer_entry(protocols)) {
        // An empty first entry ends the search, so a later line with a full token is not used in
        // its place.
        if (token->empty()) return std::unexpected(AuthRejection::missing_token());
        return *token;
      }
    }
  }
  return std::unexpected(AuthRejection::missing_token());
}

Result<Caller, AuthRejection> Caller::from_identity(const TokenIdentity& identity) {
  // Trimming serves the test only; a subject " ann " passes and keeps its blanks in the Caller.
  if (text::trim_white_space(identity.subject).empty()) return std::unexpected(AuthRejection::anonymous_token());
  auth_log.trace("Resolved caller {}", identity.subject);
  return Caller{identity.subject};
}

boost::asio::awaitable<Result<Caller, AuthRejection>> CallerResolver::resolve(const net::HttpHeaders& headers) const {
  // The token is a view into `headers` and is used across the suspension below, so the headers
  // must outlive this coroutine.
  auto token = bearer_token(headers);
  if (!token) co_return std::unexpected(token.error());
  auto identity = co_await verifier_->verify(*token);
  if (!identity) co_return std::unexpected(identity.error());
  co_return Caller::from_identity(*identity);
}

void log_refusal(std::string_view method, std::string_view target, const AuthRejection& rejection) {
  // The query is cut off so that its values stay out of the log: "/a?k=v" is logged as "/a", and
  // "?k=v" as "/".
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";
  auth_log.debug("Refused {} {}: {}", method, path, rejection.message());
}

namespace {

struct RefusalDetails {
  std::string reason;
  friend auto json_description(json::type_t<RefusalDetails>) {
    // The quoted names are what clients read; renaming a member leaves the reply alone, while
    // changing the string alters it.
    return json::record<RefusalDetails>("RefusalDetails", json::field("reason", &RefusalDetails::reason));
  }
};

// The API's common reply body as a refusal fills it.
struct RefusalBody {
  std::string result = "Error";
  std::string message;
  RefusalDetails details;
  Instant timestamp;
  friend auto json_description(json::type_t<RefusalBody>) {
    return json::record<RefusalBody>("RefusalBody", json::field("result", &RefusalBody::result),
                                     json::field("message", &RefusalBody::message),
                                     json::field("details", &RefusalBody::details),
                                     json::field("timestamp", &RefusalBody::timestamp));
  }
};

}  // namespace

std::string refusal_body(const AuthRejection& rejection, UtcMillis now) {
  // Filled by position, so the order of RefusalBody's members matters. An expired token gives the
  // message "unauthorized: the token has expired" and the reason "expired_token".
  return json::to_text(RefusalBody{"Error", rejection.message(), {std::string(rejection.code())}, Instant(now)});
}

}  // namespace qv::auth

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/awaitable.hpp>

#include "quarvelline/auth/rejection.h"
#include "quarvelline/auth/verifier.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/net/http_message.h"

namespace qv::auth {

// The verified caller of one API request: the subject of its access token, as the token has it.
struct Caller {
  std::string subject{};

  // Refuses a subject that is empty or white space only (anonymous_token).
  static Result<Caller, AuthRejection> from_identity(const TokenIdentity& identity);
  friend bool operator==(const Caller&, const Caller&) = default;
};

// The bearer credential of a request: from the Authorization header ("Bearer " or "bearer "),
// or, on a WebSocket upgrade without one, from the first subprotocol entry "auth.bearer.<token>"
// of the offered list (every Sec-WebSocket-Protocol line, in order).
// The result borrows from `headers`.
Result<std::string_view, AuthRejection> bearer_token(const net::HttpHeaders& headers);
// The token of the first "auth.bearer." entry of a Sec-WebSocket-Protocol value; none when that
// entry is empty or there is none.
std::optional<std::string_view> bearer_from_subprotocols(std::string_view value);

// Turns a request's headers into its Caller: credential, then verification, then the subject.
class CallerResolver {
 public:
  explicit CallerResolver(std::shared_ptr<const TokenVerifier> verifier) : verifier_(std::move(verifier)) {}

  boost::asio::awaitable<Result<Caller, AuthRejection>> resolve(const net::HttpHeaders& headers) const;
  const TokenVerifier& verifier() const { return *verifier_; }

 private:
  std::shared_ptr<const TokenVerifier> verifier_;
};

// What the API does with a refused request: the log line "Refused {method} {path}: {text}"
// (debug, target AUTH; never the token or its headers) and the refusal's JSON body
// {"result":"Error","message":…,"details":{"reason":code},"timestamp":…}.
void log_refusal(std::string_view method, std::string_view target, const AuthRejection& rejection);
std::string refusal_body(const AuthRejection& rejection, UtcMillis now);

}  // namespace qv::auth

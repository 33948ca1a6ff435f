/*
 * Plays a user pool in memory: JSON actions and test endpoints on one peer, the hosted authorize,
 * token and logout pages on another, all sharing one State. Handlers set up by attach() parse a
 * request and work on the State, and with_cors() finishes their replies. Sign-up stores a User
 * with a code, confirmation opens password sign-in, and authorize() stores a one-time code that
 * token() trades for tokens. Sign-ins and refreshes alike end in tokens_for(). State::mutex is
 * taken at the entry points, and the methods behind action() rely on it being held.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>

#include <fmt/format.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/testing/identity/user_pool.h"

namespace qv::testing::identity {

namespace {

using Clock = std::chrono::system_clock;

std::int64_t unix_now() { return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count(); }

// Gives two lowercase digits per byte, so 16 bytes make 32 characters. The unsigned cast keeps
// bytes from 0x80 up from being formatted as negative numbers.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  std::string out;
  for (char ch : raw) out += fmt::format("{:02x}", static_cast<unsigned char>(ch));
  return out;
}

// Lays 32 hex digits out as 8-4-4-4-12. Digits 12 and 16 are skipped and replaced by a fixed 4
// (version) and a (variant), which makes it a well-formed version 4 UUID.
std::string random_uuid() {
  const std::string h = random_hex(16);
  return fmt::format("{}-{}-4{}-a{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(13, 3), h.substr(17, 3), h.substr(20, 12));
}

// Each byte gives one digit by its remainder: 57 becomes 7 and 200 becomes 0. The result stays
// text because a leading zero counts.
std::string random_digits(std::size_t n) {
  std::string raw(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  std::string out;
  for (char ch : raw) out += static_cast<char>('0' + static_cast<unsigned char>(ch) % 10);
  return out;
}

// The 32-byte digest encodes to 43 characters without padding. authorize() checks for that length
// and token() compares against this form.
std::string sha256_b64url(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return b64url(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// "a***@e***": how the pool names where a code went.
std::string masked(std::string_view email) {
  // An address with nothing before or after the "@" is masked whole, which also keeps front() and
  // the index past the "@" in range.
  const auto at = email.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= email.size()) return "***";
  return fmt::format("{}***@{}***", email.front(), email[at + 1]);
}

const json::Value* member(const json::Value& v, std::string_view name) { return v.is_object() ? v.find(name) : nullptr; }
// A missing member, a member that is no string and a value that is no object all read as empty, so
// callers handle absent and empty input alike.
std::string text(const json::Value& v, std::string_view name) {
  const json::Value* m = member(v, name);
  return m && m->is_string() ? m->as_string() : std::string();
}

// `code` holds the confirmation code still waiting to be used. It is emptied on confirmation, and
// readers take empty as "no code to hand out".
struct User {
  std::string sub;
  std::string password;
  std::map<std::string, std::string> attributes;
  bool confirmed = false;
  std::string code;
};

// Stored under the refresh token's text. Revoking sets a flag instead of erasing the entry, so a
// revoked token can be told from an unknown one. `origin_jti` ties refreshed tokens to the sign-in
// they came from.
struct RefreshGrant {
  std::string username;
  std::string client_id;
  std::string origin_jti;
  bool revoked = false;
};

// What authorize() saw, kept under the code so that token() can demand the same client and
// redirect address and a verifier matching the challenge.
struct AuthorizationCode {
  std::string client_id;
  std::string redirect_uri;
  std::string challenge;
  std::string scope;
  std::string username;
  bool used = false;
};

// Echoes the caller's origin, or "*" when it sends none. As the reply then differs by origin, Vary
// stops a cache from giving one origin's copy to another. The exposed names let page scripts read
// those headers.
PeerReply with_cors(PeerReply reply, const RecordedRequest& request) {
  const auto origin = request.headers.get("Origin");
  reply.headers.emplace_back("Access-Control-Allow-Origin", origin ? std::string(*origin) : std::string("*"));
  reply.headers.emplace_back("Vary", "Origin");
  reply.headers.emplace_back("Access-Control-Expose-Headers", "x-amzn-requestid, x-amzn-errortype, x-amzn-errormessage");
  return reply;
}

// Whatever headers the browser asks for are allowed by echoing the list back, so a client may add
// new ones without a change here. Browsers may reuse the answer for 600 seconds.
PeerReply preflight(const RecordedRequest& request) {
  PeerReply reply = PeerReply::status_only(204);
  reply.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  const auto asked = request.headers.get("Access-Control-Request-Headers");
  reply.headers.emplace_back("Access-Control-Allow-Headers", asked ? std::string(*asked) : std::string("content-type"));
  reply.headers.emplace_back("Access-Control-Max-Age", "600");
  return with_cors(std::move(reply), request);
}

PeerReply json_reply(int status, const json::Value& body, std::string content_type = "application/json") {
  PeerReply reply = PeerReply::ok(json::dump(body), std::move(content_type));
  reply.status = status;
  return reply;
}

constexpr std::string_view kAmzJson = "application/x-amz-json-1.1";

// The error type goes both in the body and in a header, so a client can read it from either;
// with_cors() exposes the header to page scripts.
PeerReply pool_error(std::string_view type, std::string_view message) {
  json::Object body;
  body.set("__type", std::string(type));
  body.set("message", std::string(message));
  PeerReply reply = json_reply(400, json::Value(std::move(body)), std::string(kAmzJson));
  reply.headers.emplace_back("x-amzn-errortype", std::string(type));
  return reply;
}

// The address may carry an authorization code, so caches are told not to keep the reply.
PeerReply redirect_to(std::string location) {
  PeerReply reply = PeerReply::redirect(302, std::move(location));
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

// Keeps the unreserved URL characters and escapes every other byte, so a blank becomes %20, not
// "+". std::isalnum is undefined for negative values, hence the unsigned cast.
std::string form_encode(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// A loopback http address is the only kind of redirect the stand-in hands codes to.
bool loopback_redirect(std::string_view uri) {
  // The closing colon or slash keeps out a longer host name that merely begins with localhost. A
  // bare host with neither port nor path is refused too.
  for (std::string_view prefix : {"http://localhost:", "http://127.0.0.1:", "http://localhost/", "http://127.0.0.1/"}) {
    if (uri.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> form_decode(std::string_view text) {
  auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // An escape needs the "%" and two more characters. In "a%4" the "%" is at 1 and 3 - 1 = 2 is
      // less than 3, so the whole text is rejected.
      if (text.size() - i < 3) return std::nullopt;
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%41" the digits are 4 and 1, and 4 * 16 + 1 = 65 is "A". The index then moves to the
      // last digit and the loop steps past it.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits before decoding, so an escaped "&" or "=" stays part of its value: "a=1%262" gives a =
// "1&2".
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Doubled, leading or trailing "&" leave empty pieces, which are not pairs.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // Without "=" the whole piece is the name and the value is empty. Only the first "=" splits,
    // so "a=b=c" gives a = "b=c".
    auto name = form_decode(pair.substr(0, eq));
    auto value = form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (name && value) out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

// `mutex` guards the maps, the counters and `token_failure`. The issuer, base address, key and
// options are settled before a handler can see the State and do not change afterwards, so they are
// read without the lock.
struct UserPool::State {
  State(std::string issuer_, std::string hosted_base_, SigningKey key_, Options options_)
      : issuer(std::move(issuer_)), hosted_base(std::move(hosted_base_)), key(std::move(key_)), options(std::move(options_)) {}

  std::string issuer;
  std::string hosted_base;
  SigningKey key;
  Options options;
  mutable std::mutex mutex;
  std::map<std::string, User> users;
  std::map<std::string, RefreshGrant> refresh;
  std::map<std::string, AuthorizationCode> codes;
  std::map<std::string, std::size_t> calls;
  std::optional<PeerReply> token_failure;

  bool known_client(std::string_view id) const {
    for (const auto& c : options.client_ids) {
      if (c == id) return true;
    }
    return false;
  }

  // An access, ID and refresh token for `username` (mutex held). `refresh_token` empty: a new one.
  json::Object tokens_for(const std::string& username, const std::string& client_id, const std::string& scope,
                          std::string refresh_token, bool with_refresh) {
    // at() throws for an unknown name, so callers must pass a stored user, and a refresh token
    // that is not empty must already be in `refresh`. Users are never erased, which keeps the
    // names in grants and codes valid.
    const User& user = users.at(username);
    const std::int64_t now = unix_now();
    const std::int64_t exp = now + options.token_lifetime.count();
    std::string origin_jti;
    // A new sign-in gets its own grant and origin_jti. A refresh reuses the stored origin_jti, so
    // all tokens descending from one sign-in share it while each has a fresh jti.
    if (refresh_token.empty()) {
      refresh_token = "rt-" + random_hex(24);
      origin_jti = random_uuid();
      refresh[refresh_token] = RefreshGrant{username, client_id, origin_jti, false};
    } else {
      origin_jti = refresh.at(refresh_token).origin_jti;
    }
    const std::string header = fmt::format(R"({{"alg":"RS256","kid":"{}"}})", key.kid());

    json::Object access;
    access.set("sub", user.sub);
    access.set("iss", issuer);
    access.set("client_id", client_id);
    access.set("origin_jti", origin_jti);
    access.set("token_use", "access");
    access.set("scope", scope);
    access.set("auth_time", now);
    access.set("exp", exp);
    access.set("iat", now);
    access.set("jti", random_uuid());
    access.set("username", username);

    json::Object id;
    id.set("sub", user.sub);
    // The ID token names the client in aud, where the access token uses client_id; a verifier has
    // to look in the right one for each kind.
    id.set("aud", client_id);
    id.set("iss", issuer);
    id.set("origin_jti", origin_jti);
    id.set("token_use", "id");
    id.set("auth_time", now);
    id.set("exp", exp);
    id.set("iat", now);
    id.set("jti", random_uuid());
    id.set("cognito:username", username);
    // Attributes become claims under their own names, such as email or given_name.
    for (const auto& [name, value] : user.attributes) id.set(name, value);
    id.set("email_verified", true);

    json::Object result;
    result.set("AccessToken", key.token(header, json::dump(json::Value(std::move(access)))));
    result.set("IdToken", key.token(header, json::dump(json::Value(std::move(id)))));
    // On a refresh the client keeps the token it sent, so none is returned.
    if (with_refresh) result.set("RefreshToken", refresh_token);
    result.set("ExpiresIn", options.token_lifetime.count());
    result.set("TokenType", "Bearer");
    return result;
  }

  // Holds the mutex for the whole action. It is not recursive, so the methods called from here
  // must not lock it again. Calls are counted before any check, so refused and unknown actions
  // show up in calls() as well.
  PeerReply action(std::string_view name, const json::Value& body) {
    std::lock_guard lock(mutex);
    ++calls[std::string(name)];
    const std::string client = text(body, "ClientId");
    // RevokeToken skips this check because revoke() compares the client with the grant's own and
    // answers the same either way.
    if (name != "RevokeToken" && !known_client(client)) return pool_error("ResourceNotFoundException", "User pool client does not exist.");
    if (name == "SignUp") return sign_up(body, client);
    if (name == "ConfirmSignUp") return confirm_sign_up(body);
    if (name == "ResendConfirmationCode") return resend(body);
    if (name == "InitiateAuth") return initiate_auth(body, client);
    if (name == "GetTokensFromRefreshToken") return refresh_tokens(text(body, "RefreshToken"), client);
    if (name == "RevokeToken") return revoke(body);
    return pool_error("InvalidAction", fmt::format("The stand-in user pool does not offer {}.", name));
  }

  // Every check comes before the user is stored, so a refused sign-up leaves nothing behind. A
  // taken name is reported before a short password. The minimum is 8 bytes: 7 are refused.
  PeerReply sign_up(const json::Value& body, const std::string&) {
    const std::string username = text(body, "Username");
    const std::string password = text(body, "Password");
    if (username.empty()) return pool_error("InvalidParameterException", "1 validation error detected: Value at 'username' failed to satisfy constraint");
    if (users.contains(username)) return pool_error("UsernameExistsException", "An account with the given email already exists.");
    if (password.size() < 8) return pool_error("InvalidPasswordException", "Password did not conform with policy: Password not long enough");
    User user{random_uuid(), password, {}, false, random_digits(6)};
    if (const json::Value* attrs = member(body, "UserAttributes"); attrs && attrs->is_array()) {
      // Entries without a name are skipped. A repeated name keeps its last value, and a value that
      // is no string is stored as empty.
      for (const json::Value& a : attrs->as_array()) {
        const std::string n = text(a, "Name");
        if (!n.empty()) user.attributes[n] = text(a, "Value");
      }
    }
    // Without an email attribute the user name serves as the address. Both this and `sub` are
    // copied out before `user` is moved into the map.
    const std::string email = user.attributes.contains("email") ? user.attributes["email"] : username;
    const std::string sub = user.sub;
    users[username] = std::move(user);
    json::Object delivery;
    delivery.set("AttributeName", "email");
    delivery.set("DeliveryMedium", "EMAIL");
    delivery.set("Destination", masked(email));
    json::Object out;
    out.set("CodeDeliveryDetails", json::Value(std::move(delivery)));
    out.set("UserConfirmed", false);
    out.set("UserSub", sub);
    return json_reply(200, json::Value(std::move(out)), std::string(kAmzJson));
  }

  PeerReply confirm_sign_up(const json::Value& body) {
    auto it = users.find(text(body, "Username"));
    if (it == users.end()) return pool_error("UserNotFoundException", "Username/client id combination not found.");
    // Must come before the code check: a confirmed user's code is empty and a missing
    // ConfirmationCode also reads as empty, so the two would match.
    if (it->second.confirmed) return pool_error("NotAuthorizedException", "User cannot be confirmed. Current status is CONFIRMED");
    if (text(body, "ConfirmationCode") != it->second.code)
      return pool_error("CodeMismatchException", "Invalid verification code provided, please try again.");
    it->second.confirmed = true;
    it->second.code.clear();
    json::Object out;
    out.set("Session", "session-" + random_hex(8));
    return json_reply(200, json::Value(std::move(out)), std::string(kAmzJson));
  }

  PeerReply resend(const json::Value& body) {
    auto it = users.find(text(body, "Username"));
    if (it == users.end()) return pool_error("UserNotFoundException", "Username/client id combination not found.");
    if (it->second.confirmed) return pool_error("InvalidParameterException", "User is already confirmed.");
    // Overwrites the earlier code, so only the one sent last can confirm the user.
    it->second.code = random_digits(6);
    json::Object delivery;
    delivery.set("AttributeName", "email");
    delivery.set("DeliveryMedium", "EMAIL");
    delivery.set("Destination", masked(it->second.attributes.contains("email") ? it->second.attributes["email"] : it->first));
    json::Object out;
    out.set("CodeDeliveryDetails", json::Value(std::move(delivery)));
    return json_reply(200, json::Value(std::move(out)), std::string(kAmzJson));
  }

  // Serves password sign-in and the older way to refresh, which takes the same path as
  // GetTokensFromRefreshToken. Any other flow is refused by name.
  PeerReply initiate_auth(const json::Value& body, const std::string& client) {
    const std::string flow = text(body, "AuthFlow");
    const json::Value* params = member(body, "AuthParameters");
    if (!params || !params->is_object()) return pool_error("InvalidParameterException", "Missing required parameter AuthParameters");
    if (flow == "REFRESH_TOKEN_AUTH" || flow == "REFRESH_TOKEN") return refresh_tokens(text(*params, "REFRESH_TOKEN"), client);
    if (flow != "USER_PASSWORD_AUTH") return pool_error("InvalidParameterException", fmt::format("The stand-in does not offer the flow {}.", flow));
    auto it = users.find(text(*params, "USERNAME"));
    // An unknown user and a wrong password get the same answer. That a user is unconfirmed is told
    // only after the password matched.
    if (it == users.end() || it->second.password != text(*params, "PASSWORD"))
      return pool_error("NotAuthorizedException", "Incorrect username or password.");
    if (!it->second.confirmed) return pool_error("UserNotConfirmedException", "User is not confirmed.");
    json::Object out;
    // The empty refresh token asks tokens_for() for a new grant, and `true` puts it in the result.
    out.set("AuthenticationResult", json::Value(tokens_for(it->first, client, "aws.cognito.signin.user.admin", {}, true)));
    out.set("ChallengeParameters", json::Value(json::Object{}));
    return json_reply(200, json::Value(std::move(out)), std::string(kAmzJson));
  }

  // Expects the mutex held. A token issued to another client is answered like an unknown one,
  // while a revoked token gets its own message. The grant itself is left as it was, so the same
  // token can be used again.
  PeerReply refresh_tokens(const std::string& token, const std::string& client) {
    auto it = refresh.find(token);
    if (it == refresh.end() || it->second.client_id != client) return pool_error("NotAuthorizedException", "Invalid Refresh Token");
    if (it->second.revoked) return pool_error("NotAuthorizedException", "Refresh Token has been revoked");
    if (!users.contains(it->second.username)) return pool_error("UserNotFoundException", "User does not exist.");
    json::Object out;
    out.set("AuthenticationResult", json::Value(tokens_for(it->second.username, client, "aws.cognito.signin.user.admin", token, false)));
    out.set("ChallengeParameters", json::Value(json::Object{}));
    return json_reply(200, json::Value(std::move(out)), std::string(kAmzJson));
  }

  // Answers 200 whether or not a grant matched, so callers learn nothing about unknown tokens.
  // Only later refreshes are stopped; tokens already minted stay as they are.
  PeerReply revoke(const json::Value& body) {
    auto it = refresh.find(text(body, "Token"));
    if (it != refresh.end() && it->second.client_id == text(body, "ClientId")) it->second.revoked = true;
    return json_reply(200, json::Value(json::Object{}), std::string(kAmzJson));
  }

  // Checks the client and redirect address first and answers failures with a page, since an
  // unchecked address must not receive a redirect. Later errors go back to the redirect address
  // with the caller's state.
  PeerReply authorize(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    ++calls["oauth2/authorize"];
    const auto q = request.target.find('?');
    std::map<std::string, std::string> p;
    // emplace keeps the first of repeated parameters. Reading an absent one with [] below gives an
    // empty string, which then fails the check it is used in or is passed on empty.
    for (auto& [n, v] : form_pairs(q == std::string::npos ? std::string_view() : std::string_view(request.target).substr(q + 1))) p.emplace(n, v);
    const std::string redirect = p["redirect_uri"];
    if (!known_client(p["client_id"]) || !loopback_redirect(redirect)) {
      PeerReply bad = PeerReply::ok("<!doctype html><title>Error</title><p>invalid_request: unknown client or redirect</p>", "text/html");
      bad.status = 400;
      return bad;
    }
    // A redirect address with its own query is extended with "&": "/cb?x=1" becomes
    // "/cb?x=1&code=...".
    const std::string sep = redirect.find('?') == std::string::npos ? "?" : "&";
    if (p["response_type"] != "code") return redirect_to(fmt::format("{}{}error=unsupported_response_type&state={}", redirect, sep, form_encode(p["state"])));
    // An S256 challenge is 32 bytes in base64url: 44 characters less one "=" of padding, so 43.
    if (p["code_challenge_method"] != "S256" || p["code_challenge"].size() != 43)
      return redirect_to(fmt::format("{}{}error=invalid_request&error_description={}&state={}", redirect, sep,
                                     form_encode("PKCE with S256 is required"), form_encode(p["state"])));
    // The provider's consent: the configured federated user signs in.
    const std::string username = "Google_" + sha256_b64url(options.federated_email).substr(0, 12);
    // The name is derived from the email's hash, so a later visit finds the same user and keeps
    // its `sub`. A federated user starts out confirmed and without a code.
    if (!users.contains(username)) {
      User user{random_uuid(), {}, {}, true, {}};
      user.attributes["email"] = options.federated_email;
      user.attributes["given_name"] = options.federated_given_name;
      user.attributes["family_name"] = options.federated_family_name;
      users[username] = std::move(user);
    }
    const std::string code = "code-" + random_hex(16);
    codes[code] = AuthorizationCode{p["client_id"], redirect, p["code_challenge"], p["scope"], username, false};
    return redirect_to(fmt::format("{}{}code={}&state={}", redirect, sep, code, form_encode(p["state"])));
  }

  // Serves both grant types of the hosted pages under one lock, so checking a code and marking it
  // used cannot interleave with another request.
  PeerReply token(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    ++calls["oauth2/token"];
    // A scripted failure comes before all checks, so the next request uses it up whatever it
    // contains.
    if (token_failure) {
      PeerReply failure = std::move(*token_failure);
      // Moving out of an optional leaves it engaged, so without the reset the following request
      // would fail as well.
      token_failure.reset();
      return failure;
    }
    std::map<std::string, std::string> p;
    for (auto& [n, v] : form_pairs(request.body)) p.emplace(n, v);
    auto oauth_error = [](std::string_view error) {
      json::Object body;
      body.set("error", std::string(error));
      return json_reply(400, json::Value(std::move(body)));
    };
    if (!known_client(p["client_id"])) return oauth_error("invalid_client");
    if (p["grant_type"] == "refresh_token") {
      auto it = refresh.find(p["refresh_token"]);
      if (it == refresh.end() || it->second.revoked || it->second.client_id != p["client_id"]) return oauth_error("invalid_grant");
      // The answer carries no refresh token, because the client goes on using the one it sent.
      return oauth_answer(tokens_for(it->second.username, p["client_id"], "openid email profile", p["refresh_token"], false));
    }
    if (p["grant_type"] != "authorization_code") return oauth_error("unsupported_grant_type");
    auto it = codes.find(p["code"]);
    if (it == codes.end() || it->second.used || it->second.client_id != p["client_id"] || it->second.redirect_uri != p["redirect_uri"])
      return oauth_error("invalid_grant");
    // Marked before the verifier is checked, so a wrong verifier spends the code too and a second
    // try needs a new authorize round.
    it->second.used = true;
    // PKCE: only the holder of the verifier can produce the hash that authorize() was given as the
    // challenge.
    if (sha256_b64url(p["code_verifier"]) != it->second.challenge) return oauth_error("invalid_grant");
    return oauth_answer(tokens_for(it->second.username, p["client_id"], "openid email profile", {}, true));
  }

  // Renames the pool's result members to their OAuth names. A refresh has no RefreshToken, so that
  // member is simply left out; ExpiresIn is set by tokens_for() every time and can be read without
  // a check.
  static PeerReply oauth_answer(json::Object pool_tokens) {
    json::Object out;
    for (const auto& [from, to] : {std::pair{"AccessToken", "access_token"}, {"IdToken", "id_token"}, {"RefreshToken", "refresh_token"}}) {
      if (const json::Value* v = pool_tokens.find(from)) out.set(to, *v);
    }
    out.set("expires_in", *pool_tokens.find("ExpiresIn"));
    out.set("token_type", "Bearer");
    PeerReply reply = json_reply(200, json::Value(std::move(out)));
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
  }
};

// Both servers must be started already, as their addresses are read here. The trailing slash of
// the hosted address is cut before a handler is registered, so no request sees it change.
std::unique_ptr<UserPool> UserPool::attach(IdentityServer& api, PeerServer& hosted, SigningKey key, Options options) {
  auto state = std::make_shared<State>(api.issuer(), hosted.http_url("/"), std::move(key), std::move(options));
  state->hosted_base.pop_back();
  // Handlers hold only a weak reference, so a server that outlives the pool does not keep its
  // State alive and answers 503 instead. lock() keeps the State in being until a running request
  // is done.
  std::weak_ptr<State> weak = state;
  auto bound = [weak](auto body) {
    return [weak, body](const RecordedRequest& request) -> PeerReply {
      auto s = weak.lock();
      if (!s) return PeerReply::status_only(503);
      return with_cors(body(*s, request), request);
    };
  };
  PeerServer& peer = api.peer();
  // Preflights need no State, so they are registered without bound() and add their CORS headers
  // themselves.
  peer.handle("OPTIONS", "/", [](const RecordedRequest& r) { return preflight(r); });
  peer.handle("POST", "/", bound([](State& s, const RecordedRequest& r) -> PeerReply {
                const auto target = r.headers.get("X-Amz-Target");
                constexpr std::string_view prefix = "AWSCognitoIdentityProviderService.";
                // The action is what follows the prefix in X-Amz-Target, for example "SignUp".
                // Requests refused here or for a bad body never reach action() and are not
                // counted.
                if (!target || !target->starts_with(prefix)) return pool_error("UnknownOperationException", "The request names no action.");
                auto body = json::parse_value(r.body);
                if (!body || !body->is_object()) return pool_error("SerializationException", "The request body is no JSON object.");
                return s.action(target->substr(prefix.size()), *body);
              }));
  for (std::string path : {"/test/confirmation-code", "/test/token-failure", "/test/calls"})
    peer.handle("OPTIONS", path, [](const RecordedRequest& r) { return preflight(r); });
  peer.handle("GET", "/test/confirmation-code", bound([](State& s, const RecordedRequest& r) -> PeerReply {
                const auto q = r.target.find('?');
                std::string username;
                for (auto& [n, v] : form_pairs(q == std::string::npos ? std::string_view() : std::string_view(r.target).substr(q + 1)))
                  if (n == "username") username = v;
                std::lock_guard lock(s.mutex);
                auto it = s.users.find(username);
                // An unknown user and one without a waiting code both give 404, so a test cannot
                // tell them apart here. The lock is taken in the handler because no State method
                // is involved.
                if (it == s.users.end() || it->second.code.empty()) return PeerReply::status_only(404);
                json::Object out;
                out.set("code", it->second.code);
                return json_reply(200, json::Value(std::move(out)));
              }));
  peer.handle("POST", "/test/token-failure", bound([](State& s, const RecordedRequest& r) -> PeerReply {
                auto body = json::parse_value(r.body);
                const json::Value* status = body ? member(*body, "status") : nullptr;
                // The status must be a number, and a fraction is cut off. A missing "body" text
                // gives an empty reply body.
                if (!status || !status->is_number()) return PeerReply::status_only(400);
                PeerReply failure = PeerReply::ok(text(*body, "body"), "application/json");
                failure.status = static_cast<int>(status->as_double());
                std::lock_guard lock(s.mutex);
                // Replaces a scripted failure that has not been used yet; they do not queue up.
                s.token_failure = std::move(failure);
                return PeerReply::status_only(204);
              }));
  peer.handle("GET", "/test/calls", bound([](State& s, const RecordedRequest&) -> PeerReply {
                std::lock_guard lock(s.mutex);
                json::Object out;
                for (const auto& [name, count] : s.calls) out.set(name, count);
                return json_reply(200, json::Value(std::move(out)));
              }));

  hosted.handle("GET", "/oauth2/authorize", bound([](State& s, const RecordedRequest& r) { return s.authorize(r); }));
  hosted.handle("OPTIONS", "/oauth2/token", [](const RecordedRequest& r) { return preflight(r); });
  hosted.handle("POST", "/oauth2/token", bound([](State& s, const RecordedRequest& r) { return s.token(r); }));
  hosted.handle("GET", "/logout", bound([](State& s, const RecordedRequest& r) -> PeerReply {
                  const auto q = r.target.find('?');
                  std::string to;
                  for (auto& [n, v] : form_pairs(q == std::string::npos ? std::string_view() : std::string_view(r.target).substr(q + 1)))
                    if (n == "logout_uri") to = v;
                  {
                    // Counted before the address is checked, so refused logouts count too. Nothing
                    // else in the State changes: refresh grants survive a logout.
                    std::lock_guard lock(s.mutex);
                    ++s.calls["logout"];
                  }
                  if (!loopback_redirect(to)) return PeerReply::status_only(400);
                  return redirect_to(to);
                }));
  // The constructor is private, so std::make_unique cannot call it. From here the pool holds the
  // only lasting reference to the State.
  return std::unique_ptr<UserPool>(new UserPool(std::move(state)));
}

UserPool::~UserPool() = default;

std::optional<std::string> UserPool::confirmation_code(std::string_view username) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->users.find(std::string(username));
  // Empty for an unknown user, after confirmation and for federated users, who never get a code.
  if (it == state_->users.end() || it->second.code.empty()) return std::nullopt;
  return it->second.code;
}

// Does the same as the /test/token-failure endpoint, for tests in the same process: one failure,
// replacing any still unused.
void UserPool::fail_next_token(int status, std::string body) {
  PeerReply failure = PeerReply::ok(std::move(body), "application/json");
  failure.status = status;
  std::lock_guard lock(state_->mutex);
  state_->token_failure = std::move(failure);
}

// The copy is made while the lock is held, so the caller gets a consistent snapshot that later
// requests do not change.
std::map<std::string, std::size_t> UserPool::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::string UserPool::hosted_domain() const {
  const std::string& base = state_->hosted_base;
  const auto at = base.find("://");
  // Skips the three characters of "://", leaving host and port. No lock is needed, as the address
  // is fixed once attach() has returned.
  return at == std::string::npos ? base : base.substr(at + 3);
}

}  // namespace qv::testing::identity

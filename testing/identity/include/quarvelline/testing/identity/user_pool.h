#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/testing/identity/identity.h"
#include "quarvelline/testing/peer_server.h"

namespace qv::testing::identity {

// A stand-in user pool for the web front end's sign-in: the pool's JSON actions as the identity
// client calls them (sign-up, confirmation, resend, password sign-in, refresh, revoke), the
// hosted pages' authorize, token and logout endpoints with PKCE, CORS for pages of any origin,
// and test endpoints that read confirmation codes and script the hosted pages' answers.
//
// The JSON actions go on `api` (the identity stand-in's own server, whose key set the engine
// reads); the hosted pages on `hosted` (a TLS server: the identity client reaches them over
// https only). Tokens are signed with `key` and name the issuer of `api`.
class UserPool {
 public:
  struct Options {
    std::vector<std::string> client_ids{"app-1"};
    std::chrono::seconds token_lifetime{3600};
    // Who the hosted pages sign in (they stand for the federated provider's consent page).
    std::string federated_email = "grace@example.com";
    std::string federated_given_name = "Grace";
    std::string federated_family_name = "Hopper";
  };

  static std::unique_ptr<UserPool> attach(IdentityServer& api, PeerServer& hosted, SigningKey key, Options options);
  static std::unique_ptr<UserPool> attach(IdentityServer& api, PeerServer& hosted, SigningKey key) {
    return attach(api, hosted, std::move(key), Options{});
  }

  // The code last sent to `username`, if any.
  std::optional<std::string> confirmation_code(std::string_view username) const;
  // The next answer of the hosted token endpoint (then it answers normally again).
  void fail_next_token(int status, std::string body);
  // How often each JSON action and hosted endpoint was called ("SignUp", "oauth2/token", ...).
  std::map<std::string, std::size_t> calls() const;

  // The "https://127.0.0.1:<port>" address's host part ("127.0.0.1:<port>") of the hosted pages.
  std::string hosted_domain() const;

  UserPool(const UserPool&) = delete;
  UserPool& operator=(const UserPool&) = delete;
  ~UserPool();

  struct State;

 private:
  explicit UserPool(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Percent-decoding of a query or form value ("+" is a blank); none for a broken escape.
std::optional<std::string> form_decode(std::string_view text);
// The pairs of a query or form body, decoded, in order; pairs that do not decode are left out.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text);

}  // namespace qv::testing::identity

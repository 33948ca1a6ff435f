#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"

namespace qv::testing::identity {

// An RSA key pair made at test time, with the key id it is published under.
class SigningKey {
 public:
  // A fresh key of `bits` bits (2048 unless a test needs another size).
  static Result<SigningKey> generate(std::string kid, int bits = 2048);

  const std::string& kid() const { return kid_; }
  // The public key as a published JSON Web Key: {"kty":"RSA","kid":…,"use":"sig","alg":"RS256","n":…,"e":…}.
  // `extra_members` (text like `"use":"enc"`) replaces use and alg when given.
  std::string jwk(std::string_view members = R"("use":"sig","alg":"RS256")") const;
  // The raw big-endian modulus and exponent, base64url.
  std::string modulus_b64() const;
  std::string exponent_b64() const;

  // RS256 over `data`, base64url.
  std::string sign(std::string_view data) const;
  // A compact token: base64url(header) "." base64url(payload) "." RS256 signature.
  std::string token(std::string_view header_json, std::string_view payload_json) const;

 private:
  struct Impl;
  SigningKey(std::string kid, std::shared_ptr<Impl> impl) : kid_(std::move(kid)), impl_(std::move(impl)) {}
  std::string kid_;
  std::shared_ptr<Impl> impl_;
};

std::string b64url(std::string_view bytes);
// A token that is not RS256-signed: base64url(header) "." base64url(payload) "." `signature`.
std::string unsigned_token(std::string_view header_json, std::string_view payload_json, std::string_view signature = "");
// A key set document of the given published keys (each a JSON object text).
std::string key_set(std::initializer_list<std::string> jwks);

}  // namespace qv::testing::identity

#include <mutex>
#include <optional>
#include <vector>

#include "quarvelline/testing/peer_server.h"

namespace qv::testing::identity {

// A stand-in identity provider on 127.0.0.1 (plain, or TLS with a TestCa certificate): it
// publishes a key set at <issuer>/.well-known/jwks.json and mints tokens of its signing keys.
// Tests change what it publishes (rotation), script odd answers, or take it down.
class IdentityServer {
 public:
  static constexpr std::string_view pool_id = "eu-west-1_Test1";

  static Result<std::unique_ptr<IdentityServer>> start(std::optional<TlsIdentity> tls = std::nullopt);
  // Stops the peer before the published state it reads goes away.
  ~IdentityServer() { peer_->stop(); }
  IdentityServer(const IdentityServer&) = delete;
  IdentityServer& operator=(const IdentityServer&) = delete;

  // "http://127.0.0.1:<port>" (https with TLS): the issuer base setting.
  std::string base() const;
  std::string issuer() const;
  std::string jwks_url() const;

  // Publishes the public halves of `keys` (replacing what was published).
  void publish(std::vector<SigningKey> keys);
  // Answers the key-set address with this instead (odd bodies, errors, stalls, redirects).
  void answer(PeerReply reply);
  // Key-set requests received so far.
  std::size_t fetches() const;

  // An access token of `key` for `subject`; `extra` (text like `"token_use":"id"`) is added to
  // or replaces the standard claims.
  std::string access_token(const SigningKey& key, std::string_view subject, std::int64_t exp_unix_seconds,
                           std::string_view client_id = "app-1", std::string_view extra = "") const;

  PeerServer& peer() { return *peer_; }

 private:
  explicit IdentityServer(std::unique_ptr<PeerServer> peer) : peer_(std::move(peer)) {}
  std::unique_ptr<PeerServer> peer_;
  mutable std::mutex mutex_;
  std::string published_ = R"({"keys":[]})";
  std::optional<PeerReply> answer_{};
};

}  // namespace qv::testing::identity

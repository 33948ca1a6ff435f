/*
 * Serves a key set over a PeerServer and builds tokens whose issuer points back at it. The GET
 * handler picks its reply from answer_ and published_ under mutex_: a scripted answer wins until
 * publish() clears it. The handler path, issuer() and jwks_url() all build on pool_id, so they
 * must change together.
 */
#include <fmt/format.h>

#include "quarvelline/testing/identity/identity.h"

namespace qv::testing::identity {

Result<std::unique_ptr<IdentityServer>> IdentityServer::start(std::optional<TlsIdentity> tls) {
  PeerServer::Options options;
  options.tls = std::move(tls);
  auto peer = PeerServer::start(std::move(options));
  if (!peer) return std::unexpected(peer.error());
  std::unique_ptr<IdentityServer> server(new IdentityServer(std::move(*peer)));
  // The handler keeps this raw pointer. It stays valid because the object lives on the heap and
  // returning the unique_ptr does not move it.
  IdentityServer* self = server.get();
  server->peer_->handle("GET", fmt::format("/{}/.well-known/jwks.json", pool_id), [self](const RecordedRequest&) {
    std::lock_guard lock(self->mutex_);
    if (self->answer_) return *self->answer_;
    return PeerReply::ok(self->published_);
  });
  return server;
}

std::string IdentityServer::base() const {
  std::string url = peer_->http_url("/");
  url.pop_back();
  return url;
}

std::string IdentityServer::issuer() const { return fmt::format("{}/{}", base(), pool_id); }
std::string IdentityServer::jwks_url() const { return issuer() + "/.well-known/jwks.json"; }

void IdentityServer::publish(std::vector<SigningKey> keys) {
  std::string doc = R"({"keys":[)";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) doc.push_back(',');
    doc.append(keys[i].jwk());
  }
  doc.append("]}");
  std::lock_guard lock(mutex_);
  published_ = std::move(doc);
  // Without this reset a scripted answer would go on hiding the newly published keys.
  answer_.reset();
}

void IdentityServer::answer(PeerReply reply) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(reply);
}

std::size_t IdentityServer::fetches() const { return peer_->requests().size(); }

std::string IdentityServer::access_token(const SigningKey& key, std::string_view subject, std::int64_t exp,
                                         std::string_view client_id, std::string_view extra) const {
  // Doubled braces are fmt escapes for single ones. The values go in unescaped, so they must
  // already be valid inside JSON.
  std::string payload = fmt::format(R"({{"sub":"{}","iss":"{}","token_use":"access","client_id":"{}","exp":{}{}{}}})",
                                    subject, issuer(), client_id, exp, extra.empty() ? "" : ",", extra);
  return key.token(fmt::format(R"({{"alg":"RS256","kid":"{}"}})", key.kid()), payload);
}

}  // namespace qv::testing::identity

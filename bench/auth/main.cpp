// Verifies distinct RS256 access tokens one after another on one thread, with the signing key
// held by an in-memory key source, and prints the mean cost per token. Last line:
//   tokens=<n> verify_us=<mean microseconds per token>
// Usage: qv_bench_auth [tokens]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "quarvelline/auth/verifier.h"
#include "quarvelline/testing/identity.h"

namespace {

class OneKey final : public qv::auth::KeySource {
 public:
  explicit OneKey(std::shared_ptr<const qv::auth::VerificationKey> key) : key_(std::move(key)) {}
  boost::asio::awaitable<qv::auth::KeyLookup> key(std::string kid) const override {
    if (kid != "k1") co_return std::unexpected(qv::auth::KeySourceError::unknown_key());
    co_return key_;
  }

 private:
  std::shared_ptr<const qv::auth::VerificationKey> key_;
};

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
  if (n <= 0) return 1;
  auto signer = qv::testing::SigningKey::generate("k1");
  if (!signer) return 1;
  auto key = qv::auth::VerificationKey::from_rsa(*qv::auth::base64url_decode(signer->modulus_b64()),
                                                 *qv::auth::base64url_decode(signer->exponent_b64()));
  if (!key) return 1;
  const std::int64_t now_s = 1'700'000'000;
  qv::ManualClock clock(qv::UtcMillis{std::chrono::seconds{now_s}});
  qv::auth::CognitoSettings settings;
  settings.issuer = "https://idp.test/eu-west-1_Bench";
  settings.jwks_url = settings.issuer + "/.well-known/jwks.json";
  settings.client_ids = {"app-1"};
  qv::auth::CognitoVerifier verifier(settings, std::make_shared<OneKey>(*key), clock);

  // Distinct tokens (another subject each), so nothing could be reused from one to the next.
  std::vector<std::string> tokens;
  tokens.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i)
    tokens.push_back(signer->token(
        R"({"alg":"RS256","kid":"k1"})",
        fmt::format(R"({{"sub":"user-{}","iss":"{}","token_use":"access","client_id":"app-1","exp":{},)"
                    R"("email":"user{}@example.test","scope":"aws.cognito.signin.user.admin","cognito:groups":["a","b"]}})",
                    i, settings.issuer, now_s + 3600, i)));

  boost::asio::io_context io;
  long accepted = 0;
  std::chrono::nanoseconds elapsed{};
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Warm-up: the first verifications load code and tables.
        for (long i = 0; i < std::min(n, 200L); ++i) (void)co_await verifier.verify(tokens[static_cast<std::size_t>(i)]);
        auto start = std::chrono::steady_clock::now();
        for (const auto& t : tokens)
          if (auto r = co_await verifier.verify(t)) ++accepted;
        elapsed = std::chrono::steady_clock::now() - start;
      },
      boost::asio::detached);
  io.run();
  if (accepted != n) {
    std::fprintf(stderr, "only %ld of %ld tokens were accepted\n", accepted, n);
    return 1;
  }
  double per_token_us = std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(n);
  std::printf("RS256 access tokens (2048-bit key), one thread, key from the cache, no per-token cache\n");
  std::printf("tokens=%ld verify_us=%.2f\n", n, per_token_us);
  return 0;
}

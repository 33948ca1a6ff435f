// Verifies RS256 access tokens one after another on one thread, with the signing key held by an
// in-memory key source, and prints the cost per token. The tokens are distinct (another subject
// each) and are verified in several passes; nothing is kept from one verification to the next
// but the key. The reference measured in the same run is the bare signature check of the same
// tokens with OpenSSL (a fresh context per check, nothing parsed), the floor under the verifier;
// its passes alternate with the verifier's, so both meet the same load. Costs are the thread's
// CPU time per token (what one core spends; a shared machine's preemption is not counted), the
// median of the passes; wall-clock figures are printed beside them. The last two lines:
//   tokens=<n> passes=<p> rsa_us=<reference>
//   verify_us=<microseconds of CPU per token>
// Usage: qv_bench_auth [tokens] [passes]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "quarvelline/base/base64.h"
#include "quarvelline/auth/verifier.h"
#include "quarvelline/testing/identity/identity.h"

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

// The calling thread's CPU time.
std::chrono::nanoseconds thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds{t.tv_sec} + std::chrono::nanoseconds{t.tv_nsec};
}

// Microseconds of CPU and of wall clock per item of one pass.
struct Pass {
  double cpu_us;
  double wall_us;
};

template <class F>
Pass timed(long items, F&& body) {
  auto wall = std::chrono::steady_clock::now();
  auto cpu = thread_cpu();
  body();
  auto cpu_spent = thread_cpu() - cpu;
  auto wall_spent = std::chrono::steady_clock::now() - wall;
  return {std::chrono::duration<double, std::micro>(cpu_spent).count() / static_cast<double>(items),
          std::chrono::duration<double, std::micro>(wall_spent).count() / static_cast<double>(items)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The public key of `signer` as OpenSSL reads it from its published modulus and exponent.
EVP_PKEY* reference_key(const qv::testing::identity::SigningKey& signer) {
  auto n = *qv::base64::decode(signer.modulus_b64(), qv::base64::Alphabet::url);
  auto e = *qv::base64::decode(signer.exponent_b64(), qv::base64::Alphabet::url);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, bn_e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(bn_n);
  BN_free(bn_e);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2000;
  const long passes = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 10;
  if (n <= 0 || passes <= 0) return 1;
  auto signer = qv::testing::identity::SigningKey::generate("k1");
  if (!signer) return 1;
  auto key = qv::auth::VerificationKey::from_rsa(
      *qv::base64::decode(signer->modulus_b64(), qv::base64::Alphabet::url),
      *qv::base64::decode(signer->exponent_b64(), qv::base64::Alphabet::url));
  if (!key) return 1;
  const std::int64_t now_s = 1'700'000'000;
  qv::ManualClock clock(qv::UtcMillis{std::chrono::seconds{now_s}});
  qv::auth::CognitoSettings settings;
  settings.issuer = "https://idp.test/eu-west-1_Bench";
  settings.jwks_url = settings.issuer + "/.well-known/jwks.json";
  settings.client_ids = {"app-1"};
  qv::auth::CognitoVerifier verifier(settings, std::make_shared<OneKey>(*key), clock);

  // Distinct tokens (another subject each) of the size the user pool issues.
  std::vector<std::string> tokens;
  tokens.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i)
    tokens.push_back(signer->token(
        R"({"alg":"RS256","kid":"k1"})",
        fmt::format(R"({{"sub":"user-{}","iss":"{}","token_use":"access","client_id":"app-1","exp":{},)"
                    R"("email":"user{}@example.test","scope":"aws.cognito.signin.user.admin","cognito:groups":["a","b"]}})",
                    i, settings.issuer, now_s + 3600, i)));

  // The reference: each token's signature checked by OpenSSL alone.
  EVP_PKEY* raw = reference_key(*signer);
  if (raw == nullptr) return 1;
  std::vector<std::pair<std::string, std::string>> signed_parts;
  for (const auto& t : tokens) {
    auto dot = t.rfind('.');
    signed_parts.emplace_back(t.substr(0, dot), *qv::base64::decode(t.substr(dot + 1), qv::base64::Alphabet::url));
  }
  const auto check_raw = [&]() -> long {
    long good = 0;
    for (const auto& [data, sig] : signed_parts) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      good += EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, raw) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
      EVP_MD_CTX_free(ctx);
    }
    return good;
  };

  // The verifier runs on an io_context driven by this thread, as a request task would.
  boost::asio::io_context io;
  const auto verify_all = [&]() -> long {
    long accepted = 0;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (const auto& t : tokens)
            if (auto r = co_await verifier.verify(t)) ++accepted;
        },
        boost::asio::detached);
    io.restart();
    io.run();
    return accepted;
  };

  // Warm-up: the first checks load code and tables.
  if (check_raw() != n || verify_all() != n) {
    std::fprintf(stderr, "a token was refused\n");
    return 1;
  }
  std::vector<Pass> raw_passes;
  std::vector<Pass> verify_passes;
  for (long p = 0; p < passes; ++p) {
    long good = 0;
    raw_passes.push_back(timed(n, [&] { good = check_raw(); }));
    long accepted = 0;
    verify_passes.push_back(timed(n, [&] { accepted = verify_all(); }));
    if (good != n || accepted != n) {
      std::fprintf(stderr, "a token was refused\n");
      return 1;
    }
  }
  EVP_PKEY_free(raw);
  const auto column = [](const std::vector<Pass>& v, double Pass::*m) {
    std::vector<double> out;
    for (const Pass& p : v) out.push_back(p.*m);
    return out;
  };
  const double rsa_cpu = median(column(raw_passes, &Pass::cpu_us));
  const double verify_cpu = median(column(verify_passes, &Pass::cpu_us));
  std::printf("RS256 access tokens (2048-bit key, %zu-byte tokens), one thread, key from the cache, no per-token cache\n",
              tokens.front().size());
  std::printf("wall clock, median pass: rsa_us=%.2f verify_us=%.2f\n", median(column(raw_passes, &Pass::wall_us)),
              median(column(verify_passes, &Pass::wall_us)));
  const auto best = [&](const std::vector<Pass>& v) {
    std::vector<double> c = column(v, &Pass::cpu_us);
    return *std::min_element(c.begin(), c.end());
  };
  std::printf("cpu, best pass: rsa_us=%.2f verify_us=%.2f\n", best(raw_passes), best(verify_passes));
  std::printf("tokens=%ld passes=%ld rsa_us=%.2f\n", n, passes, rsa_cpu);
  std::printf("verify_us=%.2f\n", verify_cpu);
  return 0;
}

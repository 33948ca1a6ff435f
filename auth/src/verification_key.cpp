/*
 * Builds RSA public keys from raw numbers or from a published JSON Web Key, and checks RS256
 * signatures with them. from_jwk checks what the key says about itself, decodes its numbers and
 * hands them to from_rsa, which checks sizes and makes the OpenSSL key. Each verification takes a
 * prepared context from the key's pool, or sets up a new one, and gives it back only after a
 * success. The pool's mutex is held just while a context moves in or out, so verifications on one
 * key can run side by side.
 */
#include "quarvelline/auth/verification_key.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "quarvelline/base/base64.h"

namespace qv::auth {

namespace {

// SHA-256, fetched once for the process (a fetch per verification costs more than the hash).
const EVP_MD* sha256() {
  // Initialisation of a local static is thread-safe, so the first callers may race here. The
  // digest is kept until the process ends and is not freed.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// What one verification works with: a digest context, and a public-key context set up once for
// RS256 (PKCS#1 v1.5 over SHA-256) that verifies again and again.
struct VerifyContext {
  EVP_MD_CTX* digest = nullptr;
  EVP_PKEY_CTX* verify = nullptr;
  // Both free functions accept null, so a context whose setup stopped halfway can be destroyed as
  // well.
  ~VerifyContext() {
    EVP_MD_CTX_free(digest);
    EVP_PKEY_CTX_free(verify);
  }
};

// Returns null when any step fails; the unique_ptr then frees what was already made. Padding and
// digest are fixed here, after the init call they depend on, so verify_rs256 has only the hash and
// the signature to supply.
std::unique_ptr<VerifyContext> new_context(EVP_PKEY* key) {
  auto c = std::make_unique<VerifyContext>();
  const EVP_MD* md = sha256();
  c->digest = EVP_MD_CTX_new();
  c->verify = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  if (md == nullptr || c->digest == nullptr || c->verify == nullptr || EVP_PKEY_verify_init(c->verify) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(c->verify, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(c->verify, md) != 1)
    return nullptr;
  return c;
}

}  // namespace

// The key, and the contexts of the verifications that used it, kept for the next ones (one per
// verification running at the same time, so no context is ever shared by two threads).
struct VerificationKey::Impl {
  // Owned by this struct: from_rsa hands over its only reference, and the destructor releases it.
  EVP_PKEY* key = nullptr;
  std::mutex mutex;
  std::vector<std::unique_ptr<VerifyContext>> idle;
  ~Impl() {
    idle.clear();
    EVP_PKEY_free(key);
  }

  // The lock covers only the pool. Setting up a new context happens after it is released, so a
  // slow setup does not hold up threads that could reuse an idle one. May return null, as
  // new_context does.
  std::unique_ptr<VerifyContext> take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    return new_context(key);
  }
  void give_back(std::unique_ptr<VerifyContext> c) {
    std::lock_guard lock(mutex);
    // With 64 contexts already idle the returned one is not stored, and it is freed when `c` goes
    // out of scope. A burst of verifications therefore does not leave its peak number of contexts
    // behind.
    if (idle.size() < kMaxIdle) idle.push_back(std::move(c));
  }
  static constexpr std::size_t kMaxIdle = 64;
};

VerificationKey::VerificationKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
VerificationKey::~VerificationKey() = default;

Result<std::shared_ptr<const VerificationKey>> VerificationKey::from_rsa(std::string_view modulus,
                                                                        std::string_view exponent) {
  // All size checks come before the first OpenSSL allocation, so these early returns have nothing
  // to free. Both numbers are big-endian bytes. The upper limits bound the work a key can cause:
  // 2048 bytes are 16384 bits, and an exponent may take 8 bytes.
  if (modulus.empty() || exponent.empty()) return fail("the RSA key has an empty modulus or exponent");
  if (modulus.size() * 8 < 2048 - 8) return fail("the RSA key is shorter than 2048 bits");
  if (modulus.size() > 2048) return fail("the RSA key is longer than 16384 bits");
  if (exponent.size() > 8) return fail("the RSA key's exponent is too long");
  auto as_bytes = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  BIGNUM* n = BN_bin2bn(as_bytes(modulus), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(as_bytes(exponent), static_cast<int>(exponent.size()), nullptr);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  // The chain stops at the first failure and leaves the later pointers null. The cleanup below can
  // thus run the same way for success and failure, since these free functions accept null.
  bool ok = n && e && build && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
            OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(build)) != nullptr &&
            (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
            EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(n);
  BN_free(e);
  if (!ok) {
    EVP_PKEY_free(key);
    return fail("the RSA key material cannot be used");
  }
  auto impl = std::make_unique<Impl>();
  impl->key = key;
  return std::shared_ptr<const VerificationKey>(new VerificationKey(std::move(impl)));
}

Result<std::shared_ptr<const VerificationKey>> VerificationKey::from_jwk(const json::Value& jwk) {
  if (!jwk.is_object()) return fail("a published key is not a JSON object");
  // Gives null both for an absent member and for one that is not a string, so the callers below
  // treat the two alike.
  auto text = [&](std::string_view name) -> const std::string* {
    const json::Value* v = jwk.find(name);
    return v && v->is_string() ? &v->as_string() : nullptr;
  };
  const std::string* kty = text("kty");
  if (!kty) return fail("the key names no key type");
  if (*kty != "RSA") return fail("the key type {:?} is not RSA", *kty);
  // `use` and `alg` may be absent, but a member that is present must be a string with the expected
  // value; a number there is refused too.
  if (const json::Value* use = jwk.find("use"); use && !(use->is_string() && use->as_string() == "sig"))
    return fail("the key is not published for signatures");
  if (const json::Value* alg = jwk.find("alg"); alg && !(alg->is_string() && alg->as_string() == "RS256"))
    return fail("the key is not published for RS256");
  const std::string* n = text("n");
  const std::string* e = text("e");
  if (!n || !e) return fail("the RSA key lacks its modulus or exponent");
  auto modulus = base64::decode(*n, base64::Alphabet::url);
  if (!modulus) return fail("the RSA modulus is not base64url: {}", modulus.error().message());
  auto exponent = base64::decode(*e, base64::Alphabet::url);
  if (!exponent) return fail("the RSA exponent is not base64url: {}", exponent.error().message());
  // Leading zero bytes are dropped so that from_rsa measures the real size: 257 bytes starting
  // with one zero become 256, or 2048 bits. One byte is kept, so an all-zero modulus arrives as a
  // single byte and is refused as too short.
  std::string_view m = *modulus;
  while (m.size() > 1 && m.front() == '\0') m.remove_prefix(1);
  return from_rsa(m, *exponent);
}

// Const for callers, yet it changes the pool behind impl_, which the mutex guards. False stands
// for a signature that does not match as well as for an OpenSSL failure; callers cannot tell them
// apart.
bool VerificationKey::verify_rs256(std::string_view data, std::string_view signature) const {
  std::unique_ptr<VerifyContext> c = impl_->take();
  if (!c) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = EVP_DigestInit_ex(c->digest, sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(c->digest, data.data(), data.size()) == 1 &&
                  EVP_DigestFinal_ex(c->digest, digest, &length) == 1 &&
                  EVP_PKEY_verify(c->verify, reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), digest, length) == 1;
  if (!ok) {
    // A refused signature leaves its reasons on this thread's error queue, where the next user of
    // the library would find them; the context is not kept either.
    ERR_clear_error();
    return false;
  }
  impl_->give_back(std::move(c));
  return true;
}

}  // namespace qv::auth

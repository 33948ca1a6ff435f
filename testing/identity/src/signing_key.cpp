/*
 * Makes RSA keys with OpenSSL and writes them out as JSON Web Keys and compact RS256 tokens.
 * Copies of a SigningKey share one Impl, which frees the EVP_PKEY when the last copy goes. Binary
 * values, from key numbers to signatures, leave through b64url.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

#include "quarvelline/testing/identity/identity.h"

namespace qv::testing::identity {

struct SigningKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

std::string b64url(std::string_view bytes) {
  // Each started group of 3 bytes gives 4 characters, and EVP_EncodeBlock adds a NUL: 1 byte needs
  // (1 + 2) / 3 * 4 + 1 = 5. The returned count leaves out the NUL, and stripping "=" then leaves
  // 2 characters.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string unsigned_token(std::string_view header_json, std::string_view payload_json, std::string_view signature) {
  return fmt::format("{}.{}.{}", b64url(header_json), b64url(payload_json), signature);
}

std::string key_set(std::initializer_list<std::string> jwks) {
  std::string out = R"({"keys":[)";
  bool first = true;
  for (const auto& k : jwks) {
    if (!first) out += ',';
    first = false;
    out += k;
  }
  return out + "]}";
}

Result<SigningKey> SigningKey::generate(std::string kid, int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!key) return fail("cannot generate an RSA key");
  auto impl = std::make_shared<Impl>();
  impl->key = key;
  return SigningKey(std::move(kid), std::move(impl));
}

namespace {
std::string bn_param(EVP_PKEY* key, const char* name) {
  // A null pointer makes OpenSSL allocate the number, so it is freed here. A failed lookup gives
  // an empty string.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return b64url(bytes);
}
}  // namespace

std::string SigningKey::modulus_b64() const { return bn_param(impl_->key, OSSL_PKEY_PARAM_RSA_N); }
std::string SigningKey::exponent_b64() const { return bn_param(impl_->key, OSSL_PKEY_PARAM_RSA_E); }

std::string SigningKey::jwk(std::string_view members) const {
  // With no members the comma goes too, or the object would hold two in a row.
  std::string sep = members.empty() ? "" : ",";
  return fmt::format(R"({{"kty":"RSA","kid":"{}"{}{},"n":"{}","e":"{}"}})", kid_, sep, members, modulus_b64(),
                     exponent_b64());
}

std::string SigningKey::sign(std::string_view data) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  std::string sig;
  // The first EVP_DigestSign call has no buffer and only reports the size needed; the second one
  // signs. RSA keys default to PKCS #1 v1.5 padding, which RS256 requires.
  if (ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, impl_->key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
    sig.resize(len);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
      sig.clear();
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  return b64url(sig);
}

std::string SigningKey::token(std::string_view header_json, std::string_view payload_json) const {
  // The signature covers the encoded text with its dot, not the JSON, so the very same string is
  // signed and sent.
  std::string signed_part = fmt::format("{}.{}", b64url(header_json), b64url(payload_json));
  return signed_part + "." + sign(signed_part);
}

}  // namespace qv::testing::identity

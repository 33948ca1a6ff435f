// Test-time certificates built with OpenSSL's API.
#include "quarvelline/testing/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>

#include <fmt/format.h>

namespace qv::testing {
namespace {

// The deleters let unique_ptr free OpenSSL objects, so the early returns below leak nothing they
// hold.
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Certificates from one issuer need different serial numbers. The counter is atomic, so
// certificates made on several threads do not share one.
std::atomic<long> next_serial{1};

Result<Key> new_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return fail("an EC key cannot be generated");
  return key;
}

std::string bio_text(BIO* bio) {
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio, &mem);
  // The buffer still belongs to the BIO, which the callers free on return, so the text is copied
  // out.
  return mem == nullptr ? std::string{} : std::string(mem->data, mem->length);
}

Result<std::string> cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return fail("a certificate cannot be written as PEM");
  return bio_text(bio.get());
}

Result<std::string> key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher and no password are given, so the key is written unencrypted and read_key can load
  // it without asking for one.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("a private key cannot be written as PEM");
  }
  return bio_text(bio.get());
}

Status<> add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the subject and the issuer, which values such as "hash" are worked out from.
  // What they depend on must already be set in the certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return fail("the certificate extension {} cannot be built", value);
  // X509_add_ext stores a copy, so ext is freed here whether or not adding worked; -1 puts it at
  // the end.
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return fail("the certificate extension {} cannot be added", value);
  return {};
}

bool looks_like_ip(const std::string& name) {
  return name.find_first_not_of("0123456789.") == std::string::npos || name.find(':') != std::string::npos;
}

// Builds and signs one certificate; a null issuer makes it self-signed.
Result<Cert> make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                       bool is_ca, const std::vector<std::string>& names, CertValidity validity = {}) {
  Cert cert(X509_new());
  if (!cert) return fail("a certificate cannot be allocated");
  // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), next_serial++);
  // Both limits are offsets in seconds from now, so a negative until gives a certificate that has
  // already expired.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(validity.from.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validity.until.count()));
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // A self-signed certificate is its own signer. Its subject name is filled in above, before it is
  // copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Only a CA certificate may sign others; the other kind is marked for use by a TLS server.
  if (is_ca) {
    if (auto s = add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE"); !s) return fail(s.error());
    if (auto s = add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign"); !s) return fail(s.error());
  } else {
    if (auto s = add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE"); !s) return fail(s.error());
    if (auto s = add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth"); !s) return fail(s.error());
  }
  // A hash of the public key, so the key must have been set before this.
  if (auto s = add_extension(cert.get(), signer, NID_subject_key_identifier, "hash"); !s) return fail(s.error());
  if (!names.empty()) {
    std::string san;
    for (const auto& n : names) {
      if (!san.empty()) san += ',';
      san += (looks_like_ip(n) ? "IP:" : "DNS:") + n;
    }
    if (auto s = add_extension(cert.get(), signer, NID_subject_alt_name, san); !s) return fail(s.error());
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    return fail("the certificate cannot be signed");
  }
  return cert;
}

Result<Cert> read_cert(const std::string& pem) {
  // The BIO reads straight from pem without copying it, so pem must outlive the BIO.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return fail("the CA certificate cannot be read back");
  return cert;
}

Result<Key> read_key(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail("the CA key cannot be read back");
  return key;
}

Result<TlsIdentity> identity_of(X509* cert, EVP_PKEY* key) {
  auto c = cert_pem(cert);
  if (!c) return fail(c.error());
  auto k = key_pem(key);
  if (!k) return fail(k.error());
  return TlsIdentity{std::move(*c), std::move(*k)};
}

}  // namespace

Result<TestCa> TestCa::create(const std::string& common_name) {
  auto key = new_key();
  if (!key) return fail(key.error());
  // No issuer and no issuer key: the CA signs itself with its own key.
  auto cert = make_cert(key->get(), common_name, nullptr, nullptr, true, {});
  if (!cert) return fail(cert.error());
  auto identity = identity_of(cert->get(), key->get());
  if (!identity) return fail(identity.error());
  return TestCa(std::move(*identity));
}

Result<TlsIdentity> TestCa::issue(const std::vector<std::string>& names, CertValidity validity) const {
  // The CA is kept as PEM text and parsed again for each certificate, so issue changes nothing in
  // the CA object and can be const.
  auto ca_cert = read_cert(identity_.certificate_pem);
  if (!ca_cert) return fail(ca_cert.error());
  auto ca_key = read_key(identity_.private_key_pem);
  if (!ca_key) return fail(ca_key.error());
  auto key = new_key();
  if (!key) return fail(key.error());
  // The first name also serves as the common name. With no names it is "peer", and the certificate
  // has no alternative names.
  auto cert = make_cert(key->get(), names.empty() ? "peer" : names.front(), ca_cert->get(), ca_key->get(), false, names, validity);
  if (!cert) return fail(cert.error());
  return identity_of(cert->get(), key->get());
}

Result<TlsIdentity> TestCa::self_signed(const std::vector<std::string>& names) {
  auto key = new_key();
  if (!key) return fail(key.error());
  // Not a CA and signed with its own key, so a client can trust it only by having this very
  // certificate as an anchor.
  auto cert = make_cert(key->get(), names.empty() ? "peer" : names.front(), nullptr, nullptr, false, names);
  if (!cert) return fail(cert.error());
  return identity_of(cert->get(), key->get());
}

}  // namespace qv::testing

#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quarvelline/base/error.h"

namespace qv::testing {

// A certificate and its private key, both PEM.
struct TlsIdentity {
  std::string certificate_pem{};
  std::string private_key_pem{};
};

// When a certificate is valid, relative to the moment it is made.
struct CertValidity {
  std::chrono::seconds from{-3600};
  std::chrono::seconds until{24 * 3600};
  static CertValidity expired() { return {std::chrono::seconds{-2 * 86400}, std::chrono::seconds{-86400}}; }
  static CertValidity not_yet_valid() { return {std::chrono::seconds{86400}, std::chrono::seconds{2 * 86400}}; }
};

// A certificate authority made at test time (EC P-256 keys, valid for a day), so that TLS tests
// need no files: clients trust certificate_pem(), stand-in servers present what issue() signs.
class TestCa {
 public:
  static Result<TestCa> create(const std::string& common_name = "QuarVelline Test CA");

  const std::string& certificate_pem() const { return identity_.certificate_pem; }

  // A server certificate for `names`: IP literals become IP entries, the rest DNS entries.
  Result<TlsIdentity> issue(const std::vector<std::string>& names, CertValidity validity = {}) const;

  // A self-signed server certificate for `names`, trusted by nobody.
  static Result<TlsIdentity> self_signed(const std::vector<std::string>& names);

 private:
  explicit TestCa(TlsIdentity identity) : identity_(std::move(identity)) {}
  TlsIdentity identity_{};
};

}  // namespace qv::testing

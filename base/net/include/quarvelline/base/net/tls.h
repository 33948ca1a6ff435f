#pragma once

#include <string>
#include <vector>

namespace qv::net {

// How outgoing TLS connections trust servers. Peers are always verified, with SNI and a check
// of the host name; there is no setting that turns verification off.
struct TlsSettings {
  // Trust the system's certificate store.
  bool system_trust_store = true;
  // Further trust anchors, each one or more PEM certificates (tests pass their own CA here).
  std::vector<std::string> extra_trust_anchors_pem{};
};

}  // namespace qv::net

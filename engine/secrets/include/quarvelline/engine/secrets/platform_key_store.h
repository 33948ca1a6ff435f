#pragma once

#include <string>
#include <string_view>

#include "quarvelline/base/error.h"
#include "quarvelline/engine/secrets/key_store_error.h"

namespace qv::engine::secrets {

// The service every entry of the platform key store is filed under.
inline constexpr std::string_view kPlatformService = "QuarVelline";

// The desktop's key store: the Secret Service (gnome-keyring, KWallet) of the session the engine
// runs in, reached over D-Bus through libsecret. Each entry is one item of the default
// collection under a schema of ours whose attributes are the target ("<name>.QuarVelline") and
// the user (the entry name). Values are stored as text with no size limit of this store's own
// (the Secret Service has none that a few credentials come near).
//
// The connection to the Secret Service is made once, by the first operation in the process;
// when that fails, every operation from then on is Unavailable: "no credential store is
// available on this machine". Safe to share between threads; holds no lock of its own.
class PlatformKeyStore {
 public:
  Status<KeyStoreError> store(std::string_view name, std::string_view value) const;
  Status<KeyStoreError> remove(std::string_view name) const;
  Result<bool, KeyStoreError> contains(std::string_view name) const;

  // The target name of an entry: the name, ".", the service.
  static std::string target_of(std::string_view name);
};

}  // namespace qv::engine::secrets

#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"
#include "quarvelline/engine/secrets/key_store_error.h"

namespace qv::engine::secrets {

// The service every entry of the platform key store is filed under.
inline constexpr std::string_view kPlatformService = "QuarVelline";

// The desktop's key store: the Secret Service (gnome-keyring, KWallet) of the session the engine
// runs in, reached over D-Bus through libsecret. Each entry is one item under a schema of ours
// whose attributes are the target ("<name>.QuarVelline") and the user (the entry name). Values
// are stored as text with no size limit of this store's own (the Secret Service has none that a
// few credentials come near). Every operation looks at all the items that answer to the entry:
// when there are several, it fails with "{n} entries answer to '{name}'; resolve it in the
// platform key store" and changes nothing.
//
// The connection to the Secret Service is made by the first operation in the process; when that
// fails, every operation from then on is Unavailable: "no credential store is available on this
// machine". A request to stop (`stop`) gives up the call in progress, the connection included
// (a connection given up that way is tried again by the next operation); the operation then
// fails with Unavailable. Safe to share between threads.
class PlatformKeyStore {
 public:
  Status<KeyStoreError> store(std::string_view name, std::string_view value, std::stop_token stop = {}) const;
  Status<KeyStoreError> remove(std::string_view name, std::stop_token stop = {}) const;
  Result<bool, KeyStoreError> contains(std::string_view name, std::stop_token stop = {}) const;

  // The target name of an entry: the name, ".", the service.
  static std::string target_of(std::string_view name);
};

}  // namespace qv::engine::secrets

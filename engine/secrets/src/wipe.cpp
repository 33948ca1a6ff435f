#include "quarvelline/engine/secrets/wipe.h"

#include <openssl/crypto.h>

namespace qv::engine::secrets {

void wipe(std::string& text) {
  // Grown to its capacity (no new buffer), so the bytes past the end that an earlier, longer
  // value left are overwritten too.
  text.resize(text.capacity());
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace qv::engine::secrets

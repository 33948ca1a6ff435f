/*
 * Gives this namespace its own name for the base library's wipe_text.
 */
#include "quarvelline/engine/secrets/wipe.h"

#include "quarvelline/base/wipe.h"

namespace qv::engine::secrets {

void wipe(std::string& text) { wipe_text(text); }

}  // namespace qv::engine::secrets

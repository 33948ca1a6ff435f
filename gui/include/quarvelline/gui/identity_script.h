#pragma once

#include <string>
#include <string_view>

#include "quarvelline/base/error.h"

namespace qv::gui {

// The user pool a local run signs the page in with, given to the shell as a JSON object
// (QUARVELLINE_GUI_IDENTITY) and handed to every page as the frozen window global
// __QUARVELLINE_IDENTITY__, which the page prefers to the pool its build names. Members:
// userPoolId, userPoolClientId, hostedDomain, userPoolEndpoint, each a non-empty string of at
// most 2048 bytes; any other member, another type or more than 16 KiB of text is refused with a
// message saying why.
Result<std::string> identity_script(std::string_view json_text);

}  // namespace qv::gui

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarvelline/base/environment.h"

namespace qv::gui {

// The engine's installed port, as the installer recorded it for both programs, and the page
// script that hands it to every page as the frozen window global __QUARVELLINE_ENGINE__.

// A port from its recorded text: white space (any Unicode white space) at both ends is
// dropped; then an optional single "+" and one or more ASCII digits, with a value from 1 to
// 65535 (leading zeros allowed). Anything else is no port.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// The installed port, read once through the installed-settings module the engine reads it
// with; nothing when the setting is missing, unreadable or no port. Never fails.
std::optional<std::uint16_t> read_installed_engine_port(const Environment& environment);

// Object.defineProperty(window, "__QUARVELLINE_ENGINE__", { value: Object.freeze({ port: N }) });
std::string engine_address_script(std::uint16_t port);

}  // namespace qv::gui

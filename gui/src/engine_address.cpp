/*
 * Reads the engine's port from the installed settings and builds the script that gives it to the
 * page as a frozen window property.
 */
#include "quarvelline/gui/engine_address.h"

#include <fmt/format.h>

#include "quarvelline/base/installed_settings.h"
#include "quarvelline/base/text.h"

namespace qv::gui {

// "+8080" with spaces around it gives 8080, while "0", "65536", "80a" and "++80" give nothing.
std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  std::string_view digits = text::trim_white_space(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // The value is at most 65535 before each step, so the product stays far below the 32-bit
    // limit.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Leading zeros keep the value small; anything past the range stops at once.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> read_installed_engine_port(const Environment& environment) {
  auto text = installed::read_setting(environment, "engine", "Port");
  // A failed read and an absent setting look the same to the caller.
  if (!text || !text->has_value()) return std::nullopt;
  return parse_port_text(**text);
}

std::string engine_address_script(std::uint16_t port) {
  return fmt::format(
      "Object.defineProperty(window, \"__QUARVELLINE_ENGINE__\", {{ value: Object.freeze({{ port: {} }}) }});",
      port);
}

}  // namespace qv::gui

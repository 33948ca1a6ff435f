/*
 * Checks an identity given as JSON and turns it into a script that defines a frozen window
 * property. One unknown or unusable member refuses the whole text, but a missing member does not:
 * "{}" still gives a script.
 */
#include "quarvelline/gui/identity_script.h"

#include <array>

#include <fmt/format.h>

#include "quarvelline/base/json/value.h"

namespace qv::gui {

namespace {
constexpr std::array<std::string_view, 4> kMembers = {"userPoolId", "userPoolClientId", "hostedDomain", "userPoolEndpoint"};
constexpr std::size_t kMaxText = 16 * 1024;
constexpr std::size_t kMaxMember = 2048;
}  // namespace

Result<std::string> identity_script(std::string_view json_text) {
  if (json_text.size() > kMaxText) {
    return std::unexpected(Error(fmt::format("the identity is {} bytes long; at most {} are taken", json_text.size(), kMaxText)));
  }
  auto parsed = json::parse_value(json_text);
  if (!parsed) return std::unexpected(Error(fmt::format("the identity is not JSON: {}", parsed.error().what)));
  if (!parsed->is_object()) return std::unexpected(Error("the identity is not a JSON object"));
  json::Object kept;
  for (const auto& member : parsed->as_object()) {
    bool known = false;
    // Names must match exactly, including case.
    for (auto name : kMembers) known = known || member.name == name;
    // The debug format quotes the name and escapes control characters, as the name may hold
    // anything.
    if (!known) return std::unexpected(Error(fmt::format("the identity has an unknown member {:?}", member.name)));
    if (!member.value.is_string() || member.value.as_string().empty()) {
      return std::unexpected(Error(fmt::format("the identity's {} is not a non-empty string", member.name)));
    }
    if (member.value.as_string().size() > kMaxMember) {
      return std::unexpected(Error(fmt::format("the identity's {} is longer than {} bytes", member.name, kMaxMember)));
    }
    kept.set(member.name, member.value);
  }
  // The script gets the JSON written anew from the checked members, not the input text.
  // Object.freeze is shallow, which is enough here because every kept value is a string.
  return fmt::format("Object.defineProperty(window, \"__QUARVELLINE_IDENTITY__\", {{ value: Object.freeze({}) }});",
                     json::dump(json::Value(std::move(kept))));
}

}  // namespace qv::gui

/*
 * Decides whether a page's call may reach the shell, and converts between the JSON text of calls
 * and replies and the program's own types. check_command yields a Grant, which refusal_message
 * turns into text for the page. parse_command_call looks only at the form of a call, not at
 * whether it is granted, so a caller has to ask check_command as well. The functions share no
 * state but the constant list of granted names.
 */
#include "quarvelline/gui/commands.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "quarvelline/gui/link_policy.h"

namespace qv::gui {
namespace {

// Keep the entries in byte order, since check_command finds them by binary search: "is_visible"
// goes before "minimize", for example.
constexpr auto kGranted = std::to_array<std::string_view>({
    "plugin:engine-address|set_custom_origin",
    "plugin:keystore|get",
    "plugin:keystore|remove",
    "plugin:keystore|set",
    "plugin:notification|is_permission_granted",
    "plugin:notification|notify",
    "plugin:notification|request_permission",
    "plugin:oauth|cancel",
    "plugin:oauth|start",
    "plugin:opener|open_url",
    "plugin:window|close",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximized",
    "plugin:window|is_minimized",
    "plugin:window|is_visible",
    "plugin:window|minimize",
    "plugin:window|set_focus",
    "plugin:window|set_theme",
    "plugin:window|show",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|toggle_maximize",
    "plugin:window|unminimize",
});
// A misplaced entry stops the build here; otherwise the search could miss a granted name and
// refuse it.
static_assert(std::is_sorted(kGranted.begin(), kGranted.end()));

}  // namespace

std::span<const std::string_view> granted_commands() { return kGranted; }

Grant check_command(std::string_view command, const Caller& caller) {
  // The first failed test decides the answer, so a sub-frame with a foreign origin is reported as
  // sub_frame.
  if (!caller.main_frame) return Grant::sub_frame;
  if (caller.origin != kAppOrigin) return Grant::foreign_origin;
  if (!std::binary_search(kGranted.begin(), kGranted.end(), command)) return Grant::not_granted;
  return Grant::allowed;
}

std::string refusal_message(Grant grant, std::string_view command) {
  switch (grant) {
    case Grant::allowed: return {};
    case Grant::not_granted: return fmt::format("{} not allowed: the shell grants the page no such command", command);
    case Grant::foreign_origin:
      return fmt::format("{} not allowed: only the embedded front end may call the shell", command);
    case Grant::sub_frame: return fmt::format("{} not allowed: only the window's main frame may call the shell", command);
  }
  // Reached only for a value that none of the cases names.
  return {};
}

Result<CommandCall> parse_command_call(std::string_view text) {
  // Tested before parsing, so the parser never works on a text above the limit.
  if (text.size() > kMaxCallBytes) return fail("The call is larger than {} bytes", kMaxCallBytes);
  auto value = json::parse_value(text);
  if (!value) return fail("The call is no JSON: {}", value.error().message());
  if (!value->is_object()) return fail("The call is no JSON object");
  CommandCall call;
  const json::Value* command = value->find("cmd");
  if (!command || !command->is_string()) return fail("The call names no command");
  call.command = command->as_string();
  // A token that is absent or no string is no error: call.token then keeps its default.
  if (const json::Value* token = value->find("token"); token && token->is_string()) call.token = token->as_string();
  if (const json::Value* args = value->find("args"); args && !args->is_null()) {
    if (!args->is_object()) return fail("The arguments of {} are no JSON object", call.command);
    call.args = *args;
  } else {
    // Absent and null arguments both become an empty object, so args is an object in every call
    // that parses.
    call.args = json::Object{};
  }
  return call;
}

std::string command_reply(const json::Value& value) {
  json::Object reply;
  reply.set("ok", true);
  reply.set("value", value);
  return json::dump(json::Value(std::move(reply)));
}

std::string command_failure(std::string_view message) {
  json::Object reply;
  reply.set("ok", false);
  reply.set("error", std::string(message));
  return json::dump(json::Value(std::move(reply)));
}

}  // namespace qv::gui

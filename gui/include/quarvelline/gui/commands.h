#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/value.h"

namespace qv::gui {

// The native commands the page may call through the command bridge: exactly those it uses
// (the window frame, showing, focus and theme, notifications, opening an address through the
// link policy, the sign-in listener). Every other command is refused, and so is every call
// that does not come from the embedded front end in the window's main frame.

// "plugin:window|minimize", ...: sorted.
std::span<const std::string_view> granted_commands();

struct Caller {
  std::string origin;       // the origin of the page in the window
  bool main_frame = false;  // whether the call came from the main frame
};

enum class Grant { allowed, not_granted, foreign_origin, sub_frame };

Grant check_command(std::string_view command, const Caller& caller);
// The error the page's call fails with.
std::string refusal_message(Grant grant, std::string_view command);

// One call as the bridge script posts it: {"cmd": "...", "args": {...}, "token": "..."}.
struct CommandCall {
  std::string command;
  json::Value args;  // an object (empty when the call gave none)
  std::string token;
};
// Calls larger than this are refused before they are parsed.
inline constexpr std::size_t kMaxCallBytes = std::size_t{1} << 20;
Result<CommandCall> parse_command_call(std::string_view text);

// The reply the page's promise settles with: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string command_reply(const json::Value& value);
std::string command_failure(std::string_view message);

}  // namespace qv::gui

/*
 * Checks the gate between the page and the native shell. check_command decides from the command
 * name and the caller whether a call is granted, parse_command_call turns the message text into a
 * command with arguments, and command_reply and command_failure write the answers. The tests are
 * tables over these functions and share no state, so a newly granted command needs a row here.
 */
#include "quarvelline/gui/commands.h"

#include <gtest/gtest.h>

namespace qv::gui {
namespace {

TEST(CommandsTest, GrantTable) {
  // The one caller that is granted anything in this table: the shell's own origin, in the main
  // frame.
  const Caller page{"quarvelline://localhost", true};
  struct Case {
    std::string_view command;
    Caller caller;
    Grant want;
  };
  // Names are granted one by one, not by plugin: keystore|get passes while keystore|list does not.
  // The match is exact, so a trailing space or upper case is refused. The last rows reuse a
  // granted command, so the refusal can only come from the caller; origins that merely begin like
  // the shell's own are foreign.
  const Case cases[] = {
      {"plugin:window|toggle_maximize", page, Grant::allowed},
      {"plugin:window|is_maximized", page, Grant::allowed},
      {"plugin:window|start_dragging", page, Grant::allowed},
      {"plugin:window|show", page, Grant::allowed},
      {"plugin:window|set_theme", page, Grant::allowed},
      {"plugin:notification|notify", page, Grant::allowed},
      {"plugin:opener|open_url", page, Grant::allowed},
      {"plugin:oauth|start", page, Grant::allowed},
      {"plugin:oauth|cancel", page, Grant::allowed},
      {"plugin:keystore|get", page, Grant::allowed},
      {"plugin:keystore|list", page, Grant::not_granted},
      {"plugin:window|maximize", page, Grant::not_granted},
      {"plugin:window|hide", page, Grant::not_granted},
      {"plugin:window|destroy", page, Grant::not_granted},
      {"plugin:window|set_size", page, Grant::not_granted},
      {"plugin:window-state|save_window_state", page, Grant::not_granted},
      {"plugin:opener|open_path", page, Grant::not_granted},
      {"plugin:opener|reveal_item_in_dir", page, Grant::not_granted},
      {"plugin:app|exit", page, Grant::not_granted},
      {"plugin:webview|create_webview", page, Grant::not_granted},
      {"plugin:notification|create_channel", page, Grant::not_granted},
      {"plugin:menu|new", page, Grant::not_granted},
      {"plugin:window|show ", page, Grant::not_granted},
      {"PLUGIN:WINDOW|SHOW", page, Grant::not_granted},
      {"", page, Grant::not_granted},
      {"plugin:window|show", Caller{"quarvelline://localhost", false}, Grant::sub_frame},
      {"plugin:window|show", Caller{"https://evil.test", true}, Grant::foreign_origin},
      {"plugin:window|show", Caller{"http://quarvelline.localhost.evil.test", true}, Grant::foreign_origin},
      {"plugin:window|show", Caller{"quarvelline://localhost.evil", true}, Grant::foreign_origin},
      {"plugin:window|show", Caller{"null", true}, Grant::foreign_origin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(check_command(c.command, c.caller), c.want);
  }
  EXPECT_EQ(refusal_message(Grant::not_granted, "plugin:window|maximize"),
            "plugin:window|maximize not allowed: the shell grants the page no such command");
}

TEST(CommandsTest, CallTable) {
  struct Case {
    std::string text;
    bool ok;
    // Holds the command for a good call, and for a bad one the start of the error message.
    std::string_view command_or_error;
  };
  // An unknown member such as "token" does not spoil a call, and absent or null arguments are
  // accepted. The oversized text is nothing but spaces, so its error shows that the length is
  // checked before parsing. The 100000 open brackets must end as an ordinary parse error, not
  // exhaust the stack.
  const Case cases[] = {
      {R"({"cmd":"plugin:window|show","token":"t"})", true, "plugin:window|show"},
      {R"({"cmd":"plugin:opener|open_url","args":{"url":"https://x.test/"}})", true, "plugin:opener|open_url"},
      {R"({"cmd":"plugin:window|show","args":null})", true, "plugin:window|show"},
      {R"({"cmd":7})", false, "The call names no command"},
      {R"({"args":{}})", false, "The call names no command"},
      {R"({"cmd":"x","args":[1]})", false, "The arguments of x are no JSON object"},
      {R"([1,2])", false, "The call is no JSON object"},
      {R"({"cmd":)", false, "The call is no JSON:"},
      {std::string(kMaxCallBytes + 1, ' '), false, "The call is larger than"},
      {std::string(100000, '[') , false, "The call is no JSON:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto call = parse_command_call(c.text);
    // Stops on a mismatch, because the branches below read either the value or the error.
    ASSERT_EQ(call.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(call->command, c.command_or_error);
      // Callers may rely on an object here even where the message had no arguments or null.
      EXPECT_TRUE(call->args.is_object());
    } else {
      // Only the start is compared, since some messages go on with details such as the parser's
      // own words.
      EXPECT_TRUE(call.error().message().starts_with(c.command_or_error)) << call.error().message();
    }
  }
  EXPECT_EQ(command_reply(json::Value(true)), R"({"ok":true,"value":true})");
  // The quotes in the message must come out escaped, or the reply would not be valid JSON.
  EXPECT_EQ(command_failure("no \"such\""), R"({"error":"no \"such\"","ok":false})");
}

}  // namespace
}  // namespace qv::gui

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarvelline/base/environment.h"
#include "quarvelline/gui/desktop_paths.h"

namespace qv::async {
class Runtime;
struct Timers;
}  // namespace qv::async

namespace qv::gui::shell {

// What the program's start decides before the window exists.
struct ShellOptions {
  DesktopPaths paths;
  // Where the shell's listeners (sign-in, automation) run their tasks; it outlives the shell.
  async::Runtime* runtime = nullptr;
  // The time-outs of those listeners; it outlives the shell.
  async::Timers* timers = nullptr;
  std::optional<std::uint16_t> engine_port;
  // How long the page has to show the window before the shell shows it itself.
  std::chrono::milliseconds show_watchdog{5000};
  // The first page loaded (tests choose one of the fixture's modes).
  std::string start_path = "/";
  bool stub_notifications = false;
  // Where a recording opener writes the addresses it was asked to open; empty: the system's.
  std::filesystem::path recorded_opener;
  std::vector<std::string> identity_origins;
  // The page script naming the user pool of a local run (QUARVELLINE_GUI_IDENTITY); empty: the
  // pool the embedded front end was built with.
  std::string identity_script;
  // The language tag the page is shown in (its navigator.language and the locale of its numbers).
  std::string page_language = "en-US";
  // The page's console messages on standard output (QUARVELLINE_GUI_CONSOLE=1).
  bool console_to_stdout = false;
#ifdef QV_GUI_AUTOMATION
  // Where the test programs' automation hook listens (QUARVELLINE_GUI_AUTOMATION_SOCKET); empty:
  // nowhere.
  std::filesystem::path automation_socket;
#endif
};

class Shell;

// Builds the main window (hidden) and its web view; nothing when the window cannot be made.
void destroy_shell(Shell* shell);
struct ShellDeleter {
  void operator()(Shell* shell) const { destroy_shell(shell); }
};
std::unique_ptr<Shell, ShellDeleter> make_shell(ShellOptions options);
// Runs the event loop until the main window closes.
int run_shell(Shell& shell);
// A later copy of the program was started: bring the window forward and tell the page. May be
// called from any thread.
void on_second_instance(Shell& shell);


}  // namespace qv::gui::shell

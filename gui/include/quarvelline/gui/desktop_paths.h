#pragma once

#include <filesystem>
#include <string_view>

#include "quarvelline/base/environment.h"
#include "quarvelline/base/error.h"

namespace qv::gui {

// Where the shell keeps its files, by the XDG base-directory rules: its window state under the
// configuration folder, the web view's profile under the data folder, its cache under the cache
// folder, and the single-instance lock and socket in the runtime folder.

inline constexpr std::string_view kAppIdentifier = "io.vospen.quarvelline.gui";

struct DesktopPaths {
  std::filesystem::path config;   // $XDG_CONFIG_HOME/<id>, else ~/.config/<id>
  std::filesystem::path data;     // $XDG_DATA_HOME/<id>, else ~/.local/share/<id>
  std::filesystem::path cache;    // $XDG_CACHE_HOME/<id>, else ~/.cache/<id>
  std::filesystem::path runtime;  // $XDG_RUNTIME_DIR, else /tmp/<id>-<uid>
};

// Fails when neither the XDG variable nor HOME names an absolute folder.
Result<DesktopPaths> desktop_paths(const Environment& environment);

}  // namespace qv::gui

#pragma once

#include <filesystem>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quarvelline/base/environment.h"
#include "quarvelline/base/error.h"

namespace qv::installed {

// Machine-wide settings that the installer records, one small text file per value:
// <root>/<component>/<name>, the root being /etc/quarvelline unless the variable
// QUARVELLINE_MACHINE_SETTINGS names another folder. The engine and the desktop shell both
// read the engine's port from here (component "engine", name "Port").

inline constexpr std::string_view kRootVariable = "QUARVELLINE_MACHINE_SETTINGS";
inline constexpr std::string_view kDefaultRoot = "/etc/quarvelline";
// Larger files are refused: a setting is a short text.
inline constexpr std::size_t kMaxSettingBytes = 4096;

std::filesystem::path settings_root(const Environment& environment);
std::filesystem::path setting_path(const Environment& environment, std::string_view component,
                                   std::string_view name);

// A setting that exists but cannot be read; the description is the system's (or ours, for a
// file that is not a regular file or is too large).
struct ReadFailure {
  std::string description;
};

// The setting's text without trailing NUL characters, nothing when the file (or its folder)
// does not exist, or why it cannot be read. Only "not found" means absent: a file that exists
// and cannot be read is never taken for a missing one.
Result<std::optional<std::string>, ReadFailure> read_setting(const Environment& environment,
                                                                    std::string_view component,
                                                                    std::string_view name);

}  // namespace qv::installed

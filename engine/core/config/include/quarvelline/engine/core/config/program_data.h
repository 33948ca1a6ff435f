#pragma once

#include <filesystem>
#include <string>

#include "quarvelline/base/environment.h"

namespace qv::engine::core::config {

// The machine-wide folder of the engine's configuration, default storage, local data and logs:
// the `ProgramData` variable (else /var/lib) joined with "QuarVelline". Nothing here touches the
// file system; the variable is read at each call.
std::filesystem::path program_data_dir(const Environment& environment);
std::string default_storage_dir(const Environment& environment);  // <program data>/storage
std::string default_catalog_dir(const Environment& environment);  // <program data>/data
std::filesystem::path default_log_dir(const Environment& environment);  // <program data>/logs

// The same, read from the process environment at this call.
std::filesystem::path program_data_dir();
std::filesystem::path default_log_dir();

}  // namespace qv::engine::core::config

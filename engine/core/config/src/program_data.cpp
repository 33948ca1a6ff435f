/*
 * Derives the default storage, catalog and log folders from one base folder, looked up in the
 * given environment or in that of the running process.
 */
#include "quarvelline/engine/core/config/program_data.h"

namespace qv::engine::core::config {

std::filesystem::path program_data_dir(const Environment& environment) {
  const auto base = environment.get("ProgramData");
  // Without a ProgramData variable the base is /var/lib, so the storage default becomes
  // /var/lib/QuarVelline/storage.
  return std::filesystem::path(base ? *base : std::string("/var/lib")) / "QuarVelline";
}

std::string default_storage_dir(const Environment& environment) {
  return (program_data_dir(environment) / "storage").string();
}

std::string default_catalog_dir(const Environment& environment) {
  return (program_data_dir(environment) / "data").string();
}

std::filesystem::path default_log_dir(const Environment& environment) {
  return program_data_dir(environment) / "logs";
}

std::filesystem::path program_data_dir() { return program_data_dir(Environment::from_process()); }
std::filesystem::path default_log_dir() { return default_log_dir(Environment::from_process()); }

}  // namespace qv::engine::core::config

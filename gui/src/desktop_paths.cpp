/*
 * Works out the user's config, data, cache and runtime folders from the environment, without
 * creating any. The first three need an absolute XDG variable or HOME, and the first that has
 * neither ends the call with its error.
 */
#include "quarvelline/gui/desktop_paths.h"

#include <unistd.h>

#include <fmt/format.h>

namespace qv::gui {
namespace {

// The XDG rule: a relative value is ignored.
Result<std::filesystem::path> base_folder(const Environment& environment, std::string_view variable,
                                          std::string_view home_relative) {
  if (auto value = environment.get(variable); value && !value->empty() && value->front() == '/') {
    return std::filesystem::path(*value);
  }
  // HOME is read only when the variable is unusable, so it may be missing while all three XDG
  // variables hold absolute paths.
  auto home = environment.get("HOME");
  if (!home || home->empty() || home->front() != '/') {
    return fail("Neither {} nor HOME names an absolute folder", variable);
  }
  return std::filesystem::path(*home) / home_relative;
}

}  // namespace

Result<DesktopPaths> desktop_paths(const Environment& environment) {
  DesktopPaths paths;
  auto config = base_folder(environment, "XDG_CONFIG_HOME", ".config");
  if (!config) return std::unexpected(config.error());
  auto data = base_folder(environment, "XDG_DATA_HOME", ".local/share");
  if (!data) return std::unexpected(data.error());
  auto cache = base_folder(environment, "XDG_CACHE_HOME", ".cache");
  if (!cache) return std::unexpected(cache.error());
  paths.config = *config / kAppIdentifier;
  paths.data = *data / kAppIdentifier;
  paths.cache = *cache / kAppIdentifier;
  // This folder has no error case: an unset, empty or relative value leads to a name under /tmp
  // that differs by user id.
  if (auto runtime = environment.get("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/') {
    paths.runtime = *runtime;
  } else {
    paths.runtime = std::filesystem::path("/tmp") / fmt::format("{}-{}", kAppIdentifier, ::getuid());
  }
  return paths;
}

}  // namespace qv::gui

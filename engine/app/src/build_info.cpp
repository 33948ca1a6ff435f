/*
 * Gathers the constants generated for a build into one process-wide BuildInfo and formats such a
 * record as a single readable line. build_line() without arguments uses the shared record.
 */
#include "quarvelline/engine/app/build_info.h"

#include <fmt/format.h>

#include "quarvelline/engine/app/build_constants.h"

namespace qv::engine::app {

std::optional<std::string_view> BuildInfo::commit_short() const {
  if (!commit) return std::nullopt;
  // A commit of fewer than eight characters comes back whole, since substr clamps the length.
  return commit->substr(0, 8);
}

const BuildInfo& build_info() {
  static const BuildInfo info{
      .name = generated::name,
      .version = generated::version,
      .commit = generated::commit,
      .branch = generated::branch,
      .dirty = generated::dirty,
      .commit_date = generated::commit_date,
      .built_at = generated::built_at,
      .build_number = generated::build_number,
      .build_id = generated::build_id,
      .profile = generated::profile,
      .target = generated::target,
      .compiler = generated::compiler,
      .os = generated::os,
  };
  return info;
}

std::string build_line(const BuildInfo& info) {
  // Build number 42 gives "build 42"; a build without a number is called local.
  const std::string build = info.build_number ? fmt::format("build {}", *info.build_number) : "local build";
  return fmt::format("{} {} ({}), {} for {}, {}", info.name, info.version, info.commit_short().value_or("unknown commit"),
                     info.profile, info.target, build);
}

std::string build_line() { return build_line(build_info()); }

}  // namespace qv::engine::app

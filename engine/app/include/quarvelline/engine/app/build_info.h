#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::engine::app {

// The constants of this build, captured from the source tree and the build settings when the
// program was built. A tree without version control has no commit, branch, dirty flag or date.
struct BuildInfo {
  std::string_view name;
  std::string_view version;  // semantic versioning
  std::optional<std::string_view> commit;
  std::optional<std::string_view> branch;
  std::optional<bool> dirty;
  std::optional<std::string_view> commit_date;
  std::string_view built_at;
  std::optional<std::uint64_t> build_number;
  std::optional<std::string_view> build_id;
  std::string_view profile;
  std::string_view target;  // the target triple
  std::string_view compiler;
  std::string_view os;

  // The first 8 hexadecimal digits of the commit.
  std::optional<std::string_view> commit_short() const;
};

const BuildInfo& build_info();

// "quarvelline 0.1.0-alpha.1 (0f1e2d3c), release for x86_64-linux-gnu, build 17"; without a
// commit the parentheses hold "unknown commit", without a build number it ends ", local build".
std::string build_line(const BuildInfo& info);
std::string build_line();

}  // namespace qv::engine::app

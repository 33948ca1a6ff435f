#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/base/clock.h"
#include "quarvelline/base/error.h"
#include "quarvelline/engine/quant/algorithm/plugin/library.h"
#include "quarvelline/sdk/quant/algorithm/definition.h"

namespace qv::engine::quant::algorithm::plugin {

// The platform the engine was built for, as a report names it.
inline constexpr std::string_view kPluginTarget = "x86_64-linux";
// How long the validating child may take before it is killed.
inline constexpr std::chrono::seconds kValidationDeadline{60};

// The one-line report of `--validate-plugin`: what the library's manifest says.
struct Validated {
  std::string name;
  std::uint32_t abi_version = 0;
  std::string sdk_version;
  std::string target;
  std::vector<sdk::quant::algorithm::Definition> algorithms;

  // Compact JSON, keys in the order above (and ascending inside free-form values).
  std::string to_json() const;
  // Every key required, a repeated key refused, unknown keys ignored; only white space may
  // follow the object.
  static Result<Validated> from_json(std::string_view text);

  friend bool operator==(const Validated&, const Validated&) = default;
};

// The child's side of `--validate-plugin <path>`: loads the library (without its log sink and
// without creating an instance), prints the report and a line feed on standard output and
// returns 0, or prints the error on standard error and returns 1. Whatever the library itself
// writes to standard output while it is loaded and unloaded goes to standard error, so that
// standard output carries the report alone.
int validate_plugin_command(const std::string& path);

// The running program, as the validating child is started.
std::filesystem::path own_executable();

// The parent's side: starts `program --validate-plugin <library>` with standard input from
// /dev/null, reads both of its streams at once, and kills it (with its process group) when
// `limit` has passed on `clock`'s steady time or when `abandon` is requested. The report, or
// the failure as Load ("could not load {library}: ...") or, for a report that does not read,
// ManifestUnreadable.
Result<Validated, PluginLibraryError> validate_in_child(const std::filesystem::path& program,
                                                        const std::filesystem::path& library,
                                                        std::chrono::milliseconds limit, const Clock& clock,
                                                        std::stop_token abandon = {});

}  // namespace qv::engine::quant::algorithm::plugin

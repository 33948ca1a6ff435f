/*
 * Renders an error for diagnostics: the bare kind name for Cancelled and Paused, otherwise the
 * kind with its message, escaped as a JSON string.
 */
#include "quarvelline/engine/core/runner/records/runner_error.h"

#include <fmt/format.h>

#include "quarvelline/base/json/writer.h"

namespace qv::engine::core::runner::records {

std::string RunnerError::diagnostic() const {
  if (kind() == Kind::Cancelled || kind() == Kind::Paused) return std::string(kind_name(kind()));
  std::string quoted;
  json::append_string(quoted, text());
  return fmt::format("{}({})", kind_name(kind()), quoted);
}

}  // namespace qv::engine::core::runner::records

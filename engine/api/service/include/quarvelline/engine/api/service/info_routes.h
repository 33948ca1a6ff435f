#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quarvelline/base/clock.h"
#include "quarvelline/base/error.h"
#include "quarvelline/engine/api/service/router.h"

namespace qv::engine::api::service {

// The build description of the running engine; every value is a constant of the build.
struct BuildInfo {
  std::string name = "quarvelline";
  std::string version{};
  std::optional<std::string> commit{};
  std::optional<std::string> commit_short{};
  std::optional<std::string> branch{};
  std::optional<bool> dirty{};
  std::optional<std::string> commit_date{};
  std::string built_at{};
  std::optional<std::uint64_t> build_number{};
  std::optional<std::string> build_id{};
  std::string profile{};
  std::string target{};
  std::string compiler{};
  std::string os{};
};

// The liveness answer of /v1/health.
struct HealthStatus {
  std::string status = "ok";
  std::string time{};  // RFC 3339 in UTC ending in +00:00
  std::string version{};
};

// A semantic version (major.minor.patch, optional -pre-release and +build) in its canonical
// text, or why it is none.
Result<std::string> canonical_version(std::string_view text);
// `at` as RFC 3339 with the offset written +00:00.
std::string health_time(UtcMillis at);

std::string to_json(const BuildInfo& info);
std::string to_json(const HealthStatus& health);

// The handlers of the build description and the liveness answer; the route table mounts them.
struct InfoHandlers {
  Handler info;    // the build description
  Handler health;  // status, time and version
};

// The version is parsed once, here; fails when the build's version is no semantic version.
// The clock must outlive the handlers.
Result<InfoHandlers> info_handlers(BuildInfo info, const Clock& clock);

}  // namespace qv::engine::api::service

#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quarvelline/base/json/value.h"
#include "quarvelline/base/net/http_server.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/base/uuid.h"

namespace qv::engine::api::plugin {

// The largest body the upload route takes, multipart framing included.
inline constexpr std::size_t kUploadLimit = 52'428'800;

// A refusal of a plug-in route: its HTTP status, a stable snake_case code clients branch on, a
// sentence for a person, and further data (null when the code carries none).
struct PluginApiError {
  std::uint16_t status = 400;
  std::string code{};
  std::string message{};
  json::Value details{};

  // The reply: an ApiResponse of result Error with the message, whose details are the object
  // {"details": details, "reason": code} (details written as null when there are none).
  net::ServerResponse respond(Instant now) const;

  friend bool operator==(const PluginApiError&, const PluginApiError&) = default;
};

// 404 no_such_plugin "No such plugin.", the id as details.
PluginApiError no_such_plugin_error(const Uuid& id);
// 409 plugin_building "{name} is being built.", with the hint to follow the catalogue topic.
PluginApiError plugin_building_error(std::string_view name);
// 413 package_too_large "A package may be at most 50 MiB."
PluginApiError package_too_large_error();
// The refusal of a body that could not be read: package_too_large for status 413, else
// bad_upload "The upload could not be read." with the reading error's text as details.
PluginApiError upload_rejection_to_api(int status, std::string_view text);
// The `runs` array: one {"run_id", "runner_id"} object per (runner id, run id), in order.
json::Value runs_to_json(const std::vector<std::pair<Uuid, Uuid>>& runs);
// 409 plugin_in_use "{name} is bound by {n} run(s) in flight." with {"hint", "runs"}.
PluginApiError plugin_in_use_error(std::string_view name, const std::vector<std::pair<Uuid, Uuid>>& runs);

}  // namespace qv::engine::api::plugin

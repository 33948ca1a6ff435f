// The refusals every plug-in route shares.
#include "quarvelline/engine/api/plugin/plugin_api_error.h"

#include <fmt/format.h>

#include "quarvelline/engine/api/service/api_response.h"

namespace qv::engine::api::plugin {

// Builds the error values that plug-in handlers return and turns them into HTTP replies. A
// function here fills in status, code, message and details; nothing is sent until respond wraps
// the code and details into one object and stamps the reply with the given time. The functions
// hold no state, so they can be called with or without a lock.
net::ServerResponse PluginApiError::respond(Instant now) const {
  json::Object body;
  body.set("details", details);
  body.set("reason", code);
  return service::ApiResponse::error(message, json::Value(std::move(body)), now).reply(status);
}

PluginApiError no_such_plugin_error(const Uuid& id) { return {404, "no_such_plugin", "No such plugin.", id.to_string()}; }

PluginApiError plugin_building_error(std::string_view name) {
  return {409, "plugin_building", fmt::format("{} is being built.", name),
          "wait for the build to end; the catalog topic announces it"};
}

PluginApiError package_too_large_error() {
  // The limit is shown in whole MiB by integer division: 52428800 / 1048576 = 50.
  return {413, "package_too_large", fmt::format("A package may be at most {} MiB.", kUploadLimit / (1024 * 1024)),
          nullptr};
}

PluginApiError upload_rejection_to_api(int status, std::string_view text) {
  if (status == 413) return package_too_large_error();
  return {400, "bad_upload", "The upload could not be read.", std::string(text)};
}

json::Value runs_to_json(const std::vector<std::pair<Uuid, Uuid>>& runs) {
  json::Array out;
  // The pair holds the runner id first and the run id second; swapping the names here would
  // silently exchange the two ids in the reply.
  for (const auto& [runner_id, run_id] : runs) {
    json::Object run;
    run.set("run_id", run_id.to_string());
    run.set("runner_id", runner_id.to_string());
    out.emplace_back(std::move(run));
  }
  return out;
}

PluginApiError plugin_in_use_error(std::string_view name, const std::vector<std::pair<Uuid, Uuid>>& runs) {
  json::Object details;
  details.set("hint", "stop the runs first; a run in flight keeps the code it bound");
  details.set("runs", runs_to_json(runs));
  return {409, "plugin_in_use", fmt::format("{} is bound by {} run(s) in flight.", name, runs.size()),
          std::move(details)};
}

}  // namespace qv::engine::api::plugin

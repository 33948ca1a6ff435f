// The route table: every route of the engine's API, one line each.
#include "quarvelline/engine/api/routes/route_table.h"

namespace qv::engine::api::routes {

// Builds the list of routes as plain data, then turns that list into registrations on a router.
// The first step pairs each method and path with a handler copied out of the handler set, whether
// or not that handler is filled in. The second walks the rows in order, translates each row's
// access and body settings into router options, and stops at the first row the router refuses. No
// state is kept between the two; the vector is all that passes from one to the other.
std::vector<RouteEntry> route_table(const ApiHandlers& h) {
  constexpr Access open = Access::open;
  constexpr Access token = Access::token;
  constexpr Body secret = Body::secret;
  constexpr Body stream = Body::stream;
  constexpr Body none = Body::none;
  // Rows fill RouteEntry by position, so the order of its fields matters here. A row that sets a
  // later field must hold the place of the earlier ones: "health" passes {} for the text
  // placeholder to reach its body kind. The texts are views of string literals, so they stay valid
  // after the handler set is gone.
  return {
      // The engine itself.
      {"GET", "info", token, h.info.info},
      {"GET", "health", open, h.info.health, {}, none},
      // The instrument catalogue and the strategies.
      {"GET", "asset", token, h.catalog.assets},
      {"GET", "ticker", token, h.catalog.tickers},
      {"GET", "venue", token, h.catalog.venues},
      {"GET", "venue/live", token, h.catalog.live_venues},
      {"GET", "algorithms", token, h.algorithms},
      // Runners, their data providers and algorithm instances, and their runs' operation.
      {"GET", "runner", token, h.runners.list_runners},
      {"POST", "runner", token, h.runners.create_runner},
      {"GET", "runner/{id}", token, h.runners.get_runner},
      {"DELETE", "runner/{id}", token, h.runners.delete_runner},
      {"PATCH", "runner/{id}", token, h.runners.update_runner},
      {"POST", "runner/{simulation_id}/data", token, h.runners.add_data_provider},
      {"DELETE", "runner/{simulation_id}/data", token, h.runners.remove_data_providers},
      {"PATCH", "runner/{simulation_id}/data/{data_id}", token, h.runners.retime_data_provider},
      {"GET", "runner/{simulation_id}/algorithm", token, h.runners.list_algorithms},
      {"POST", "runner/{simulation_id}/algorithm", token, h.runners.add_algorithm},
      {"DELETE", "runner/{simulation_id}/algorithm/{algorithm_id}", token, h.runners.remove_algorithm},
      {"PATCH", "runner/{simulation_id}/algorithm/{algorithm_id}", token, h.runners.change_algorithm},
      {"POST", "runner/{simulation_id}/operate", token, h.runners.operate},
      // The runs a runner has recorded.
      {"GET", "runner/{id}/run", token, h.runs.list_runs},
      {"GET", "runner/{id}/run/{run_id}", token, h.runs.get_run},
      {"PATCH", "runner/{id}/run/{run_id}", token, h.runs.update_run},
      {"DELETE", "runner/{id}/run/{run_id}", token, h.runs.delete_run},
      {"POST", "runner/{id}/run/{run_id}/operate", token, h.runs.operate_run},
      {"POST", "runner/{id}/run/{run_id}/restore", token, h.runs.restore_run},
      {"GET", "runner/{id}/run/{run_id}/data", token, h.runs.run_data},
      {"GET", "runner/{id}/run/{run_id}/actions", token, h.runs.run_actions},
      {"GET", "runner/{id}/run/{run_id}/account", token, h.runs.run_account},
      {"GET", "runner/{id}/run/{run_id}/performance", token, h.runs.run_performance},
      // The live run of a runner.
      {"GET", "live/{id}", token, h.runs.live_run},
      {"GET", "live/{id}/data", token, h.runs.live_data},
      {"GET", "live/{id}/actions", token, h.runs.live_actions},
      {"GET", "live/{id}/account", token, h.runs.live_account},
      {"GET", "live/{id}/performance", token, h.runs.live_performance},
      // The local data repository: its catalogue and the download jobs that fill it.
      {"GET", "repository", token, h.repository.get_repository_info},
      {"POST", "repository", token, h.repository.create_repository_job},
      {"GET", "repository/job", token, h.repository.list_repository_jobs},
      {"GET", "repository/job/{id}", token, h.repository.get_repository_job},
      // The secrets the engine keeps: their forms, storing and clearing them.
      {"GET", "secret", token, h.secret.list_secrets},
      {"GET", "secret/{name}", token, h.secret.get_secret_form, "name"},
      {"PUT", "secret/{name}", token, h.secret.save_secret, "name", secret},
      {"DELETE", "secret/{name}", token, h.secret.clear_secret, "name"},
      // Plug-ins: listing, upload (a streamed body of its own limit), link, and each one's lifecycle.
      {"GET", "plugin", token, h.plugin.list_plugins},
      {"POST", "plugin/link", token, h.plugin.link_plugin},
      {"POST", "plugin/reload", token, h.plugin.reload_all_plugins},
      {"POST", "plugin/upload", token, h.plugin.upload_plugin, {}, stream, plugin::kUploadLimit, h.plugin.upload_too_large},
      {"GET", "plugin/{id}", token, h.plugin.get_plugin},
      {"DELETE", "plugin/{id}", token, h.plugin.remove_plugin},
      {"POST", "plugin/{id}/load", token, h.plugin.load_plugin},
      {"POST", "plugin/{id}/unload", token, h.plugin.unload_plugin},
      {"POST", "plugin/{id}/reload", token, h.plugin.reload_plugin},
      {"POST", "plugin/{id}/build", token, h.plugin.build_plugin},
      // The event socket.
      {"GET", "events", token, h.events},
  };
}

Status<> mount(service::Router& router, const std::vector<RouteEntry>& table) {
  for (const RouteEntry& entry : table) {
    // A row without a handler is left out silently and still counts as success, so its path is not
    // checked here either.
    if (!entry.handler) continue;
    // Made anew for each row; a shared object would carry the "name" placeholder of the secret
    // routes into the rows after them.
    service::RouteOptions options;
    options.open = entry.access == Access::open;
    // The guard keeps an empty name out of the list, which stays empty for rows such as
    // "runner/{id}".
    if (!entry.text_placeholder.empty()) options.text_placeholders.emplace_back(entry.text_placeholder);
    // At most one of these three flags is true, and a plain body leaves them all false. The upload
    // row gives false, true, false. A new Body value needs its own line here, or it would be
    // mounted as plain.
    options.secret_body = entry.body == Body::secret;
    options.stream_body = entry.body == Body::stream;
    options.ignores_body = entry.body == Body::none;
    options.body_limit = entry.body_limit;
    options.too_large = entry.too_large;
    // The first refusal ends the walk and is returned as it came. Rows added before it are not
    // taken out again, so the router may be left partly filled.
    if (auto added = router.add(entry.method, entry.path, entry.handler, options); !added) return added;
  }
  return {};
}

}  // namespace qv::engine::api::routes

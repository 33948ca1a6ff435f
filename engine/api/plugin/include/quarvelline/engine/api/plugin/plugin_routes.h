#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <functional>
#include <memory>

#include "quarvelline/base/error.h"
#include "quarvelline/base/net/http_server.h"
#include "quarvelline/base/random.h"
#include "quarvelline/engine/api/plugin/plugin_api_error.h"
#include "quarvelline/engine/api/service/router.h"
#include "quarvelline/engine/core/plugins/build.h"
#include "quarvelline/engine/core/plugins/catalog.h"

namespace qv::engine::api::plugin {

// What the plug-in routes work with; all are required and shared with the application.
struct PluginRouteServices {
  std::shared_ptr<const core::plugins::PluginServices> plugins;
  std::shared_ptr<RandomSource> random;  // the names of staged uploads
};

// The handlers of the plug-in routes; the route table mounts them under plugin (the literal
// paths link, reload and upload before plugin/{id}).
struct PluginHandlers {
  service::Handler list_plugins;        // GET plugin
  service::Handler link_plugin;         // POST plugin/link
  service::Handler reload_all_plugins;  // POST plugin/reload
  service::Handler get_plugin;          // GET plugin/{id}
  service::Handler remove_plugin;       // DELETE plugin/{id}
  service::Handler load_plugin;         // POST plugin/{id}/load
  service::Handler unload_plugin;       // POST plugin/{id}/unload
  service::Handler reload_plugin;       // POST plugin/{id}/reload
  service::Handler build_plugin;        // POST plugin/{id}/build
  // POST plugin/upload: a multipart body, streamed, of at most kUploadLimit bytes.
  service::Handler upload_plugin;
  // The upload's answer to a body over its limit (package_too_large).
  std::function<net::ServerResponse()> upload_too_large;
};

// Fails when a service is missing.
Result<PluginHandlers> plugin_handlers(PluginRouteServices services);

// The refusal of a catalogue error.
PluginApiError catalog_error_to_api(const core::plugins::PluginCatalogError& error);

}  // namespace qv::engine::api::plugin

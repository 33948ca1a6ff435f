// Reloading every plug-in that may be reloaded, with what happened to each.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/plugins/build.h"

namespace qv::engine::core::plugins {

// One plug-in of the summary. `reason` is "plugin_building" or "plugin_in_use" (skipped), the
// catalogue's error text (failed), or empty (reloaded); `runs` the (runner id, run id) pairs of
// the runs in flight that bind it (skipped as in use).
struct ReloadItem {
  Uuid plugin_id;
  std::string name;
  std::string reason;
  std::vector<std::pair<Uuid, Uuid>> runs;

  friend bool operator==(const ReloadItem&, const ReloadItem&) = default;
};

// Each list in catalogue order.
struct ReloadSummary {
  std::vector<ReloadItem> reloaded;
  std::vector<ReloadItem> skipped;
  std::vector<ReloadItem> failed;
};

// Walks the catalogue under its write lock: a plug-in being built or bound by runs in flight is
// skipped; every other one is unloaded (when loaded) and loaded again under the factory's write
// lock. Publishes unloaded then loaded for each reloaded plug-in, failed "{} could not be
// loaded." with the error's text for each that failed.
boost::asio::awaitable<ReloadSummary> reload_all_plugins(const PluginServices& services);

}  // namespace qv::engine::core::plugins

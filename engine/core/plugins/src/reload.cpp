/*
 * Reloads the catalogue's plug-ins one after another under a single catalogue write lock and sorts
 * them into reloaded, skipped and failed. An entry that is building, or whose published algorithms
 * a run still binds, is skipped before the factory is touched. The factory lock is taken inside
 * the catalogue lock and dropped before the outcome is published.
 */
#include "quarvelline/engine/core/plugins/reload.h"

#include <set>

#include <fmt/format.h>

namespace qv::engine::core::plugins {

boost::asio::awaitable<ReloadSummary> reload_all_plugins(const PluginServices& services) {
  ReloadSummary summary;
  auto catalog = co_await services.catalog.write();
  if (!catalog) co_return summary;
  // A copy, so the loop does not depend on the catalogue's own list while reload() works on the
  // catalogue.
  const std::vector<PluginEntry> snapshot = (*catalog)->entries();
  for (const PluginEntry& entry : snapshot) {
    ReloadItem item{entry.id, entry.name, {}, {}};
    if ((*catalog)->get_state(entry.id).is(PluginState::Kind::Building)) {
      item.reason = "plugin_building";
      summary.skipped.push_back(std::move(item));
      continue;
    }
    const std::vector<AlgorithmId> ids = (*catalog)->published_ids(entry.id);
    if (!ids.empty() && services.runs_binding) {
      item.runs = co_await services.runs_binding(std::set<AlgorithmId>(ids.begin(), ids.end()));
    }
    if (!item.runs.empty()) {
      item.reason = "plugin_in_use";
      summary.skipped.push_back(std::move(item));
      continue;
    }
    Status<PluginCatalogError> done;
    {
      auto factory = co_await services.factory.write();
      // The pass ends here with the entries handled so far; this one is in none of the lists.
      if (!factory) co_return summary;
      done = (*catalog)->reload(entry.id, **factory);
    }
    if (done) {
      announce_plugin_unloaded(services.bus, *services.clock, entry);
      publish_plugins_changed(PluginEvent::loaded(entry.id, entry.name, fmt::format("{} is loaded.", entry.name)),
                              services.bus, *services.clock);
      summary.reloaded.push_back(std::move(item));
    } else {
      item.reason = done.error().message();
      publish_plugins_changed(
          PluginEvent::failed(entry.id, entry.name, fmt::format("{} could not be loaded.", entry.name), item.reason),
          services.bus, *services.clock);
      summary.failed.push_back(std::move(item));
    }
  }
  co_return summary;
}

}  // namespace qv::engine::core::plugins

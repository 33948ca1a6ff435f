// The plug-in catalogue: the engine's live registry of installed plug-ins, their states, their
// loaded libraries and the algorithms they registered in the factory.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarvelline/base/clock.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/error_table.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/random.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/events/event_bus.h"
#include "quarvelline/engine/core/events/topic.h"
#include "quarvelline/engine/quant/algorithm/factory.h"
#include "quarvelline/engine/quant/algorithm/order_source.h"
#include "quarvelline/engine/quant/algorithm/plugin/library.h"
#include "quarvelline/engine/quant/algorithm/plugin/store.h"
#include "quarvelline/engine/quant/algorithm/plugin/validation.h"

namespace qv::engine::core::plugins {

using quant::algorithm::plugin::LinkedSource;
using quant::algorithm::plugin::PluginEntry;
using quant::algorithm::plugin::PluginSource;
using quant::algorithm::plugin::PluginStore;
using quant::algorithm::plugin::PluginStoreError;
using quant::algorithm::plugin::UploadedSource;
using quant::algorithm::plugin::Validated;
using sdk::quant::algorithm::AlgorithmId;

// The topic of every plug-in event.
using events::PLUGIN_CATALOG_TOPIC;

// A plug-in's state, kept in memory only. JSON {"kind": "loaded"}, ..., {"kind": "failed",
// "reason": ...}.
struct PluginState {
  enum class Kind : std::uint8_t { Loaded, Unloaded, Failed, Building };
  Kind kind = Kind::Unloaded;
  std::string reason;  // Failed only

  static PluginState loaded() { return {Kind::Loaded, {}}; }
  static PluginState unloaded() { return {Kind::Unloaded, {}}; }
  static PluginState failed(std::string reason) { return {Kind::Failed, std::move(reason)}; }
  static PluginState building() { return {Kind::Building, {}}; }

  bool is(Kind k) const { return kind == k; }
  json::Value to_json() const;

  friend bool operator==(const PluginState&, const PluginState&) = default;
};

// "loaded", "not loaded", "failed to load: {reason}", "building": the short text of log lines.
std::string plugin_state_text(const PluginState& state);

// The API view of one plug-in: its entry with its state.
struct PluginCatalogEntry {
  PluginEntry entry;
  PluginState state;

  // The JSON object of the 13 members in order: id, name, source, state, file, sha256,
  // generation, target, abi_version, sdk_version, added_at, updated_at, algorithms.
  std::string to_json_text() const;
};
// The JSON array of views, in the given order.
std::string views_json_text(const std::vector<PluginCatalogEntry>& views);

enum class PluginCatalogErrorKind : std::uint8_t {
  NoSuchPlugin,
  Building,
  AlreadyLoaded,
  NotLoaded,
  NotLoadable,
  NotLinked,
  Store,
  AlgorithmIdClash,
};

// The error of the catalogue's operations; each kind maps to one refusal of the plug-in API.
class PluginCatalogError : public TabledError<PluginCatalogError, PluginCatalogErrorKind> {
 public:
  static constexpr std::array forms{
      Form{Kind::NoSuchPlugin, "no such plugin: {}"},                      // id
      Form{Kind::Building, "{} is being built; wait for the build to end"},  // name
      Form{Kind::AlreadyLoaded, "{} is already loaded"},                     // name
      Form{Kind::NotLoaded, "{} is not loaded"},                             // name
      Form{Kind::NotLoadable, "{} could not be loaded: {}"},                 // name, reason
      Form{Kind::NotLinked, "{} is not a linked project"},                   // name
      Form{Kind::Store, "{}"},                                               // the store error's text
      Form{Kind::AlgorithmIdClash, "{}"},                                    // the factory error's text
  };

  static PluginCatalogError no_such_plugin(const Uuid& id) {
    PluginCatalogError e{of<Kind::NoSuchPlugin>, id.to_string()};
    e.id_ = id;
    return e;
  }
  static PluginCatalogError building(std::string name) { return {of<Kind::Building>, std::move(name)}; }
  static PluginCatalogError already_loaded(std::string name) { return {of<Kind::AlreadyLoaded>, std::move(name)}; }
  static PluginCatalogError not_loaded(std::string name) { return {of<Kind::NotLoaded>, std::move(name)}; }
  static PluginCatalogError not_loadable(std::string name, std::string reason) {
    return {of<Kind::NotLoadable>, std::move(name), std::move(reason)};
  }
  static PluginCatalogError not_linked(std::string name) { return {of<Kind::NotLinked>, std::move(name)}; }
  static PluginCatalogError store(PluginStoreError error) {
    PluginCatalogError e{of<Kind::Store>, error.message()};
    e.store_error_ = std::move(error);
    return e;
  }
  static PluginCatalogError algorithm_id_clash(const quant::algorithm::AlgorithmFactoryError& error) {
    return {of<Kind::AlgorithmIdClash>, error.message()};
  }

  // The id of NoSuchPlugin.
  const Uuid& id() const { return id_; }
  // The plug-in's name (Building, AlreadyLoaded, NotLoaded, NotLoadable, NotLinked).
  const std::string& name() const { return has_name() ? word(0) : no_word(); }
  // The reason of NotLoadable, the store error's text (Store), the factory's text (clash).
  const std::string& reason() const {
    if (kind() == Kind::NotLoadable) return word(1);
    return kind() == Kind::Store || kind() == Kind::AlgorithmIdClash ? word(0) : no_word();
  }
  // The store error of Store.
  const std::optional<PluginStoreError>& store_error() const { return store_error_; }

 private:
  using TabledError::TabledError;

  bool has_name() const { return kind() != Kind::NoSuchPlugin && kind() != Kind::Store && kind() != Kind::AlgorithmIdClash; }

  Uuid id_;
  std::optional<PluginStoreError> store_error_;
};

// The payload of every plug-in event, on PLUGIN_CATALOG_TOPIC. JSON: "kind" first, then
// plugin_id, name, message, and reason (failed) or ok and log_tail (build_finished).
struct PluginEvent {
  enum class Kind : std::uint8_t { Changed, Loaded, Unloaded, Failed, BuildStarted, BuildFinished };
  Kind kind = Kind::Changed;
  Uuid plugin_id;
  std::string name;
  std::string message;
  std::string reason;    // Failed
  bool ok = false;       // BuildFinished
  std::string log_tail;  // BuildFinished

  static PluginEvent changed(const Uuid& id, std::string name, std::string message);
  static PluginEvent loaded(const Uuid& id, std::string name, std::string message);
  static PluginEvent unloaded(const Uuid& id, std::string name, std::string message);
  static PluginEvent failed(const Uuid& id, std::string name, std::string message, std::string reason);
  static PluginEvent build_started(const Uuid& id, std::string name, std::string message);
  static PluginEvent build_finished(const Uuid& id, std::string name, std::string message, bool ok,
                                    std::string log_tail);

  json::Value to_json() const;

  friend bool operator==(const PluginEvent&, const PluginEvent&) = default;
};

// The event of a plug-in event: the payload on PLUGIN_CATALOG_TOPIC, stamped now on `clock`.
events::Event event_of(const PluginEvent& event, const Clock& clock);
// Publishes the event; never fails (a bus without subscribers drops it).
void publish_plugins_changed(const PluginEvent& event, const events::EventBus& bus, const Clock& clock);

// What the catalogue is built with: every file operation, the time of its entries, the ids of
// new plug-ins, and the order source the plug-in algorithms it registers build their orders from.
struct CatalogParts {
  files::FileSystem* file_system = nullptr;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<RandomSource> random;
  std::optional<quant::algorithm::OrderSource> orders;
};

// The registry. Not synchronised: the application state holds it behind a read/write lock,
// and callers that change it hold the write lock (and, for operations that take the factory,
// the factory's write lock after it). A plug-in's algorithms in the factory are owned: the
// catalogue only ever drops, replaces or removes factory entries that the plug-in itself put
// there, so a clash with a built-in or another plug-in leaves theirs intact.
class PluginCatalog {
 public:
  // Opens the store under `storage_dir` (its root made owner-only), reads `catalog.json`,
  // tidies the store and loads every entry. Never fails: an unreadable catalogue logs an error
  // and leaves the catalogue empty and read-only for this run (every change is refused with a
  // Store error, so the unreadable file is never replaced); a missing one starts empty.
  static PluginCatalog open(const std::filesystem::path& storage_dir, quant::algorithm::AlgorithmFactory& factory,
                            CatalogParts parts);

  PluginCatalog(PluginCatalog&&) noexcept = default;
  PluginCatalog& operator=(PluginCatalog&&) noexcept = default;
  ~PluginCatalog();

  // The store's root folder, and the store itself.
  const std::filesystem::path& store_root() const { return store_.root(); }
  const PluginStore& store() const { return store_; }
  // Whether `catalog.json` could not be read at start-up (the catalogue then refuses changes).
  bool read_only() const { return read_only_.has_value(); }

  // Every entry in catalogue order (new ones appended, replaced ones in place).
  const std::vector<PluginEntry>& entries() const { return entries_; }
  const PluginEntry* find(const Uuid& id) const;
  const PluginEntry* find_by_name(std::string_view name) const;
  // The views of every entry, in order, and of one.
  std::vector<PluginCatalogEntry> list() const;
  std::optional<PluginCatalogEntry> get(const Uuid& id) const;
  // The state; an id without a state record reads as Unloaded.
  PluginState get_state(const Uuid& id) const;
  // The loaded library of a plug-in, when it is loaded.
  std::shared_ptr<quant::algorithm::plugin::PluginLibrary> library(const Uuid& id) const;

  // Loads an Unloaded or Failed entry: checks the stored file's digest against the entry, loads
  // the library, registers its algorithms. NoSuchPlugin, AlreadyLoaded, Building, NotLoadable
  // (the plug-in is then Failed with the reason).
  Status<PluginCatalogError> load_entry(const Uuid& id, quant::algorithm::AlgorithmFactory& factory);
  // Loaded → Unloaded: its constructors leave the factory, its definitions stay listed.
  // NoSuchPlugin, NotLoaded, Building.
  Status<PluginCatalogError> unload(const Uuid& id, quant::algorithm::AlgorithmFactory& factory);
  // unload when Loaded, then load_entry; the first error met.
  Status<PluginCatalogError> reload(const Uuid& id, quant::algorithm::AlgorithmFactory& factory);
  // Removes the entry, the algorithms it owns in the factory and its folder; the removed entry.
  // NoSuchPlugin, Building, Store (the in-memory removal stays).
  Result<PluginEntry, PluginCatalogError> remove(const Uuid& id, quant::algorithm::AlgorithmFactory& factory);
  // Installs a validated library as a new entry (no id) or as the next generation of `replace`,
  // then loads it; the installed id. NoSuchPlugin, Store; a refusal of the store leaves a
  // replaced plug-in as it was (still loaded when it was), and a load failure is recorded in
  // the state, not returned.
  Result<Uuid, PluginCatalogError> install(quant::algorithm::AlgorithmFactory& factory, const Validated& report,
                                           const std::filesystem::path& library, bool keep_source,
                                           const PluginSource& source, std::optional<Uuid> replace);
  // Files a linked project as a new entry in state Building; the new id. Store (a failed write
  // leaves nothing behind: no entry stays Building).
  Result<Uuid, PluginCatalogError> link(std::string_view name, const LinkedSource& source);
  // Marks a linked entry Building for a new build and returns a copy of it. NoSuchPlugin,
  // NotLinked, Building.
  Result<PluginEntry, PluginCatalogError> begin_build(const Uuid& id);
  // Ends a build that installed nothing: back to Loaded when an earlier generation is still
  // loaded (a failure then travels in the build's events alone), else Failed with `failure`,
  // else Unloaded. Nothing changes unless the state is Building.
  void end_build(const Uuid& id, std::optional<std::string> failure);

  // The algorithm ids the plug-in publishes: its stored ones, then its loaded manifest's others.
  std::vector<AlgorithmId> published_ids(const Uuid& id) const;
  // The first algorithm of `report` whose id is already in the factory (a built-in, another
  // plug-in's, or a definition kept for an unloaded one), skipping the ids of `replacing`:
  // "{name} ({id}) is already provided by {other}."
  std::optional<std::string> find_clash(const quant::algorithm::AlgorithmFactory& factory, const Validated& report,
                                        std::optional<Uuid> replacing) const;

 private:
  PluginCatalog(PluginStore store, CatalogParts parts);

  Status<PluginCatalogError> write();
  Status<PluginCatalogError> refuse_if_read_only() const;
  PluginCatalogError load_failed(const PluginEntry& entry, quant::algorithm::AlgorithmFactory& factory,
                                 const std::string& reason);
  void detach(const Uuid& id, quant::algorithm::AlgorithmFactory& factory);
  void unregister_owned(const Uuid& id, quant::algorithm::AlgorithmFactory& factory);

  PluginStore store_;
  CatalogParts parts_;
  std::optional<std::string> read_only_;  // why the catalogue could not be read
  std::vector<PluginEntry> entries_;
  std::map<Uuid, std::shared_ptr<quant::algorithm::plugin::PluginLibrary>> libraries_;
  std::map<Uuid, PluginState> states_;
  // Which plug-in placed each algorithm id it has in the factory (a constructor or a kept
  // definition): the only factory entries the catalogue changes.
  std::map<AlgorithmId, Uuid> owners_;
};

}  // namespace qv::engine::core::plugins

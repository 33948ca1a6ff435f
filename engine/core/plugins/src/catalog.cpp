/*
 * Keeps the catalogue of plug-ins: what is filed on disk, the state each one is in, the libraries
 * now loaded and which plug-in owns which algorithm id. Changes to the entries are written to the
 * store first and taken into memory after, so a failed write leaves both as they were. Loading
 * checks the stored file, registers its algorithms with the factory the caller passes in, and
 * undoes a partial registration. Nothing here takes a lock; callers must serialise access to the
 * catalogue and the factory. States and events are also turned into JSON here for clients.
 */
#include "quarvelline/engine/core/plugins/catalog.h"

#include <algorithm>

#include <fmt/format.h>

#include "plugins_log.h"
#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/time_codec.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/engine/quant/algorithm/plugin/algorithm.h"
#include "quarvelline/engine/quant/algorithm/plugin/store_json.h"
#include "quarvelline/sdk/quant/algorithm/definition_json.h"

namespace qv::engine::core::plugins {

using quant::algorithm::AlgorithmFactory;
using quant::algorithm::AlgorithmFactoryError;
using quant::algorithm::plugin::PluginLibrary;

// ----- States, views, errors, events.

json::Value PluginState::to_json() const {
  // The reason appears for Failed alone, so its presence depends on the kind; `reason` is not
  // written for any other state.
  json::Object object;
  switch (kind) {
    case Kind::Loaded:
      object.set("kind", "loaded");
      break;
    case Kind::Unloaded:
      object.set("kind", "unloaded");
      break;
    case Kind::Failed:
      object.set("kind", "failed");
      object.set("reason", reason);
      break;
    case Kind::Building:
      object.set("kind", "building");
      break;
  }
  return json::Value(std::move(object));
}

std::string plugin_state_text(const PluginState& state) {
  switch (state.kind) {
    case PluginState::Kind::Loaded:
      return "loaded";
    case PluginState::Kind::Unloaded:
      return "not loaded";
    case PluginState::Kind::Failed:
      return fmt::format("failed to load: {}", state.reason);
    case PluginState::Kind::Building:
      return "building";
  }
  return "not loaded";
}

namespace {

// The view as the codec writes it: the entry's members with the state after the source.
struct View {
  Uuid id;
  std::string name;
  PluginSource source;
  json::Value state;
  std::string file;
  std::string sha256;
  std::uint32_t generation = 0;
  std::string target;
  std::uint32_t abi_version = 0;
  std::string sdk_version;
  Instant added_at{};
  Instant updated_at{};
  std::vector<sdk::quant::algorithm::Definition> algorithms;
};

// Filled by position, so the order must follow View's members. Neighbours such as `file` and
// `sha256` are both strings: swapping them would compile and mislabel the data.
View view_of(const PluginCatalogEntry& v) {
  const PluginEntry& e = v.entry;
  return View{e.id,     e.name,        e.source,      v.state.to_json(), e.file,     e.sha256,    e.generation,
              e.target, e.abi_version, e.sdk_version, e.added_at,        e.updated_at, e.algorithms};
}

// The quoted names are the keys in the written JSON. Renaming a member of View is harmless, while
// renaming a key changes what readers receive. `state` is already a JSON value, since its shape
// varies with the kind.
auto json_description(json::type_t<View>) {
  return json::record<View>(
      "PluginCatalogEntry", json::field("id", &View::id), json::field("name", &View::name),
      json::field("source", &View::source), json::field("state", &View::state), json::field("file", &View::file),
      json::field("sha256", &View::sha256), json::field("generation", &View::generation),
      json::field("target", &View::target), json::field("abi_version", &View::abi_version),
      json::field("sdk_version", &View::sdk_version), json::field("added_at", &View::added_at),
      json::field("updated_at", &View::updated_at), json::field("algorithms", &View::algorithms));
}

}  // namespace

std::string PluginCatalogEntry::to_json_text() const { return json::to_text(view_of(*this)); }

std::string views_json_text(const std::vector<PluginCatalogEntry>& views) {
  std::vector<View> out;
  out.reserve(views.size());
  for (const PluginCatalogEntry& v : views) out.push_back(view_of(v));
  return json::to_text(out);
}

// The factories fill the event by position: kind, id, name, message, reason, ok, log tail. Those
// without a reason or a build result leave these at empty and false, and to_json omits them for
// such kinds.
PluginEvent PluginEvent::changed(const Uuid& id, std::string name, std::string message) {
  return {Kind::Changed, id, std::move(name), std::move(message), {}, false, {}};
}
PluginEvent PluginEvent::loaded(const Uuid& id, std::string name, std::string message) {
  return {Kind::Loaded, id, std::move(name), std::move(message), {}, false, {}};
}
PluginEvent PluginEvent::unloaded(const Uuid& id, std::string name, std::string message) {
  return {Kind::Unloaded, id, std::move(name), std::move(message), {}, false, {}};
}
PluginEvent PluginEvent::failed(const Uuid& id, std::string name, std::string message, std::string reason) {
  return {Kind::Failed, id, std::move(name), std::move(message), std::move(reason), false, {}};
}
PluginEvent PluginEvent::build_started(const Uuid& id, std::string name, std::string message) {
  return {Kind::BuildStarted, id, std::move(name), std::move(message), {}, false, {}};
}
PluginEvent PluginEvent::build_finished(const Uuid& id, std::string name, std::string message, bool ok,
                                        std::string log_tail) {
  return {Kind::BuildFinished, id, std::move(name), std::move(message), {}, ok, std::move(log_tail)};
}

json::Value PluginEvent::to_json() const {
  // Indexed by the numeric value of Kind, so the order must match the enum's declaration. A kind
  // added there without a name here would read past the end of the array.
  static constexpr std::string_view kKinds[] = {"changed", "loaded", "unloaded", "failed", "build_started", "build_finished"};
  json::Object object;
  object.set("kind", std::string(kKinds[static_cast<std::size_t>(kind)]));
  object.set("plugin_id", plugin_id.to_string());
  object.set("name", name);
  object.set("message", message);
  if (kind == Kind::Failed) object.set("reason", reason);
  if (kind == Kind::BuildFinished) {
    object.set("ok", ok);
    object.set("log_tail", log_tail);
  }
  return json::Value(std::move(object));
}

// The time is taken when the event is converted for publishing, not when the change it describes
// was made.
events::Event event_of(const PluginEvent& event, const Clock& clock) {
  return events::Event(PLUGIN_CATALOG_TOPIC, Instant(clock.now_utc()), event.to_json());
}

void publish_plugins_changed(const PluginEvent& event, const events::EventBus& bus, const Clock& clock) {
  bus.publish(event_of(event, clock));
}

// ----- The catalogue.

PluginCatalog::PluginCatalog(PluginStore store, CatalogParts parts) : store_(std::move(store)), parts_(std::move(parts)) {}

PluginCatalog::~PluginCatalog() = default;

// Builds the catalogue at start-up and loads every filed plug-in. It reports no failure to the
// caller: problems are logged, and the result may be empty, read-only or hold plug-ins marked
// Failed.
PluginCatalog PluginCatalog::open(const std::filesystem::path& storage_dir, AlgorithmFactory& factory, CatalogParts parts) {
  // Taken before `parts` is moved in the next statement, where the order of evaluating the two
  // arguments is not fixed.
  files::FileSystem& fs = *parts.file_system;
  PluginCatalog catalog(PluginStore(fs, PluginStore::root_of(storage_dir)), std::move(parts));
  if (auto root = catalog.store_.ensure_root(); !root) {
    kPluginsLog.error("The plugin store could not be prepared: {}", root.error().message());
  }
  auto read = catalog.store_.read_catalog();
  if (!read) {
    kPluginsLog.error("The plugin catalog could not be read, so no plugin is available: {}", read.error().message());
    // The unreadable file is kept as it is, and so is every plug-in folder: only the staged
    // uploads go. The catalogue refuses changes rather than write over what it could not read.
    catalog.read_only_ = read.error().message();
    catalog.store_.clear_incoming();
    return catalog;
  }
  catalog.entries_ = std::move(*read);
  (void)catalog.store_.sweep(catalog.entries_);
  std::vector<Uuid> ids;
  ids.reserve(catalog.entries_.size());
  for (const PluginEntry& e : catalog.entries_) ids.push_back(e.id);
  // The results can be dropped because load_failed has already logged the reason and recorded it
  // as the plug-in's state. One that does not load does not keep the next from being tried.
  for (const Uuid& id : ids) (void)catalog.load_entry(id, factory);
  if (!catalog.entries_.empty()) {
    // Anything not Loaded counts as unavailable: with three entries of which two load, the line
    // reads 2 loaded, 1 unavailable.
    const auto loaded = static_cast<std::size_t>(std::count_if(catalog.states_.begin(), catalog.states_.end(), [](const auto& s) {
      return s.second.kind == PluginState::Kind::Loaded;
    }));
    kPluginsLog.info("Plugins: {} loaded, {} unavailable.", loaded, catalog.entries_.size() - loaded);
  }
  return catalog;
}

// The pointer leads into `entries_` and dies when install, link or remove replaces that list. Copy
// the entry if it is needed past such a call.
const PluginEntry* PluginCatalog::find(const Uuid& id) const {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const PluginEntry& e) { return e.id == id; });
  return it == entries_.end() ? nullptr : &*it;
}

const PluginEntry* PluginCatalog::find_by_name(std::string_view name) const {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const PluginEntry& e) { return e.name == name; });
  return it == entries_.end() ? nullptr : &*it;
}

// Copies each entry with its state, so the result may be used after the caller has let go of the
// catalogue.
std::vector<PluginCatalogEntry> PluginCatalog::list() const {
  std::vector<PluginCatalogEntry> out;
  out.reserve(entries_.size());
  for (const PluginEntry& e : entries_) out.push_back({e, get_state(e.id)});
  return out;
}

std::optional<PluginCatalogEntry> PluginCatalog::get(const Uuid& id) const {
  const PluginEntry* e = find(id);
  if (e == nullptr) return std::nullopt;
  return PluginCatalogEntry{*e, get_state(id)};
}

// An id without a recorded state reads as Unloaded, and that includes an id the catalogue does not
// know. Use find to tell the two apart.
PluginState PluginCatalog::get_state(const Uuid& id) const {
  const auto it = states_.find(id);
  return it == states_.end() ? PluginState::unloaded() : it->second;
}

// The caller shares ownership, so the library object outlasts a detach for as long as the returned
// pointer is held. Null means no library is attached.
std::shared_ptr<PluginLibrary> PluginCatalog::library(const Uuid& id) const {
  const auto it = libraries_.find(id);
  return it == libraries_.end() ? nullptr : it->second;
}

// Guards install, link and remove, the operations that write the catalogue file. After a failed
// read `entries_` is empty, and writing it would replace the unreadable file with a list that
// lacks its plug-ins.
Status<PluginCatalogError> PluginCatalog::refuse_if_read_only() const {
  if (!read_only_) return {};
  return std::unexpected(PluginCatalogError::store(PluginStoreError::write(
      store_.catalog_path(),
      fmt::format("the catalog could not be read at start-up and is left as it was ({}); repair or move it aside and "
                  "restart",
                  *read_only_))));
}

// The common end of a failed load: logs it, keeps the known algorithms listed, records the Failed
// state and returns the error for the caller to pass on.
PluginCatalogError PluginCatalog::load_failed(const PluginEntry& entry, AlgorithmFactory& factory,
                                              const std::string& reason) {
  kPluginsLog.error("{}: not loaded: {}", entry.name, reason);
  // Its algorithms stay listed, without a constructor; an id another party holds stays theirs.
  for (const auto& definition : entry.algorithms) {
    // Three cases. An id owned by another plug-in is skipped, as is one without an owner that the
    // factory already knows, such as a built-in. An id that is ours or unclaimed is kept.
    const auto owner = owners_.find(definition.id);
    const bool ours = owner != owners_.end() && owner->second == entry.id;
    if (owner != owners_.end() && !ours) continue;
    if (!ours && factory.definition(definition.id) != nullptr) continue;
    // Ownership is recorded once the factory has accepted the definition. That lets a later
    // load_entry take the id as its own, and lets unregister_owned withdraw it.
    if (factory.keep_definition(definition)) owners_[definition.id] = entry.id;
  }
  states_[entry.id] = PluginState::failed(reason);
  return PluginCatalogError::not_loadable(entry.name, reason);
}

// Brings a filed plug-in into service. An unknown, loaded or building one is refused with its
// state untouched; from there on, each failure goes through load_failed and leaves it Failed.
// Registration is all or nothing.
Status<PluginCatalogError> PluginCatalog::load_entry(const Uuid& id, AlgorithmFactory& factory) {
  const PluginEntry* found = find(id);
  if (found == nullptr) return std::unexpected(PluginCatalogError::no_such_plugin(id));
  const PluginEntry entry = *found;
  const PluginState state = get_state(id);
  if (state.is(PluginState::Kind::Loaded)) return std::unexpected(PluginCatalogError::already_loaded(entry.name));
  if (state.is(PluginState::Kind::Building)) return std::unexpected(PluginCatalogError::building(entry.name));

  // A linked plug-in has no file until its first build has been installed.
  if (entry.file.empty()) {
    return std::unexpected(load_failed(entry, factory, "no library has been built or installed for it yet"));
  }
  const auto path = store_.library_path(entry);
  // The stored file must be the one that was validated and filed.
  auto digest = quant::algorithm::plugin::file_sha256(store_.file_system(), path);
  if (!digest) {
    return std::unexpected(load_failed(entry, factory, fmt::format("could not read {}: {}", path.string(), digest.error().reason())));
  }
  // Compared before PluginLibrary::load, so a file that differs from the filed digest is never
  // loaded into the process.
  if (*digest != entry.sha256) {
    return std::unexpected(load_failed(
        entry, factory,
        fmt::format("{} does not match the catalog's digest (expected {}, found {}); it was changed after it was installed",
                    path.string(), entry.sha256, *digest)));
  }
  auto loaded = PluginLibrary::load(path);
  if (!loaded) return std::unexpected(load_failed(entry, factory, loaded.error().message()));
  std::shared_ptr<PluginLibrary> library = std::move(*loaded);
  // A library without a sink of its own is named at debug level: its events are not recorded.
  library->install_log_sink();

  // The lists are compared both ways, by id, for the log only. What gets registered below is what
  // the library publishes now, not what the entry recorded.
  const auto& published = library->algorithms();
  for (const auto& stored : entry.algorithms) {
    if (std::none_of(published.begin(), published.end(), [&](const auto& d) { return d.id == stored.id; })) {
      kPluginsLog.warn("{}: no longer publishes {} ({}); a runner bound to it will not start.", entry.name, stored.name,
                       stored.id.to_string());
    }
  }
  for (const auto& now : published) {
    if (std::none_of(entry.algorithms.begin(), entry.algorithms.end(), [&](const auto& d) { return d.id == now.id; })) {
      kPluginsLog.info("{}: now publishes {} ({}), which was not there when it was validated.", entry.name, now.name,
                       now.id.to_string());
    }
  }

  // Remembers what has been registered so far, so that a refusal partway can be undone.
  std::vector<AlgorithmId> registered;
  std::optional<std::string> refused;
  for (const auto& definition : published) {
    // An id already owned by this plug-in is no clash: owners_ keeps its ids through an unload or
    // a failed load, so a repeated load finds them there.
    const auto owner = owners_.find(definition.id);
    if (owner != owners_.end() && owner->second != id) {
      refused = AlgorithmFactoryError::duplicate_registration(definition.id).message();
      break;
    }
    if (owner == owners_.end() && factory.definition(definition.id) != nullptr) {
      // A built-in (or a kind registered outside the catalogue) already has this id.
      refused = AlgorithmFactoryError::duplicate_registration(definition.id).message();
      break;
    }
    auto done = quant::algorithm::plugin::register_plugin(factory, definition, library, *parts_.orders);
    if (!done) {
      refused = done.error().message();
      break;
    }
    // Recorded after each successful registration. On a refusal these stay, because the
    // definitions remain listed under this plug-in.
    owners_[definition.id] = id;
    registered.push_back(definition.id);
  }
  // If the third of three algorithms is refused, the first two are unloaded from the factory again
  // and load_failed keeps the entry's definitions. `published` refers into the library, so it must
  // not be read after the reset; load_failed works from the entry instead.
  if (refused) {
    for (const AlgorithmId& done : registered) factory.unload(done);
    library.reset();
    return std::unexpected(load_failed(entry, factory, *refused));
  }
  libraries_[id] = std::move(library);
  states_[id] = PluginState::loaded();
  kPluginsLog.info("{}: loaded, {} algorithm(s).", entry.name, registered.size());
  return {};
}

// Takes the plug-in's algorithms out of service but leaves owners_ as it is, so the ids stay
// reserved for a later load. The factory is told first and the library released after, because the
// constructors come from that library. Without an attached library the erase does nothing.
void PluginCatalog::detach(const Uuid& id, AlgorithmFactory& factory) {
  for (const auto& [algorithm, owner] : owners_) {
    if (owner == id) factory.unload(algorithm);
  }
  libraries_.erase(id);
}

// Gives the ids up for good, unlike detach: the factory forgets the definitions, and another
// plug-in may then claim them.
void PluginCatalog::unregister_owned(const Uuid& id, AlgorithmFactory& factory) {
  for (auto it = owners_.begin(); it != owners_.end();) {
    if (it->second == id) {
      // Uses the key before the erase destroys it; erase returns the next position, so that branch
      // does not advance the iterator itself.
      factory.unregister(it->first);
      it = owners_.erase(it);
    } else {
      ++it;
    }
  }
}

// Accepts a Loaded plug-in only. The entry and its files stay, so load_entry can bring it back
// without a new installation.
Status<PluginCatalogError> PluginCatalog::unload(const Uuid& id, AlgorithmFactory& factory) {
  const PluginEntry* entry = find(id);
  if (entry == nullptr) return std::unexpected(PluginCatalogError::no_such_plugin(id));
  const PluginState state = get_state(id);
  if (state.is(PluginState::Kind::Building)) return std::unexpected(PluginCatalogError::building(entry->name));
  if (!state.is(PluginState::Kind::Loaded)) return std::unexpected(PluginCatalogError::not_loaded(entry->name));
  detach(id, factory);
  states_[id] = PluginState::unloaded();
  kPluginsLog.info("{}: unloaded.", entry->name);
  return {};
}

// A plug-in that is not loaded goes straight to load_entry, which refuses one being built. If
// loading fails after the unload, the plug-in ends Failed and the previous library is not put
// back.
Status<PluginCatalogError> PluginCatalog::reload(const Uuid& id, AlgorithmFactory& factory) {
  if (get_state(id).is(PluginState::Kind::Loaded)) {
    if (auto done = unload(id, factory); !done) return done;
  }
  return load_entry(id, factory);
}

// Returns a copy of the removed entry so the caller can still name it, for instance in an event.
Result<PluginEntry, PluginCatalogError> PluginCatalog::remove(const Uuid& id, AlgorithmFactory& factory) {
  const PluginEntry* found = find(id);
  if (found == nullptr) return std::unexpected(PluginCatalogError::no_such_plugin(id));
  if (get_state(id).is(PluginState::Kind::Building)) return std::unexpected(PluginCatalogError::building(found->name));
  if (auto writable = refuse_if_read_only(); !writable) return std::unexpected(writable.error());
  // Copied because `found` points into the list that is replaced below, while the name is needed
  // after that.
  const PluginEntry removed = *found;
  // The file first: a catalogue that cannot be written keeps the plug-in as it was, loaded
  // when it was, so memory and disk never disagree.
  std::vector<PluginEntry> rest;
  rest.reserve(entries_.size());
  for (const PluginEntry& e : entries_) {
    if (e.id != id) rest.push_back(e);
  }
  if (auto written = store_.write_catalog(rest); !written) {
    return std::unexpected(PluginCatalogError::store(written.error()));
  }
  entries_ = std::move(rest);
  // detach finds the algorithms through owners_, so it has to run before unregister_owned erases
  // those records.
  detach(id, factory);
  unregister_owned(id, factory);
  states_.erase(id);
  // The plug-in is already gone from the catalogue file, so a folder that cannot be deleted is
  // worth a warning and does not fail the removal.
  if (auto gone = store_.remove_plugin_dir(removed.name); !gone) {
    kPluginsLog.warn("{}: removed from the catalog, but its directory stays until the next start: {}", removed.name,
                     gone.error().message());
  }
  kPluginsLog.info("{}: removed.", removed.name);
  return removed;
}

// Files a validated library as a new plug-in, or as the next generation of `replace`, and then
// tries to load it. Callers run find_clash first: an id held by another party surfaces here only
// as a failed load, after the entry has been filed.
Result<Uuid, PluginCatalogError> PluginCatalog::install(AlgorithmFactory& factory, const Validated& report,
                                                        const std::filesystem::path& library, bool keep_source,
                                                        const PluginSource& source, std::optional<Uuid> replace) {
  if (auto writable = refuse_if_read_only(); !writable) return std::unexpected(writable.error());
  const Instant now(parts_.clock->now_utc());
  PluginEntry entry;
  if (replace) {
    const PluginEntry* old = find(*replace);
    if (old == nullptr) return std::unexpected(PluginCatalogError::no_such_plugin(*replace));
    // A replacement keeps its filed name whatever the library now calls itself; the name is what
    // the store files generations under. The same goes for the id and the date it was added.
    if (auto renamed = PluginStore::check_name(report.name); renamed && *renamed != old->name) {
      kPluginsLog.warn("{}: the library now calls itself {}; it stays filed under the name it was added with.", old->name,
                       *renamed);
    }
    entry.id = old->id;
    entry.name = old->name;
    entry.added_at = old->added_at;
    // Each replacement counts up by one, so generation 3 is followed by 4, and the new file is
    // installed under its own number.
    entry.generation = old->generation + 1;
  } else {
    auto name = PluginStore::check_name(report.name);
    if (!name) return std::unexpected(PluginCatalogError::store(name.error()));
    entry.id = parts_.random->uuid_v4();
    entry.name = std::move(*name);
    entry.added_at = now;
    entry.generation = 1;
  }
  // The new generation is put in place and filed before anything of the old one is let go: a
  // failure on the way leaves a replaced plug-in exactly as it was.
  auto installed = store_.install_generation(entry.name, entry.generation, library, keep_source);
  if (!installed) return std::unexpected(PluginCatalogError::store(installed.error()));
  entry.source = source;
  // File name and digest come from the store's own installation, not from the report, and the
  // digest is what load_entry compares with on each load.
  entry.file = installed->file;
  entry.sha256 = installed->sha256;
  entry.target = report.target;
  entry.abi_version = report.abi_version;
  entry.sdk_version = report.sdk_version;
  entry.algorithms = report.algorithms;
  entry.updated_at = now;
  // The change is made on a copy, which becomes the live list once it has been written. A replaced
  // entry keeps its position, a new one goes to the end, so the catalogue order is stable.
  std::vector<PluginEntry> next = entries_;
  const auto place = std::find_if(next.begin(), next.end(), [&](const PluginEntry& e) { return e.id == entry.id; });
  if (place != next.end()) {
    *place = entry;
  } else {
    next.push_back(entry);
  }
  if (auto written = store_.write_catalog(next); !written) return std::unexpected(PluginCatalogError::store(written.error()));
  entries_ = std::move(next);
  // Both steps are needed before loading. An id the new generation no longer publishes disappears,
  // and one it still publishes is registered afresh from the new library.
  if (replace) {
    detach(entry.id, factory);
    unregister_owned(entry.id, factory);
  }
  // load_entry refuses a plug-in that is Loaded or Building, and a replaced one is in one of these
  // states during an upgrade or a build.
  states_[entry.id] = PluginState::unloaded();
  (void)load_entry(entry.id, factory);
  // The id is returned even if loading failed, because the installation itself is done. Callers
  // look at get_state to learn whether it runs.
  return entry.id;
}

// Files a plug-in that has sources but no library yet and marks it Building at once. The caller
// must follow with a build, whose install or end_build ends that state.
Result<Uuid, PluginCatalogError> PluginCatalog::link(std::string_view name, const LinkedSource& source) {
  if (auto writable = refuse_if_read_only(); !writable) return std::unexpected(writable.error());
  auto checked = PluginStore::check_name(name);
  if (!checked) return std::unexpected(PluginCatalogError::store(checked.error()));
  const Instant now(parts_.clock->now_utc());
  PluginEntry entry;
  entry.id = parts_.random->uuid_v4();
  entry.name = std::move(*checked);
  entry.source = source;
  entry.added_at = now;
  entry.updated_at = now;
  std::vector<PluginEntry> next = entries_;
  next.push_back(entry);
  // Filed only once written: a failed write leaves no entry behind, and none stuck Building.
  if (auto written = store_.write_catalog(next); !written) return std::unexpected(PluginCatalogError::store(written.error()));
  entries_ = std::move(next);
  states_[entry.id] = PluginState::building();
  return entry.id;
}

// Marks a linked plug-in as Building and returns a copy of its entry for the build to work from.
// An attached library stays in service meanwhile. Being Building also blocks a second build,
// unload, reload and remove. The state lives in memory alone, so it does not survive a restart.
Result<PluginEntry, PluginCatalogError> PluginCatalog::begin_build(const Uuid& id) {
  const PluginEntry* entry = find(id);
  if (entry == nullptr) return std::unexpected(PluginCatalogError::no_such_plugin(id));
  if (!entry->is_linked()) return std::unexpected(PluginCatalogError::not_linked(entry->name));
  if (get_state(id).is(PluginState::Kind::Building)) return std::unexpected(PluginCatalogError::building(entry->name));
  states_[id] = PluginState::building();
  return *entry;
}

// Ends a build that did not lead to an installation. Called in any other state it changes nothing,
// so it cannot overwrite what install has recorded.
void PluginCatalog::end_build(const Uuid& id, std::optional<std::string> failure) {
  const auto it = states_.find(id);
  if (it == states_.end() || !it->second.is(PluginState::Kind::Building)) return;
  // begin_build leaves the library attached, so a plug-in that was loaded before is simply Loaded
  // again, and the failure text is not kept in its state. Without a library, a failure gives
  // Failed and no failure gives Unloaded.
  if (libraries_.contains(id)) {
    it->second = PluginState::loaded();
  } else if (failure) {
    it->second = PluginState::failed(std::move(*failure));
  } else {
    it->second = PluginState::unloaded();
  }
}

// The filed ids joined with those of the attached library, each listed once. The two can differ,
// since load_entry registers what the library publishes even where the entry does not record it.
// An unknown plug-in gives an empty list.
std::vector<AlgorithmId> PluginCatalog::published_ids(const Uuid& id) const {
  std::vector<AlgorithmId> out;
  const PluginEntry* entry = find(id);
  if (entry == nullptr) return out;
  for (const auto& d : entry->algorithms) out.push_back(d.id);
  if (const auto lib = libraries_.find(id); lib != libraries_.end()) {
    for (const auto& d : lib->second->algorithms()) {
      if (std::find(out.begin(), out.end(), d.id) == out.end()) out.push_back(d.id);
    }
  }
  return out;
}

// Reports the first algorithm in the report whose id someone else holds, or nothing. Ids of the
// plug-in being replaced are passed over, as they are given up during the installation.
std::optional<std::string> PluginCatalog::find_clash(const AlgorithmFactory& factory, const Validated& report,
                                                     std::optional<Uuid> replacing) const {
  std::vector<AlgorithmId> own;
  if (replacing) own = published_ids(*replacing);
  for (const auto& algorithm : report.algorithms) {
    if (std::find(own.begin(), own.end(), algorithm.id) != own.end()) continue;
    // The factory also knows definitions kept without a constructor, so a plug-in that failed to
    // load or was unloaded still holds its ids against others.
    if (const auto* registered = factory.definition(algorithm.id)) {
      return fmt::format("{} ({}) is already provided by {}.", algorithm.name, algorithm.id.to_string(), registered->name);
    }
  }
  return std::nullopt;
}

}  // namespace qv::engine::core::plugins

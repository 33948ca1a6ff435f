// The JSON forms of the store's records, through the record codec.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/time_codec.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/engine/quant/algorithm/plugin/store.h"
#include "quarvelline/sdk/quant/algorithm/definition_json.h"

namespace qv::engine::quant::algorithm::plugin {

// Paths as Unicode text; a path that is not UTF-8 is refused before anything is written.
struct PathText {
  // The codec has this phrase at hand for naming what a path field should hold.
  static constexpr std::string_view expecting = "a path";
  // Takes the text as it stands and never fails: an empty or relative path passes, and nothing
  // looks at the disk. A relative `artifact` therefore stays relative until someone joins it to
  // the project folder.
  static Result<std::filesystem::path> parse(std::string_view text) { return std::filesystem::path(std::string(text)); }
  static std::string format(const std::filesystem::path& path) { return path.string(); }
};

inline auto json_description(json::type_t<RebuildPolicy>) {
  return json::enumeration<RebuildPolicy>({{RebuildPolicy::Manual, "manual"}});
}
// The record has no fields of its own; the "type" key that marks it comes from the tagged
// description of PluginSource.
inline auto json_description(json::type_t<UploadedSource>) { return json::record<UploadedSource>("Uploaded"); }
inline auto json_description(json::type_t<LinkedSource>) {
  return json::record<LinkedSource>(
      "Linked", json::field("project_dir", &LinkedSource::project_dir).with(json::as_text<PathText>),
      json::field("build_command", &LinkedSource::build_command),
      json::field("artifact", &LinkedSource::artifact).with(json::as_text<PathText>),
      json::field("rebuild", &LinkedSource::rebuild));
}
// The tags pair with the variant's alternatives by position, "uploaded" with UploadedSource and
// "linked" with LinkedSource, so the two lists must keep the same order.
inline auto json_description(json::type_t<PluginSource>) {
  return json::tagged<PluginSource>("type", "PluginSource", {"uploaded", "linked"});
}
// The key strings, not the member names, are what the catalogue file holds. Renaming a member is
// harmless, while changing a key changes the file format.
inline auto json_description(json::type_t<PluginEntry>) {
  return json::record<PluginEntry>(
      "PluginEntry", json::field("id", &PluginEntry::id), json::field("name", &PluginEntry::name),
      json::field("source", &PluginEntry::source), json::field("file", &PluginEntry::file),
      json::field("sha256", &PluginEntry::sha256), json::field("generation", &PluginEntry::generation),
      json::field("target", &PluginEntry::target), json::field("abi_version", &PluginEntry::abi_version),
      json::field("sdk_version", &PluginEntry::sdk_version), json::field("added_at", &PluginEntry::added_at),
      json::field("updated_at", &PluginEntry::updated_at), json::field("algorithms", &PluginEntry::algorithms));
}
// `version` is a plain field here and is compared with nothing, so refusing a newer format is up
// to the code that reads the catalogue.
inline auto json_description(json::type_t<CatalogFile>) {
  return json::record<CatalogFile>("CatalogFile", json::field("version", &CatalogFile::version),
                                   json::field("entries", &CatalogFile::entries));
}

}  // namespace qv::engine::quant::algorithm::plugin

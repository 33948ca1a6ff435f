// The plug-in store: the folder `plugins` in the storage folder, holding `catalog.json`, the
// staging folder `.incoming` and one folder per plug-in with its generation files and build.log.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/error_table.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/sdk/quant/algorithm/definition.h"

namespace qv::engine::quant::algorithm::plugin {

// The only rebuild policy: a linked project is built when somebody asks.
enum class RebuildPolicy : std::uint8_t { Manual };

// A library that came as an uploaded package.
struct UploadedSource {
  friend bool operator==(const UploadedSource&, const UploadedSource&) = default;
};

// A project folder on this machine that the engine builds.
struct LinkedSource {
  std::filesystem::path project_dir;
  std::string build_command;
  // Where the build leaves the library; relative paths count from the project folder.
  std::filesystem::path artifact;
  RebuildPolicy rebuild = RebuildPolicy::Manual;

  friend bool operator==(const LinkedSource&, const LinkedSource&) = default;
};

// Where a plug-in's library comes from; JSON {"type": "uploaded"} or {"type": "linked", ...}.
using PluginSource = std::variant<UploadedSource, LinkedSource>;

// One filed plug-in, as `catalog.json` keeps it.
struct PluginEntry {
  Uuid id;
  std::string name;  // normalized; names its folder and its generation files
  PluginSource source;
  std::string file;    // the current generation's file name; empty while never built
  std::string sha256;  // of the current generation's bytes, 64 lower-case hex digits
  std::uint32_t generation = 0;
  std::string target;
  std::uint32_t abi_version = 0;
  std::string sdk_version;
  Instant added_at{};
  Instant updated_at{};
  std::vector<sdk::quant::algorithm::Definition> algorithms;

  bool is_linked() const { return std::holds_alternative<LinkedSource>(source); }
  const LinkedSource* linked() const { return std::get_if<LinkedSource>(&source); }

  friend bool operator==(const PluginEntry&, const PluginEntry&) = default;
};

// The content of `catalog.json`.
struct CatalogFile {
  std::uint32_t version = 1;
  std::vector<PluginEntry> entries;
};

enum class PluginStoreErrorKind : std::uint8_t { Read, Write, InvalidName };

// The error of every store operation.
class PluginStoreError : public TabledError<PluginStoreError, PluginStoreErrorKind> {
 public:
  static constexpr std::array forms{
      Form{Kind::Read, "could not read {}: {}"},   // path, reason
      Form{Kind::Write, "could not write {}: {}"}, // path, reason
      Form{Kind::InvalidName, "{}"},               // the name rule's refusal
  };

  static PluginStoreError read(std::filesystem::path path, std::string message) {
    PluginStoreError e{of<Kind::Read>, path.string(), std::move(message)};
    e.path_ = std::move(path);
    return e;
  }
  static PluginStoreError write(std::filesystem::path path, std::string message) {
    PluginStoreError e{of<Kind::Write>, path.string(), std::move(message)};
    e.path_ = std::move(path);
    return e;
  }
  static PluginStoreError invalid_name(std::string message) { return {of<Kind::InvalidName>, std::move(message)}; }

  // The file or folder of Read and Write; empty for InvalidName.
  const std::filesystem::path& path() const { return path_; }
  // The underlying failure's text (Read, Write) or the name rule's refusal (InvalidName).
  const std::string& reason() const { return kind() == Kind::InvalidName ? word(0) : word(1); }

  friend bool operator==(const PluginStoreError&, const PluginStoreError&) = default;

 private:
  using TabledError::TabledError;

  std::filesystem::path path_;
};

// A library placed into the store as one generation.
struct InstalledGeneration {
  std::string file;    // "<name>-<generation>.so"
  std::string sha256;  // of the stored file
};

// What the start-up sweep did besides deleting stale generations and staged uploads.
struct SweepReport {
  // Folders that no entry names, each moved into `.unclaimed` under a numbered name: (from, to).
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> set_aside;
};

// The store's file operations over one root folder, all through the injected file system. It
// keeps no state of its own; the catalogue calls the operations that change the store while it
// is held exclusively. Every file it writes is written under a temporary name, synced and
// renamed into place; the root is kept readable by the owner alone (0700).
class PluginStore {
 public:
  // The root is `storage_dir`/plugins.
  static std::filesystem::path root_of(const std::filesystem::path& storage_dir);

  PluginStore(files::FileSystem& fs, std::filesystem::path root) : fs_(&fs), root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }
  files::FileSystem& file_system() const { return *fs_; }
  std::filesystem::path catalog_path() const { return root_ / "catalog.json"; }
  // The plug-in's folder and the path of a file in it.
  std::filesystem::path plugin_dir(std::string_view name) const { return root_ / std::string(name); }
  std::filesystem::path library_path(const PluginEntry& entry) const { return plugin_dir(entry.name) / entry.file; }
  std::filesystem::path build_log_path(std::string_view name) const { return plugin_dir(name) / "build.log"; }

  // The entries of `catalog.json`; an absent file (or a folder of that name) reads as none.
  // A file of a newer format: Read with "written by a newer engine (format {}, this engine
  // reads 1)".
  Result<std::vector<PluginEntry>, PluginStoreError> read_catalog() const;
  // Creates the root (owner-only) and replaces `catalog.json` with the entries, atomically.
  Status<PluginStoreError> write_catalog(const std::vector<PluginEntry>& entries) const;
  // Tidies the root at start-up with the entries as the whole catalogue: deletes `.incoming`,
  // every file of a known plug-in's folder but its current generation and build.log, and
  // records of the retired registry (other *.json files); moves folders that no entry names
  // aside into `.unclaimed` (never deletes them). The error when the root cannot be listed.
  Result<SweepReport, files::FileError> sweep(const std::vector<PluginEntry>& entries) const;
  // At start-up after an unreadable catalogue: only `.incoming` goes; nothing else is touched.
  void clear_incoming() const;

  // Puts the library at `library` into the plug-in's folder as `generation`: copied when
  // `keep_source`, else moved (copied and the source deleted when a rename cannot move it).
  Result<InstalledGeneration, PluginStoreError> install_generation(std::string_view name, std::uint32_t generation,
                                                                   const std::filesystem::path& library,
                                                                   bool keep_source) const;
  // Replaces the plug-in's build.log.
  Status<PluginStoreError> write_build_log(std::string_view name, std::string_view bytes) const;
  // The staging folder, created when missing.
  Result<std::filesystem::path, PluginStoreError> incoming_dir() const;
  // Deletes the plug-in's folder with everything in it; a missing folder is no failure.
  Status<PluginStoreError> remove_plugin_dir(std::string_view name) const;
  // Makes the root exist and readable by its owner alone.
  Status<PluginStoreError> ensure_root() const;

  // The plug-in name rule: trimmed, ASCII lower-cased, 1 to 64 bytes, no leading '.' or '-',
  // only a-z, 0-9, '-' and '_'. InvalidName with the first rule's refusal.
  static Result<std::string, PluginStoreError> check_name(std::string_view candidate);

 private:
  files::FileSystem* fs_;
  std::filesystem::path root_;
};

// SHA-256 of a file's bytes as 64 lower-case hex digits, read through `fs` in 1 MiB blocks.
Result<std::string, files::FileError> file_sha256(files::FileSystem& fs, const std::filesystem::path& path);

// The catalogue file's text (pretty-printed, two spaces, no final newline) and its reading.
Result<std::string> write_catalog_text(const std::vector<PluginEntry>& entries);
Result<CatalogFile> read_catalog_text(std::string_view text);

}  // namespace qv::engine::quant::algorithm::plugin

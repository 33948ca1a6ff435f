/*
 * Keeps plug-in libraries on disk under one owner-only root: a JSON catalogue, one folder per
 * plug-in with its current library and build log, and a staging folder for arrivals. Installing a
 * generation does not touch the catalogue; it returns the file name and digest, which take effect
 * only once the caller passes them to write_catalog in an entry. sweep then deletes what an
 * entry's folder holds beyond the entry's file and the build log, so the catalogue must be written
 * before a sweep runs. Folders without an entry are moved aside, which is why a catalogue that
 * fails to read is reported as an error and not as an empty list.
 */
#include "quarvelline/engine/quant/algorithm/plugin/store.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "plugin_log.h"
#include "quarvelline/base/files.h"
#include "quarvelline/base/text.h"
#include "quarvelline/engine/quant/algorithm/plugin/store_json.h"

namespace qv::engine::quant::algorithm::plugin {
namespace {

constexpr std::uint32_t kCatalogVersion = 1;
constexpr std::size_t kNameLimit = 64;
// One mebibyte, the size of the heap buffer for both copying and hashing, so a large library is
// never held in memory whole.
constexpr std::size_t kDigestBlock = 1'048'576;
// 256 * 1,048,576 = 268,435,456 bytes. read_all gets this as its bound, so an oversized file in
// the catalogue's place cannot fill memory.
constexpr std::size_t kCatalogLimit = std::size_t{256} << 20;
// Both dotted names share the root with the plug-in folders. check_name refuses a leading '.', so
// no accepted plug-in name can collide with them; a new reserved name needs the same property.
constexpr std::string_view kIncoming = ".incoming";
constexpr std::string_view kUnclaimed = ".unclaimed";
constexpr std::string_view kCatalog = "catalog.json";
constexpr std::string_view kBuildLog = "build.log";

bool is_not_found(const files::FileError& e) { return e.code() == std::errc::no_such_file_or_directory; }

// Copies `from` to `to` through the file system: a temporary beside `to`, synced, renamed.
Status<files::FileError> copy_file(files::FileSystem& fs, const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
  auto source = fs.open(from);
  if (!source) return std::unexpected(source.error());
  // The guard supplies the temporary's path and is committed only on the last line, so any early
  // return leaves `to` as it was.
  files::TempFileGuard guard(fs, to);
  auto out = fs.create(guard.path());
  if (!out) return std::unexpected(out.error());
  std::vector<char> buffer(kDigestBlock);
  std::uint64_t offset = 0;
  for (;;) {
    // A read may return fewer bytes than the buffer holds. Only `*got` bytes are written and the
    // offset moves by the same amount; zero means the end of the file.
    auto got = (*source)->read_at(offset, buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    if (auto w = (*out)->write(std::string_view(buffer.data(), *got)); !w) return w;
    offset += *got;
  }
  // Sync, close and commit must stay in this order: renaming before the sync could leave the final
  // name on a file whose contents are lost in a power failure.
  if (auto s = (*out)->sync(); !s) return s;
  if (auto c = (*out)->close(); !c) return c;
  return guard.commit();
}

// A file-system failure as the store's error text: the operating system's words.
std::string reason_of(const files::FileError& e) { return e.reason(); }

// Renders the character at `pos` for an error message. A multi-byte UTF-8 character is taken
// whole, and when the length comes back as 0 a single byte is taken so that there is something to
// show. Quotes, backslashes and line or tab characters are escaped, so a tab appears as '\t' and
// cannot break up the message.
std::string quoted_char(std::string_view text, std::size_t pos) {
  const std::size_t n = text::utf8_length(text, pos);
  std::string_view c = text.substr(pos, n == 0 ? 1 : n);
  if (c == "'") return "'\\''";
  if (c == "\\") return "'\\\\'";
  if (c == "\n") return "'\\n'";
  if (c == "\t") return "'\\t'";
  if (c == "\r") return "'\\r'";
  return fmt::format("'{}'", c);
}

}  // namespace

std::filesystem::path PluginStore::root_of(const std::filesystem::path& storage_dir) { return storage_dir / "plugins"; }

// JSON text has to be UTF-8 while a native path may hold any bytes, so the paths of linked sources
// are checked first. One bad path fails the whole catalogue, and the caller has written nothing by
// then.
Result<std::string> write_catalog_text(const std::vector<PluginEntry>& entries) {
  for (const PluginEntry& entry : entries) {
    if (const LinkedSource* linked = entry.linked()) {
      for (const auto* path : {&linked->project_dir, &linked->artifact}) {
        if (!text::is_valid_utf8(path->native())) return fail("path contains invalid UTF-8 characters");
      }
    }
  }
  CatalogFile file{kCatalogVersion, entries};
  return json::to_text(file, json::Layout::pretty);
}

Result<CatalogFile> read_catalog_text(std::string_view text) { return json::from_text<CatalogFile>(text); }

Result<std::vector<PluginEntry>, PluginStoreError> PluginStore::read_catalog() const {
  const auto path = catalog_path();
  auto info = fs_->stat(path);
  if (!info) {
    // A missing file is the normal state before the first install and means no plug-ins. Other
    // stat failures must not be treated the same way, because sweep would then move every plug-in
    // folder aside.
    if (is_not_found(info.error())) return std::vector<PluginEntry>{};
    return std::unexpected(PluginStoreError::read(path, reason_of(info.error())));
  }
  if (info->kind != files::FileInfo::Kind::regular) return std::vector<PluginEntry>{};
  auto bytes = files::read_all(*fs_, path, kCatalogLimit);
  if (!bytes) {
    // read_all's message names the path; the store's error carries the system's words alone.
    std::string reason = bytes.error().message();
    // Cuts at the last ": ", so "/x/catalog.json: Permission denied" becomes "Permission denied".
    // A separator inside the path does no harm, since the search runs from the end.
    if (const auto colon = reason.rfind(": "); colon != std::string::npos) reason = reason.substr(colon + 2);
    return std::unexpected(PluginStoreError::read(path, reason));
  }
  auto file = read_catalog_text(*bytes);
  if (!file) return std::unexpected(PluginStoreError::read(path, file.error().message()));
  // Checked after decoding, so a newer file that no longer decodes gives the decoder's message
  // instead. Files with an equal or lower version pass.
  if (file->version > kCatalogVersion) {
    return std::unexpected(PluginStoreError::read(
        path, fmt::format("written by a newer engine (format {}, this engine reads {})", file->version, kCatalogVersion)));
  }
  return std::move(file->entries);
}

// Runs before each write that may need the root to exist. The owner restriction is applied every
// time, not just on creation, so a root whose permissions were loosened is tightened again.
Status<PluginStoreError> PluginStore::ensure_root() const {
  if (auto made = fs_->create_directories(root_); !made) {
    return std::unexpected(PluginStoreError::write(root_, reason_of(made.error())));
  }
  if (auto owner = fs_->restrict_to_owner(root_); !owner) {
    return std::unexpected(PluginStoreError::write(root_, reason_of(owner.error())));
  }
  return {};
}

// Replaces the whole catalogue with `entries`; nothing is merged with what is on disk. The text is
// built before the file is touched, so an entry that cannot be encoded leaves the previous
// catalogue in place.
Status<PluginStoreError> PluginStore::write_catalog(const std::vector<PluginEntry>& entries) const {
  if (auto root = ensure_root(); !root) return root;
  const auto path = catalog_path();
  auto text = write_catalog_text(entries);
  if (!text) return std::unexpected(PluginStoreError::write(path, text.error().message()));
  if (auto written = files::write_atomic(*fs_, path, *text); !written) {
    std::string reason = written.error().message();
    if (const auto colon = reason.rfind(": "); colon != std::string::npos) reason = reason.substr(colon + 2);
    return std::unexpected(PluginStoreError::write(path, reason));
  }
  return {};
}

void PluginStore::clear_incoming() const { (void)fs_->remove_all(root_ / std::string(kIncoming)); }

// Tidies the root to match `entries`. Only a failure to list the root is returned as an error;
// trouble with a single item is logged or passed over so that the rest are still handled. A
// missing root gives an empty report.
Result<SweepReport, files::FileError> PluginStore::sweep(const std::vector<PluginEntry>& entries) const {
  SweepReport report;
  auto info = fs_->stat(root_);
  if (!info || info->kind != files::FileInfo::Kind::directory) return report;
  auto names = fs_->list(root_);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    const auto path = root_ / name;
    auto item = fs_->stat(path);
    if (!item) continue;
    if (item->kind == files::FileInfo::Kind::directory) {
      // Whatever is still staged when a sweep runs is discarded, so a sweep must not overlap an
      // upload in progress.
      if (name == kIncoming) {
        (void)fs_->remove_all(path);
        continue;
      }
      if (name == kUnclaimed) continue;
      const auto entry = std::find_if(entries.begin(), entries.end(), [&](const PluginEntry& e) { return e.name == name; });
      if (entry != entries.end()) {
        auto inside = fs_->list(path);
        if (!inside) continue;
        for (const std::string& file : *inside) {
          // With an entry file of "fast-3.so", a leftover "fast-2.so" is deleted while "fast-3.so"
          // and the build log stay.
          if (file == entry->file || file == kBuildLog) continue;
          if (auto gone = fs_->remove_all(path / file); !gone) {
            kPluginLog.warn("{}: a stale generation that would not delete: {}", (path / file).string(),
                            gone.error().reason());
          }
        }
        continue;
      }
      // A folder no entry names may still hold the only copy of somebody's library (a
      // catalogue that was lost, or written by hand): it is kept aside, never deleted.
      const auto aside_root = root_ / std::string(kUnclaimed);
      if (auto made = fs_->create_directories(aside_root); !made) {
        kPluginLog.warn("{}: no catalog entry names this directory, and it could not be set aside: {}", path.string(),
                        made.error().reason());
        continue;
      }
      std::filesystem::path target;
      // Looks for the first free number, so folders set aside earlier under the same name are
      // kept: "fast-1" is followed by "fast-2".
      for (std::uint32_t n = 1;; ++n) {
        target = aside_root / fmt::format("{}-{}", name, n);
        auto there = files::exists(*fs_, target);
        if (!there || !*there) break;
      }
      if (auto moved = fs_->rename(path, target); !moved) {
        kPluginLog.warn("{}: no catalog entry names this directory, and it could not be set aside: {}", path.string(),
                        moved.error().reason());
        continue;
      }
      kPluginLog.warn("{}: no catalog entry names this directory; it was moved to {}.", path.string(), target.string());
      report.set_aside.emplace_back(path, target);
      continue;
    }
    // Only regular files directly in the root are considered here. The catalogue also ends in
    // ".json", so it has to be excluded by name.
    if (item->kind == files::FileInfo::Kind::regular && name != kCatalog && name.size() >= 5 &&
        name.ends_with(".json")) {
      kPluginLog.warn(
          "{}: a record of the retired path registry; removing it. Register the library again by uploading or linking it.",
          path.string());
      (void)fs_->remove(path);
    }
  }
  (void)fs_->sync_directory(root_);
  return report;
}

// Puts `library` into the plug-in's folder under a name that includes the generation, such as
// "fast-3.so" for name "fast" and generation 3. A new generation therefore does not overwrite the
// previous file, which remains until a sweep. `name` becomes part of a path, so it should be one
// that check_name returned.
Result<InstalledGeneration, PluginStoreError> PluginStore::install_generation(std::string_view name,
                                                                              std::uint32_t generation,
                                                                              const std::filesystem::path& library,
                                                                              bool keep_source) const {
  if (auto root = ensure_root(); !root) return std::unexpected(root.error());
  const auto folder = plugin_dir(name);
  if (auto made = fs_->create_directories(folder); !made) {
    return std::unexpected(PluginStoreError::write(folder, reason_of(made.error())));
  }
  InstalledGeneration out;
  out.file = fmt::format("{}-{}.so", name, generation);
  const auto destination = folder / out.file;
  if (keep_source) {
    if (auto copied = copy_file(*fs_, library, destination); !copied) {
      return std::unexpected(PluginStoreError::write(destination, reason_of(copied.error())));
    }
  } else {
    // A rename is tried first because it needs no second copy of the data. It fails across file
    // systems, for example, and then the copy takes over and the source is removed afterwards, so
    // the source survives a failed copy.
    if (auto moved = fs_->rename(library, destination); !moved) {
      if (auto copied = copy_file(*fs_, library, destination); !copied) {
        return std::unexpected(PluginStoreError::write(destination, reason_of(copied.error())));
      }
      (void)fs_->remove(library);
    } else if (auto synced = fs_->sync_file(destination); !synced) {
      return std::unexpected(PluginStoreError::write(destination, reason_of(synced.error())));
    }
    // The rename lives in the directory and not in the file, so the folder is synced as well as
    // the contents.
    if (auto synced = fs_->sync_directory(folder); !synced) {
      return std::unexpected(PluginStoreError::write(destination, reason_of(synced.error())));
    }
  }
  // Hashes the installed file and not the source, so the digest describes the bytes that will be
  // loaded from this folder.
  auto digest = file_sha256(*fs_, destination);
  if (!digest) return std::unexpected(PluginStoreError::read(destination, reason_of(digest.error())));
  out.sha256 = std::move(*digest);
  return out;
}

Status<PluginStoreError> PluginStore::write_build_log(std::string_view name, std::string_view bytes) const {
  if (auto root = ensure_root(); !root) return root;
  const auto folder = plugin_dir(name);
  if (auto made = fs_->create_directories(folder); !made) {
    return std::unexpected(PluginStoreError::write(folder, reason_of(made.error())));
  }
  const auto path = folder / std::string(kBuildLog);
  if (auto written = files::write_atomic(*fs_, path, bytes); !written) {
    std::string reason = written.error().message();
    if (const auto colon = reason.rfind(": "); colon != std::string::npos) reason = reason.substr(colon + 2);
    return std::unexpected(PluginStoreError::write(path, reason));
  }
  return {};
}

// Staging lies under the root, so install_generation can normally move a library out of it with a
// plain rename. The contents are temporary: clear_incoming and sweep both delete the whole folder.
Result<std::filesystem::path, PluginStoreError> PluginStore::incoming_dir() const {
  if (auto root = ensure_root(); !root) return std::unexpected(root.error());
  const auto path = root_ / std::string(kIncoming);
  if (auto made = fs_->create_directories(path); !made) {
    return std::unexpected(PluginStoreError::write(path, reason_of(made.error())));
  }
  return path;
}

Status<PluginStoreError> PluginStore::remove_plugin_dir(std::string_view name) const {
  const auto folder = plugin_dir(name);
  if (auto gone = fs_->remove_all(folder); !gone) {
    return std::unexpected(PluginStoreError::write(folder, reason_of(gone.error())));
  }
  return {};
}

// Turns a reported name into one usable as a folder and file name: "  My_Algo " becomes "my_algo".
// Only ASCII letters are lowered, so names differing only in their case end up the same. The
// length is measured in bytes after trimming.
Result<std::string, PluginStoreError> PluginStore::check_name(std::string_view candidate) {
  std::string name(text::trim_white_space(candidate));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name.empty()) return std::unexpected(PluginStoreError::invalid_name("The library reports no name and its file has no stem."));
  if (name.size() > kNameLimit) {
    return std::unexpected(
        PluginStoreError::invalid_name(fmt::format("The name {} is longer than {} characters.", name, kNameLimit)));
  }
  // The character loop below would accept a leading '-', so it needs its own check; a leading '.'
  // gets a clearer message here.
  if (name.front() == '.' || name.front() == '-') {
    return std::unexpected(
        PluginStoreError::invalid_name(fmt::format("The name {} may not begin with '.' or '-'.", name)));
  }
  for (std::size_t pos = 0; pos < name.size();) {
    const char c = name[pos];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      ++pos;
      continue;
    }
    return std::unexpected(PluginStoreError::invalid_name(fmt::format(
        "The name {} contains {}; only letters, digits, '-' and '_' are allowed.", name, quoted_char(name, pos))));
  }
  return name;
}

// Reads the file block by block and returns the SHA-256 as hexadecimal text, 32 bytes giving 64
// digits.
Result<std::string, files::FileError> file_sha256(files::FileSystem& fs, const std::filesystem::path& path) {
  auto file = fs.open(path);
  if (!file) return std::unexpected(file.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(files::FileError("Failed to start a digest", std::make_error_code(std::errc::not_enough_memory)));
  }
  std::vector<char> buffer(kDigestBlock);
  std::uint64_t offset = 0;
  for (;;) {
    auto got = (*file)->read_at(offset, buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), *got);
    offset += *got;
  }
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  return text::hex_text(digest);
}

}  // namespace qv::engine::quant::algorithm::plugin

#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"

namespace qv::gui {

// The embedded front end: every file of the front end's export folder, Brotli-compressed at
// build time, each distinct content stored once, looked up by its key ("/" and the file's path
// in the folder, case kept), with the hashes of its scripts for the content security policy.

struct StoredContent {
  std::string_view compressed;
  std::uint32_t size = 0;  // once decompressed
};

struct AssetEntry {
  std::string_view key;       // "/index.html"
  std::uint32_t content = 0;  // index into the stored contents
  // This page's inline-script hashes: a range of AssetTable::inline_hashes (HTML files only).
  std::uint32_t inline_begin = 0;
  std::uint32_t inline_count = 0;
};

// A view over the tables the build step generates (or a set built in memory by tests).
struct AssetTable {
  std::span<const AssetEntry> entries;         // sorted by key, keys unique
  std::span<const StoredContent> contents;
  std::span<const std::string_view> script_hashes;  // one per ".js" file, sorted
  std::span<const std::string_view> inline_hashes;  // "'sha256-…'" of inline scripts, by page
};

// "'sha256-" + standard Base64 of the SHA-256 digest of `bytes` + "'".
std::string script_hash(std::string_view bytes);
// The bodies of the inline scripts of an HTML page (<script> elements without a src), in order.
std::vector<std::string_view> inline_scripts(std::string_view html);

// A set built from an export folder, owning its bytes; the build step writes its tables out as
// generated sources, and tests use it directly.
class BuiltAssetSet {
 public:
  // Walks `folder` through `fs` (files of any depth; symbolic links and other special entries
  // refused) and compresses every file. `quality` is Brotli's (0 to 11).
  static Result<BuiltAssetSet> build(files::FileSystem& fs, const std::filesystem::path& folder, int quality = 11);

  AssetTable table() const;
  std::size_t content_count() const { return contents_.size(); }
  // The compressed contents, back to back, in content order: what the generated sources embed.
  std::string blob() const;
  // A C++ source defining `const qv::gui::AssetTable& <function>()` over the symbols
  // `<symbol>_begin` / `<symbol>_end` that bracket blob() in the program's read-only data.
  std::string generated_source(std::string_view function, std::string_view symbol) const;

 private:
  struct Entry {
    std::string key;
    std::uint32_t content;
    std::vector<std::string> inline_hashes;
  };
  struct Content {
    std::string compressed;
    std::uint32_t size;
  };
  std::vector<Entry> entry_data_;
  std::vector<Content> contents_;
  std::vector<std::string> script_hash_data_;
  // Views for table(), kept in step with the data above.
  std::vector<AssetEntry> entries_;
  std::vector<StoredContent> content_views_;
  std::vector<std::string_view> script_hashes_;
  std::vector<std::string_view> inline_hashes_;
  void index();
};

// Reads from an asset table. Immutable and safe to share between threads; each read
// decompresses anew into its own buffer.
class Assets {
 public:
  explicit Assets(AssetTable table) : table_(table) {}

  const AssetEntry* find(std::string_view key) const;
  // The decompressed bytes of `key`; nothing when absent or when the content does not decode.
  std::optional<std::string> get(std::string_view key) const;
  std::vector<std::string_view> keys() const;
  std::span<const std::string_view> script_hashes() const { return table_.script_hashes; }
  // The hashes of a page's own inline scripts.
  std::span<const std::string_view> inline_hashes(std::string_view key) const;

  // The file a request path of the application origin resolves to: one trailing "/" removed,
  // percent-decoded, then the path itself, with ".html", with "/index.html", and finally
  // "/index.html". Nothing when even the root page is missing.
  std::optional<std::string> resolve(std::string_view request_path) const;

 private:
  AssetTable table_;
};

// The served type: known file formats by their leading bytes (fonts, icons, images), else the
// extension of the key; a key without an extension is a page.
std::string mime_type_for(std::string_view key, std::string_view bytes);

// Where the page may connect and load from, completed per page with its inline-script hashes.
struct ContentPolicySources {
  std::vector<std::uint16_t> engine_ports;          // the installed port and the default 8080
  std::vector<std::string> identity_origins;        // the identity provider's endpoints
  std::vector<std::string> custom_engine_origins;   // a custom engine address the user chose
};
// The policy of one HTML page: scripts only from the application origin and the page's own
// inline-script hashes; connections to the application origin, the engine (http and ws), the
// identity provider and the custom engine origins; no plug-ins, frames or form posts.
std::string content_security_policy(std::span<const std::string_view> inline_hashes,
                                    const ContentPolicySources& sources);

}  // namespace qv::gui

#include "quarvelline/gui/assets.h"

#include <algorithm>
#include <map>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include "quarvelline/base/base64.h"
#include "quarvelline/base/files.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/text.h"

namespace qv::gui {
namespace {

constexpr log::Target kLog("GUI_ASSETS");
// A front-end file is at most a few megabytes; a larger one is refused at build time.
constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;
constexpr std::size_t kReadPiece = 4096;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_at(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[pos + i]) != word[i]) return false;
  }
  return true;
}

std::size_t ifind(std::string_view text, std::string_view word, std::size_t from) {
  for (std::size_t pos = from; pos + word.size() <= text.size(); ++pos) {
    if (iequals_at(text, pos, word)) return pos;
  }
  return std::string_view::npos;
}

bool is_tag_name_end(char c) { return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether the attributes of a start tag name `name` (quoted values skipped).
bool has_attribute(std::string_view attributes, std::string_view name) {
  std::size_t i = 0;
  while (i < attributes.size()) {
    const char c = attributes[i];
    if (c == '"' || c == '\'') {
      const auto close = attributes.find(c, i + 1);
      if (close == std::string_view::npos) return false;
      i = close + 1;
      continue;
    }
    const bool starts = i == 0 || attributes[i - 1] == ' ' || attributes[i - 1] == '\t' || attributes[i - 1] == '\n' ||
                        attributes[i - 1] == '\r' || attributes[i - 1] == '\f' || attributes[i - 1] == '/';
    if (starts && iequals_at(attributes, i, name)) {
      const std::size_t after = i + name.size();
      if (after == attributes.size()) return true;
      const char next = attributes[after];
      if (next == '=' || next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '/' || next == '\f') {
        return true;
      }
    }
    ++i;
  }
  return false;
}

std::string extension_of(std::string_view key) {
  const auto slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = lower(c);
  return ext;
}

Result<std::string> compress(std::string_view bytes, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  const auto* input = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(), input, &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return fail("Brotli could not compress {} bytes", bytes.size());
  }
  out.resize(size);
  return out;
}

Status<> walk(files::FileSystem& fs, const std::filesystem::path& folder, const std::string& prefix,
              std::vector<std::pair<std::string, std::filesystem::path>>& out) {
  auto names = fs.list(folder);
  if (!names) return fail_wrapped("Failed to list the front-end export: {}", names.error());
  for (const auto& name : *names) {
    const auto path = folder / name;
    auto info = fs.stat(path);
    if (!info) return fail_wrapped("Failed to read the front-end export: {}", info.error());
    const std::string key = prefix + "/" + name;
    if (info->kind == files::FileInfo::Kind::directory) {
      if (auto s = walk(fs, path, key, out); !s) return s;
    } else if (info->kind == files::FileInfo::Kind::regular) {
      out.emplace_back(key, path);
    } else {
      return fail("The front-end export holds {}, which is no regular file or folder", path.string());
    }
  }
  return {};
}

}  // namespace

std::string script_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return fmt::format("'sha256-{}'", base64::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest),
                                                   base64::Alphabet::standard));
}

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while ((pos = ifind(html, "<script", pos)) != std::string_view::npos) {
    const std::size_t name_end = pos + 7;
    if (name_end >= html.size()) break;
    if (!is_tag_name_end(html[name_end])) {
      pos = name_end;
      continue;
    }
    // The end of the start tag: the first ">" outside a quoted attribute value.
    std::size_t i = name_end;
    char quote = 0;
    for (; i < html.size(); ++i) {
      const char c = html[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (i >= html.size()) break;
    const std::string_view attributes = html.substr(name_end, i - name_end);
    const std::size_t body_begin = i + 1;
    const std::size_t close = ifind(html, "</script", body_begin);
    const std::size_t body_end = close == std::string_view::npos ? html.size() : close;
    if (!has_attribute(attributes, "src")) out.push_back(html.substr(body_begin, body_end - body_begin));
    pos = body_end;
  }
  return out;
}

Result<BuiltAssetSet> BuiltAssetSet::build(files::FileSystem& fs, const std::filesystem::path& folder, int quality) {
  std::vector<std::pair<std::string, std::filesystem::path>> found;
  if (auto s = walk(fs, folder, "", found); !s) return std::unexpected(s.error());
  std::sort(found.begin(), found.end());
  BuiltAssetSet set;
  std::map<std::string, std::uint32_t, std::less<>> by_bytes;
  for (const auto& [key, path] : found) {
    auto bytes = files::read_all(fs, path, kMaxFileBytes);
    if (!bytes) return fail_wrapped("Failed to embed the front end: {}", bytes.error());
    if (bytes->size() > UINT32_MAX) return fail("Failed to embed the front end: {} is too large", path.string());
    std::uint32_t content = 0;
    if (auto same = by_bytes.find(*bytes); same != by_bytes.end()) {
      content = same->second;
    } else {
      auto compressed = compress(*bytes, quality);
      if (!compressed) return std::unexpected(compressed.error());
      content = static_cast<std::uint32_t>(set.contents_.size());
      set.contents_.push_back({std::move(*compressed), static_cast<std::uint32_t>(bytes->size())});
      by_bytes.emplace(*bytes, content);
    }
    Entry entry{key, content, {}};
    const std::string ext = extension_of(key);
    if (ext == "js" || ext == "mjs") set.script_hash_data_.push_back(script_hash(*bytes));
    if (ext == "html" || ext == "htm") {
      for (const auto script : inline_scripts(*bytes)) {
        auto hash = script_hash(script);
        if (std::find(entry.inline_hashes.begin(), entry.inline_hashes.end(), hash) == entry.inline_hashes.end()) {
          entry.inline_hashes.push_back(std::move(hash));
        }
      }
    }
    set.entry_data_.push_back(std::move(entry));
  }
  std::sort(set.script_hash_data_.begin(), set.script_hash_data_.end());
  set.index();
  return set;
}

void BuiltAssetSet::index() {
  entries_.clear();
  content_views_.clear();
  script_hashes_.clear();
  inline_hashes_.clear();
  for (const auto& c : contents_) content_views_.push_back({c.compressed, c.size});
  for (const auto& h : script_hash_data_) script_hashes_.push_back(h);
  for (const auto& e : entry_data_) {
    AssetEntry entry{e.key, e.content, static_cast<std::uint32_t>(inline_hashes_.size()),
                     static_cast<std::uint32_t>(e.inline_hashes.size())};
    for (const auto& h : e.inline_hashes) inline_hashes_.push_back(h);
    entries_.push_back(entry);
  }
}

AssetTable BuiltAssetSet::table() const { return {entries_, content_views_, script_hashes_, inline_hashes_}; }

std::string BuiltAssetSet::blob() const {
  std::string out;
  for (const auto& c : contents_) out += c.compressed;
  return out;
}

namespace {

// A C++ string literal of `text` (only printable ASCII is written as is).
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b >= 0x20 && b < 0x7F && c != '?') {
      out += c;
    } else {
      out += fmt::format("\\{:03o}", b);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string BuiltAssetSet::generated_source(std::string_view function, std::string_view symbol) const {
  std::string out;
  out += "// Generated from the front end's export folder by the asset embedding step; do not edit.\n";
  out += "#include <cstddef>\n#include <string_view>\n\n#include \"quarvelline/gui/assets.h\"\n\n";
  out += fmt::format("extern \"C\" const char {0}_begin[];\nextern \"C\" const char {0}_end[];\n\n", symbol);
  out += "namespace {\n\nusing std::string_view_literals::operator\"\"sv;\n\n";
  out += "constexpr qv::gui::AssetEntry kEntries[] = {\n";
  for (const auto& e : entries_) {
    out += fmt::format("    {{{}sv, {}, {}, {}}},\n", literal(e.key), e.content, e.inline_begin, e.inline_count);
  }
  if (entries_.empty()) out += "    {},\n";
  out += "};\n\nstruct Stored {\n  std::size_t offset;\n  std::uint32_t compressed;\n  std::uint32_t size;\n};\n";
  out += "constexpr Stored kStored[] = {\n";
  std::size_t offset = 0;
  for (const auto& c : contents_) {
    out += fmt::format("    {{{}, {}, {}}},\n", offset, c.compressed.size(), c.size);
    offset += c.compressed.size();
  }
  if (contents_.empty()) out += "    {},\n";
  out += "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
  for (const auto& h : script_hashes_) out += fmt::format("    {}sv,\n", literal(h));
  if (script_hashes_.empty()) out += "    {},\n";
  out += "};\n\nconstexpr std::string_view kInlineHashes[] = {\n";
  for (const auto& h : inline_hashes_) out += fmt::format("    {}sv,\n", literal(h));
  if (inline_hashes_.empty()) out += "    {},\n";
  out += "};\n\n}  // namespace\n\n";
  out += fmt::format("const qv::gui::AssetTable& {}() {{\n", function);
  out += "  static const auto* table = [] {\n";
  out += "    static qv::gui::StoredContent contents[std::size(kStored)];\n";
  out += fmt::format("    for (std::size_t i = 0; i < std::size(kStored); ++i) {{\n"
                     "      contents[i] = {{std::string_view({}_begin + kStored[i].offset, kStored[i].compressed), kStored[i].size}};\n"
                     "    }}\n",
                     symbol);
  out += fmt::format("    static const qv::gui::AssetTable t{{\n"
                     "        std::span(kEntries, {}), std::span(contents, {}),\n"
                     "        std::span(kScriptHashes, {}), std::span(kInlineHashes, {})}};\n",
                     entries_.size(), contents_.size(), script_hashes_.size(), inline_hashes_.size());
  out += "    return &t;\n  }();\n  return *table;\n}\n";
  return out;
}

const AssetEntry* Assets::find(std::string_view key) const {
  const auto it = std::lower_bound(table_.entries.begin(), table_.entries.end(), key,
                                   [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == table_.entries.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> Assets::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (!entry || entry->content >= table_.contents.size()) return std::nullopt;
  const StoredContent& stored = table_.contents[entry->content];
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(stored.compressed.size());
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.compressed.data());
  std::size_t available_in = stored.compressed.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t piece[kReadPiece];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = piece;
    std::size_t available_out = sizeof piece;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(piece), sizeof piece - available_out);
    // The stored size bounds what a damaged content may expand to.
    if (out.size() > stored.size) {
      result = BROTLI_DECODER_RESULT_ERROR;
      break;
    }
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out.size() != stored.size) {
    kLog.error("Asset `{}` could not be decompressed", key);
    return std::nullopt;
  }
  return out;
}

std::vector<std::string_view> Assets::keys() const {
  std::vector<std::string_view> out;
  out.reserve(table_.entries.size());
  for (const auto& e : table_.entries) out.push_back(e.key);
  return out;
}

std::span<const std::string_view> Assets::inline_hashes(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (!entry || entry->inline_begin + entry->inline_count > table_.inline_hashes.size()) return {};
  return table_.inline_hashes.subspan(entry->inline_begin, entry->inline_count);
}

std::optional<std::string> Assets::resolve(std::string_view request_path) const {
  std::string_view path = request_path;
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = text::replace_invalid_utf8(text::percent_decode(path, text::PlusSign::kept));
  std::string key;
  if (decoded.empty()) {
    key = "/index.html";
  } else {
    key = decoded.starts_with('/') ? decoded : "/" + decoded;
  }
  if (find(key)) return key;
  kLog.debug("Asset `{}` not found; fallback to {}.html", key, key);
  if (find(key + ".html")) return key + ".html";
  kLog.debug("Asset `{}` not found; fallback to {}/index.html", key, key);
  if (find(key + "/index.html")) return key + "/index.html";
  kLog.debug("Asset `{}` not found; fallback to index.html", key);
  if (find("/index.html")) return std::string("/index.html");
  kLog.error("Asset `{}` not found", key);
  return std::nullopt;
}

std::string mime_type_for(std::string_view key, std::string_view bytes) {
  const auto starts = [&](std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
  using namespace std::string_view_literals;
  if (starts("wOF2"sv)) return "font/woff2";
  if (starts("wOFF"sv)) return "font/woff";
  if (starts("\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts("\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "image/gif";
  if (bytes.size() >= 12 && starts("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv) return "image/webp";
  if (starts("\x00" "asm"sv)) return "application/wasm";
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {"html", "text/html"},           {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},      {"css", "text/css"},           {"txt", "text/plain"},
      {"json", "application/json"},    {"map", "application/json"},   {"svg", "image/svg+xml"},
      {"webmanifest", "application/manifest+json"}, {"ico", "image/vnd.microsoft.icon"},
      {"png", "image/png"},            {"woff2", "font/woff2"},       {"woff", "font/woff"},
      {"ttf", "font/ttf"},             {"wasm", "application/wasm"},
  };
  const std::string ext = extension_of(key);
  if (ext.empty()) return "text/html";
  for (const auto& [e, type] : kByExtension) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

std::string content_security_policy(std::span<const std::string_view> inline_hashes,
                                    const ContentPolicySources& sources) {
  std::string script = "script-src 'self'";
  for (const auto h : inline_hashes) fmt::format_to(std::back_inserter(script), " {}", h);
  std::string connect = "connect-src 'self'";
  std::vector<std::uint16_t> ports = sources.engine_ports;
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  for (const auto port : ports) {
    fmt::format_to(std::back_inserter(connect), " http://127.0.0.1:{0} ws://127.0.0.1:{0} http://localhost:{0} ws://localhost:{0}",
                   port);
  }
  for (const auto& origin : sources.identity_origins) fmt::format_to(std::back_inserter(connect), " {}", origin);
  for (const auto& origin : sources.custom_engine_origins) {
    fmt::format_to(std::back_inserter(connect), " {}", origin);
    // The event socket of that engine: the same host and port over ws or wss.
    if (origin.starts_with("http://")) fmt::format_to(std::back_inserter(connect), " ws://{}", origin.substr(7));
    if (origin.starts_with("https://")) fmt::format_to(std::back_inserter(connect), " wss://{}", origin.substr(8));
  }
  return fmt::format(
      "default-src 'self'; {}; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
      "{}; worker-src 'self' blob:; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'",
      script, connect);
}

}  // namespace qv::gui

/*
 * Checks the front-end files that are compiled into the program and the lookups over them. Most
 * tests wrap an asset table in Assets, either the generated one from fixture_assets() or one that
 * BuiltAssetSet::build makes from a folder, then ask it for bytes, hashes or the key that a
 * request path resolves to. The export folder on disk is the reference for the generated table, so
 * the two must be regenerated together when a fixture file changes. The remaining tests feed
 * literal tables to the free functions for script hashes, inline scripts, MIME types and the
 * content policy.
 */
#include "quarvelline/gui/assets.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "quarvelline/base/files.h"
#include "quarvelline/testing/test_folder.h"
#include "support/utf8_cases.h"

// Declared by hand at global scope, outside qv::gui, so the definition it links to must be in the
// global namespace as well.
const qv::gui::AssetTable& fixture_assets();

namespace qv::gui {
namespace {

// QV_SOURCE_DIR has to be defined by the build as a string, so that the fixture is found whatever
// the working directory is.
const std::filesystem::path kFixture = std::filesystem::path(QV_SOURCE_DIR) / "gui/tests/fixture-export";

BuiltAssetSet build_fixture() {
  auto set = BuiltAssetSet::build(files::real_file_system(), kFixture, 5);
  EXPECT_TRUE(set) << set.error().message();
  return std::move(*set);
}

std::string read_file(const std::filesystem::path& path) {
  // A failed read turns into a marker text, so it shows up as a content mismatch under the key
  // being traced instead of stopping the test.
  return files::read_all(files::real_file_system(), path).value_or("<unreadable>");
}

// The generated table holds every file of the export, byte for byte, under its key, with equal
// files stored once and a hash for every script.
TEST(AssetsTest, GeneratedTableHoldsTheExport) {
  const Assets assets(fixture_assets());
  std::set<std::string> on_disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kFixture)) {
    // Keys are the path relative to the export with a leading slash and forward slashes:
    // fixture-export/assets/app.js becomes "/assets/app.js".
    if (entry.is_regular_file()) on_disk.insert("/" + entry.path().lexically_relative(kFixture).generic_string());
  }
  const auto keys = assets.keys();
  // Order is checked on its own because the set comparison that follows sorts both sides and would
  // hide it.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), on_disk);
  std::set<std::uint32_t> contents;
  std::vector<std::string> hashes;
  for (const auto& key : on_disk) {
    SCOPED_TRACE(key);
    const auto bytes = assets.get(key);
    // Has to be an ASSERT, since the next lines dereference the result.
    ASSERT_TRUE(bytes);
    // The leading slash is dropped because joining a path with an absolute one would discard
    // kFixture.
    EXPECT_EQ(*bytes, read_file(kFixture / key.substr(1)));
    // Collects content indices, not bytes, so files that share one stored content count once.
    contents.insert(assets.find(key)->content);
    if (key.ends_with(".js")) hashes.push_back(script_hash(*bytes));
  }
  // 404.html and _not-found.html, and the two icons, share their stored contents.
  EXPECT_EQ(contents.size(), on_disk.size() - 2);
  EXPECT_EQ(assets.get("/404.html"), assets.get("/_not-found.html"));
  EXPECT_EQ(assets.find("/favicon.ico")->content, assets.find("/assets/media/favicon.ico")->content);
  // The hashes were gathered in key order, while the table is expected to list its hashes sorted
  // by their own text.
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(std::vector<std::string>(assets.script_hashes().begin(), assets.script_hashes().end()), hashes);
  // The root page's inline script is hashed for its policy; a page without one has none.
  const auto inline_hashes = assets.inline_hashes("/index.html");
  // Stops here on a wrong count, because the next line reads element 0.
  ASSERT_EQ(inline_hashes.size(), 1u);
  EXPECT_EQ(inline_hashes[0], script_hash("window.__fixtureBooted = Date.now();"));
  EXPECT_TRUE(assets.inline_hashes("/settings.html").empty());
  // Exact lookup is case-sensitive and has no fallback, unlike resolve(), which answers this same
  // path with the root page.
  EXPECT_EQ(assets.get("/Index.html"), std::nullopt);
}

TEST(AssetsTest, ScriptHashIsBase64OfSha256) {
  // SHA-256 of the empty text.
  EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // The length is fixed: 8 characters for the opening quote and "sha256-", 44 for the base64 of 32
  // bytes and 1 for the closing quote make 53.
  EXPECT_EQ(script_hash("x").size(), 53u);
}

TEST(AssetsTest, InlineScriptsTable) {
  struct Case {
    std::string_view html;
    std::vector<std::string_view> want;
  };
  // Only scripts without a src attribute count, and the tag name matches in either case. The rows
  // pin the near misses: data-src is not src, a ">" inside a quoted value does not end the tag,
  // "scripts" is another element, and src may be unquoted after a newline. An unclosed script runs
  // to the end of the text, while a tag that itself never ends yields nothing.
  const Case cases[] = {
      {"<script>a()</script>", {"a()"}},
      {"<SCRIPT type=\"module\">b()</SCRIPT>", {"b()"}},
      {"<script src=\"/x.js\"></script><script>c()</script>", {"c()"}},
      {"<script data-src=\"x\">d()</script>", {"d()"}},
      {"<script title=\"a>b\">e()</script>", {"e()"}},
      {"<scripts>no</scripts>", {}},
      {"<script defer\nsrc=/y.js></script>", {}},
      {"<script>unclosed", {"unclosed"}},
      {"<script", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(inline_scripts(c.html), c.want);
  }
}

TEST(AssetsTest, ResolveTable) {
  const Assets assets(fixture_assets());
  struct Case {
    std::string_view path;
    std::string_view want;
  };
  // A page is found without its ".html", with or without a trailing slash, and after
  // percent-decoding with hex digits in either case. Whatever matches no file, including broken
  // escapes, bytes that are not UTF-8 and paths with "..", resolves to the root page rather than
  // to nothing.
  const Case cases[] = {
      {"/simulations", "/simulations.html"},
      {"/simulations/", "/simulations.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/live%2Fnew", "/live/new.html"},
      {"/live%2fnew", "/live/new.html"},
      {"/simulations/new", "/simulations/new.html"},
      {"/Index.html", "/index.html"},
      {"/simulations/0d3c6a1e-4b7f-4e8a-9f0c-2a1b3c4d5e6f", "/index.html"},
      {"/%", "/index.html"},
      {"/%zz%", "/index.html"},
      {"/%FF%FE", "/index.html"},
      {"/../../etc/passwd", "/index.html"},
      {"/favicon.ico", "/favicon.ico"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(assets.resolve(c.path), std::optional<std::string>(c.want));
  }
  // A path of 100001 characters takes the same fallback as a short unknown one.
  EXPECT_EQ(assets.resolve("/" + std::string(100000, 'a')), std::optional<std::string>("/index.html"));
}

// A request path is percent-decoded by base's one decoder and made UTF-8 by its one rule, so it
// finds the file whose name is the shared case's repaired text.
TEST(AssetsTest, RequestPathsReadByTheOneUtf8Rule) {
  const auto root = qv::testing::test_folder("assets_utf8");
  std::filesystem::create_directories(root);
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the build reads it.
  std::ofstream(root / "index.html") << "<p>";
  for (const auto& c : text::utf8_cases()) std::ofstream(root / ("x" + std::string(c.repaired) + ".txt")) << c.name;
  auto set = BuiltAssetSet::build(files::real_file_system(), root, 5);
  ASSERT_TRUE(set) << set.error().message();
  const Assets assets(set->table());
  for (const auto& c : text::utf8_cases()) {
    SCOPED_TRACE(c.name);
    const std::string escaped = text::percent_escaped(c.bytes);
    // The "x" and ".txt" around the text give each file a usable name even where the repaired text
    // is short.
    const std::string want = "/x" + std::string(c.repaired) + ".txt";
    // The escaped and the raw form of the same bytes must meet at one key, so repair has to come
    // after percent-decoding.
    EXPECT_EQ(assets.resolve("/x" + escaped + ".txt"), want);
    EXPECT_EQ(assets.resolve("/x" + std::string(c.bytes) + ".txt"), want);
  }
}

TEST(AssetsTest, MimeTypeTable) {
  struct Case {
    std::string_view key;
    std::string_view bytes;
    std::string_view want;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the bytes after an embedded zero; a plain literal would end there, and the
  // icon's would be empty. The rows show content deciding where it is recognisable, as
  // "/media/f.bin" with a WOFF2 signature is a font, and the extension deciding for a body such as
  // "x", in either letter case.
  const Case cases[] = {
      {"/index.html", "<!doctype html>", "text/html"},
      {"/a/b.js", "x", "text/javascript"},
      {"/a.css", "x", "text/css"},
      {"/a.txt", "x", "text/plain"},
      {"/media/f.woff2", "wOF2\0\1"sv, "font/woff2"},
      {"/media/f.bin", "wOF2\0\1"sv, "font/woff2"},
      {"/favicon.ico", "\0\0\1\0\1\0"sv, "image/vnd.microsoft.icon"},
      {"/logo.png", "\x89PNG\r\n\x1a\n..."sv, "image/png"},
      {"/simulations", "<html>", "text/html"},
      {"/data.json", "{}", "application/json"},
      {"/x.unknown", "x", "application/octet-stream"},
      {"/UPPER.HTML", "<p>", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(mime_type_for(c.key, c.bytes), c.want);
  }
}

// A damaged stored content never yields partial bytes.
TEST(AssetsTest, DamagedContentIsAbsent) {
  const BuiltAssetSet set = build_fixture();
  const AssetTable good = set.table();
  std::vector<StoredContent> contents(good.contents.begin(), good.contents.end());
  const auto* index = Assets(good).find("/index.html");
  ASSERT_NE(index, nullptr);
  // A copy of the intact bytes, because the loop overwrites this very slot of contents.
  const std::string compressed(contents[index->content].compressed);
  struct Case {
    std::string name;
    std::string bytes;
    std::uint32_t size;
  };
  std::string flipped = compressed;
  // XOR with a non-zero value is certain to change the byte, whatever it was.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5A);
  const std::uint32_t size = contents[index->content].size;
  const Case cases[] = {
      {"cut short", compressed.substr(0, compressed.size() / 2), size},
      {"a flipped byte", flipped, size},
      {"a size that lies low", compressed, size - 1},
      {"a size that lies high", compressed, size + 1},
      {"empty", "", size},
      {"garbage", std::string(64, '\xFF'), size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the same slot, so damage does not pile up from one case to the next and
    // the other contents stay intact.
    contents[index->content] = StoredContent{c.bytes, c.size};
    AssetTable damaged = good;
    // Only the contents are swapped; the entries still come from the good table, so the key is
    // found and the failure has to come from unpacking.
    damaged.contents = contents;
    EXPECT_EQ(Assets(damaged).get("/index.html"), std::nullopt);
  }
}

TEST(AssetsTest, BuildRefusesSpecialFilesAndTakesAnEmptyFolder) {
  const auto root = qv::testing::test_folder("assets_build");
  std::filesystem::create_directories(root / "empty");
  auto empty = BuiltAssetSet::build(files::real_file_system(), root / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->table().entries.empty());
  // With no root page to fall back on, resolve() has no answer at all.
  EXPECT_EQ(Assets(empty->table()).resolve("/"), std::nullopt);

  std::filesystem::create_directories(root / "special");
  std::ofstream(root / "special" / "index.html") << "<p>";
  // A FIFO is neither a regular file nor a folder. The valid index.html beside it shows that one
  // such entry refuses the whole build.
  ASSERT_EQ(::mkfifo((root / "special" / "pipe").c_str(), 0600), 0);
  auto special = BuiltAssetSet::build(files::real_file_system(), root / "special");
  ASSERT_FALSE(special);
  EXPECT_NE(special.error().message().find("no regular file or folder"), std::string::npos) << special.error().message();

  auto missing = BuiltAssetSet::build(files::real_file_system(), root / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("Failed to list the front-end export"), std::string::npos);
}

TEST(AssetsTest, PolicyListsHashesEngineAndIdentity) {
  const std::string_view hashes[] = {"'sha256-abc='"};
  // The ports are given unsorted and with 9000 twice; the policy lists 8080 and then 9000 once.
  ContentPolicySources sources{{9000, 8080, 9000}, {"https://auth.example.test"}, {"https://engine.example.test:8443"}};
  const std::string policy = content_security_policy(hashes, sources);
  EXPECT_NE(policy.find("script-src 'self' 'sha256-abc=';"), std::string::npos) << policy;
  EXPECT_NE(policy.find("connect-src 'self' http://127.0.0.1:8080 ws://127.0.0.1:8080 http://localhost:8080 "
                        "ws://localhost:8080 http://127.0.0.1:9000 ws://127.0.0.1:9000 http://localhost:9000 "
                        "ws://localhost:9000 https://auth.example.test https://engine.example.test:8443 "
                        "wss://engine.example.test:8443;"),
            std::string::npos)
      << policy;
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
}

}  // namespace
}  // namespace qv::gui

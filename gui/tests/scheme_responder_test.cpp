/*
 * Checks how a request for a page of the program's own scheme becomes a response. The responder
 * replaces identifier segments of the path with "__fallback__" and looks for that file, and
 * otherwise takes the answer of Assets::resolve, which ends at the root page. The response carries
 * the chosen key, the MIME type, the body and, for HTML, a content policy. is_uuid and
 * rewrite_uuid_segments are tested alone first, then the whole path over the generated fixture
 * table.
 */
#include "quarvelline/gui/scheme_responder.h"

#include <gtest/gtest.h>

const qv::gui::AssetTable& fixture_assets();

namespace qv::gui {
namespace {

constexpr std::string_view kId = "0d3c6a1e-4b7f-4e8a-9f0c-2a1b3c4d5e6f";
// The same identifier as kId in upper case, to show that both spellings lead to the same page.
constexpr std::string_view kUpperId = "0D3C6A1E-4B7F-4E8A-9F0C-2A1B3C4D5E6F";
// A second identifier, so that paths with two of them have two different values to replace.
constexpr std::string_view kRunId = "9a8b7c6d-1234-4abc-8def-0123456789ab";

TEST(SchemeResponderTest, UuidTable) {
  struct Case {
    std::string_view text;
    bool want;
  };
  // The form is 36 characters in groups of 8, 4, 4, 4 and 12 hex digits, in either case. One row
  // keeps the length of 36 but moves the first dash, so counting characters alone would not catch
  // it.
  const Case cases[] = {
      {kId, true},
      {kUpperId, true},
      {"0d3c6a1e-4b7f-4e8a-9f0c-2a1b3c4d5e6fa", false},  // 37 characters
      {"0d3c6a1e4-b7f-4e8a-9f0c-2a1b3c4d5e6f", false},   // a group of the wrong length
      {"0d3c6a1e-4b7f-4e8a-9f0c-2a1b3c4d5e6g", false},
      {"0d3c6a1e-4b7f-4e8a-9f0c", false},
      {"0d3c6a1e-4b7f-4e8a-9f0c-2a1b3c4d5e6f-", false},
      {"", false},
      {"----", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_uuid(c.text), c.want);
  }
}

TEST(SchemeResponderTest, RewriteKeepsEmptySegments) {
  auto r = rewrite_uuid_segments(std::string("simulations/") + std::string(kId) + "/");
  EXPECT_TRUE(r.rewritten);
  // The trailing slash must survive as an empty last segment; it is what keeps
  // "/simulations/<id>/" from matching the page for "/simulations/<id>".
  EXPECT_EQ(r.segments, (std::vector<std::string>{"simulations", "__fallback__", ""}));
  r = rewrite_uuid_segments(std::string(kId) + ".txt");
  // An identifier followed by ".txt" is replaced as well, and the suffix is kept.
  EXPECT_EQ(r.segments, (std::vector<std::string>{"__fallback__.txt"}));
  r = rewrite_uuid_segments("simulations/new");
  // Tells a path without identifiers from a changed one, so "simulations/new" can go to its own
  // page.
  EXPECT_FALSE(r.rewritten);
}

TEST(SchemeResponderTest, PathTable) {
  const Assets assets(fixture_assets());
  const SchemeResponder responder(assets, ContentPolicySources{{8080}, {}, {}});
  // Owned strings, because a string_view cannot be joined to a literal with "+" in the rows below.
  const std::string id(kId), upper(kUpperId), run(kRunId);
  struct Case {
    std::string target;
    std::string_view asset;
    std::string_view mime;
    bool policy;
  };
  // Query and fragment are cut off before matching, so "/simulations/<id>.txt?_rsc=1" gives
  // "/simulations/__fallback__.txt", and an identifier within a query changes nothing. Of the
  // suffixes, only lower-case ".txt" is served for an identifier; ".TXT" and ".json" end at the
  // root page. The policy column is true exactly for the HTML rows.
  const Case cases[] = {
      {"/", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
      {"/simulations/" + id, "/simulations/__fallback__.html", "text/html", true},
      {"/simulations/" + upper, "/simulations/__fallback__.html", "text/html", true},
      {"/simulations/" + id + ".txt?_rsc=1", "/simulations/__fallback__.txt", "text/plain", false},
      {"/simulations/" + id + "/__PAGE__.txt", "/simulations/__fallback__/__PAGE__.txt", "text/plain", false},
      {"/simulations/" + id + "/run/" + run, "/simulations/__fallback__/run/__fallback__.html", "text/html", true},
      {"/live/" + id, "/live/__fallback__.html", "text/html", true},
      {"/live/" + id + ".txt", "/live/__fallback__.txt", "text/plain", false},
      {"/live/" + id + "/run/" + run + "#top", "/live/__fallback__/run/__fallback__.html", "text/html", true},
      {"/" + id, "/__fallback__.html", "text/html", true},
      {"/simulations/new", "/simulations/new.html", "text/html", true},
      {"/simulations/new?x=" + id, "/simulations/new.html", "text/html", true},
      // Not served by the identifier pages: the lookup's own answer (the root page) stays.
      {"/simulations/" + id + "/", "/index.html", "text/html", true},
      {"/simulations/" + id + "a", "/index.html", "text/html", true},
      {"/simulations/0d3c6a1e4-b7f-4e8a-9f0c-2a1b3c4d5e6f", "/index.html", "text/html", true},
      {"/simulations/" + id + ".json", "/index.html", "text/html", true},
      {"/simulations/" + id + ".TXT", "/index.html", "text/html", true},
      {"/settings/" + id, "/index.html", "text/html", true},
      // An encoded "/" is matched undecoded by the identifier pages, decoded by the lookup.
      {"/live%2Fnew", "/live/new.html", "text/html", true},
      {"/simulations%2F" + id, "/index.html", "text/html", true},
      {"/Index.html", "/index.html", "text/html", true},
      {"//simulations", "/simulations.html", "text/html", true},
      {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon", false},
      {"/assets/media/fixture.woff2", "/assets/media/fixture.woff2", "font/woff2", false},
      {"/assets/app.js", "/assets/app.js", "text/javascript", false},
      {"/assets/style.css", "/assets/style.css", "text/css", false},
      {"/" + std::string(200000, 'x'), "/index.html", "text/html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 120));
    const AssetResponse r = responder.respond(c.target);
    // Unknown paths are answered with the root page and status 200, not with an error.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.asset, c.asset);
    EXPECT_EQ(r.mime_type, c.mime);
    EXPECT_EQ(r.content_security_policy.has_value(), c.policy);
    // The marker makes an expected key that the table lacks fail the comparison.
    EXPECT_EQ(r.body, assets.get(c.asset).value_or("<missing>"));
  }
  // The root page's policy carries its inline script's hash.
  const auto root = responder.respond("/");
  // Guards the dereference on the next line.
  ASSERT_TRUE(root.content_security_policy);
  EXPECT_NE(root.content_security_policy->find(std::string(assets.inline_hashes("/index.html")[0])), std::string::npos);
}

TEST(SchemeResponderTest, NoRootPageIsA404) {
  // With no entries even the root page is absent, which is the one case here that ends in a 404.
  const AssetTable empty{};
  const Assets assets(empty);
  const SchemeResponder responder(assets, {});
  const auto r = responder.respond("/anything");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.asset.empty());
}

}  // namespace
}  // namespace qv::gui

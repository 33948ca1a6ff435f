// The route table: matching, placeholders read as UUIDs, HEAD, query strings, registration faults.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/engine/api/service/query_string.h"
#include "quarvelline/engine/api/service/router.h"
#include "support/utf8_cases.h"

namespace qv::engine::api::service {
namespace {

// The status is captured by value, but the coroutine reads it through the closure, so the closure
// must outlive the reply it is producing. The tests below only inspect matches and never run a
// handler.
Handler answer(int status) {
  return [status](ApiRequest) -> boost::asio::awaitable<ApiReply> {
    net::ServerResponse r;
    r.status = status;
    co_return r;
  };
}

TEST(RouterTest, MatchesPathsMethodsAndPlaceholders) {
  Router router;
  // Routes are registered without the version prefix, while match() takes the whole path: "runner"
  // is found at "/v1/runner", but not at "/runner" or "/v2/runner".
  ASSERT_TRUE(router.add("GET", "runner", answer(200)));
  ASSERT_TRUE(router.add("POST", "runner", answer(201)));
  ASSERT_TRUE(router.add("GET", "runner/{id}", answer(200)));
  ASSERT_TRUE(router.add("GET", "runner/{id}/run/{run_id}", answer(200)));
  // The limit is in bytes: 50u << 20 is 52428800, that is 50 MiB.
  ASSERT_TRUE(router.add("POST", "plugin/upload", answer(200), {.body_limit = 50u << 20}));
  ASSERT_TRUE(router.add("GET", "plugin/{id}", answer(200)));
  ASSERT_TRUE(router.add("GET", "health", answer(200), {.open = true}));

  using K = Router::Match::Kind;
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // The flag head_only marks a HEAD request served by the GET route. The flag open belongs to the
  // path's route and is reported even when the method is not allowed, as the last row shows.
  struct Case {
    std::string method, path;
    K kind;
    bool head_only = false;
    bool open = false;
  };
  // Paths are matched exactly: case, a trailing slash and a doubled slash all count. A UUID may be
  // hyphenated, braced, prefixed with "urn:uuid:" or written as 32 bare hex digits. A placeholder
  // that fails to parse gives bad_id and not not_found, so the caller learns that the route
  // exists.
  const std::vector<Case> cases = {
      {"GET", "/v1/runner", K::found},
      {"POST", "/v1/runner", K::found},
      {"DELETE", "/v1/runner", K::method_not_allowed},
      {"HEAD", "/v1/runner", K::found, true},
      {"GET", "/v1/runner/", K::not_found},
      {"GET", "/v1/runner//run", K::not_found},
      {"GET", "/runner", K::not_found},
      {"GET", "/v2/runner", K::not_found},
      {"GET", "/v1/Runner", K::not_found},
      {"GET", "/v1/runner/" + id, K::found},
      {"GET", "/v1/runner/{" + id + "}", K::found},
      {"GET", "/v1/runner/urn:uuid:" + id, K::found},
      {"GET", "/v1/runner/67E5504410B1426F9247BB680E5FE0C8", K::found},
      {"GET", "/v1/runner/not-a-uuid", K::bad_id},
      {"GET", "/v1/runner/" + id + "/run/x", K::bad_id},
      {"POST", "/v1/plugin/upload", K::found},
      {"GET", "/v1/plugin/upload", K::method_not_allowed},  // the literal route wins, and it has no GET
      {"GET", "/v1/health", K::found, false, true},
      {"POST", "/v1/health", K::method_not_allowed, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto m = router.match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.head_only, c.head_only);
    EXPECT_EQ(m.open, c.open);
  }
  auto m = router.match("GET", "/v1/runner/" + id + "/run/A0000000-0000-4000-8000-000000000001");
  ASSERT_EQ(m.kind, K::found);
  // The ids come in path order, each under its placeholder's name. They are printed in lower case
  // whatever the request used, so "A0000000-..." is read back as "a0000000-...".
  ASSERT_EQ(m.ids.size(), 2u);
  EXPECT_EQ(m.ids[0].first, "id");
  EXPECT_EQ(m.ids[0].second.to_string(), id);
  EXPECT_EQ(m.ids[1].second.to_string(), "a0000000-0000-4000-8000-000000000001");

  auto bad = router.match("GET", "/v1/runner/abc");
  // Only the start of the message is fixed here; what follows "UUID parsing failed: " is the
  // parser's own reason.
  EXPECT_TRUE(bad.bad_id_text.starts_with("Invalid URL: Cannot parse `id` with value `abc`: UUID parsing failed: "))
      << bad.bad_id_text;
  EXPECT_EQ(router.body_limit("POST", "/v1/plugin/upload"), std::optional<std::size_t>(50u << 20));
  // A route registered without a limit gives nullopt, which leaves the caller to tell "no limit of
  // its own" from a limit of zero.
  EXPECT_EQ(router.body_limit("POST", "/v1/runner"), std::nullopt);
}

TEST(RouterTest, RefusesMalformedAndRepeatedRoutes) {
  Router router;
  ASSERT_TRUE(router.add("GET", "runner/{id}", answer(200)));
  // The first two clash with the route above: a placeholder's name does not make a path different,
  // since "runner/{id}" and "runner/{other}" would match the same requests. The others are
  // malformed: a leading or trailing slash, an empty segment, a placeholder without a name, a
  // placeholder that fills only part of a segment, and an empty path.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"GET", "runner/{id}"},      {"GET", "runner/{other}"}, {"GET", "/runner"}, {"GET", "runner/"},
      {"GET", "runner//x"},        {"GET", "runner/{}"},      {"GET", "a{b}"},    {"GET", ""},
  };
  for (const auto& [method, path] : bad) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(router.add(method, path, answer(200)));
  }
  EXPECT_TRUE(router.add("PUT", "runner/{id}", answer(200)));
  // One route from the start and the PUT make two, so the refused registrations left nothing
  // behind.
  EXPECT_EQ(router.routes().size(), 2u);
}

TEST(RouterTest, TextPlaceholdersAreDecodedAndMustBeCleanText) {
  Router router;
  // Placeholders named here are handed over as decoded text; one that is not named is read as a
  // UUID.
  const RouteOptions text{.text_placeholders = {"name"}};
  ASSERT_TRUE(router.add("GET", "secret/{name}", answer(200), text));
  ASSERT_TRUE(router.add("PUT", "secret/{name}", answer(200), text));
  // Another method of the path may not read the placeholder as a UUID.
  EXPECT_FALSE(router.add("DELETE", "secret/{name}", answer(200)));
  ASSERT_TRUE(router.add("GET", "runner/{id}", answer(200)));

  using K = Router::Match::Kind;
  struct Case {
    std::string path;
    K kind;
    std::string text;
  };
  // Control characters are looked for after decoding, so %0A, %7F and %C2%85 (U+0085) are refused
  // although their escaped form is plain ASCII. A lone "%" stays as written. The last row sends
  // the same text as the first to a UUID placeholder, which refuses it.
  const std::vector<Case> cases = {
      {"/v1/secret/binance.credentials", K::found, "binance.credentials"},
      {"/v1/secret/Binance.Credentials", K::found, "Binance.Credentials"},
      {"/v1/secret/a%20b", K::found, "a b"},
      {"/v1/secret/%C3%A9t%C3%A9", K::found, "\u00e9t\u00e9"},
      {"/v1/secret/%", K::found, "%"},
      {"/v1/secret/%FF", K::bad_id, ""},
      {"/v1/secret/%C3", K::bad_id, ""},
      {"/v1/secret/a%0Ab", K::bad_id, ""},
      {"/v1/secret/%C2%85", K::bad_id, ""},
      {"/v1/secret/%7F", K::bad_id, ""},
      {"/v1/secret/%ED%A0%80", K::bad_id, ""},  // a surrogate is no UTF-8
      {"/v1/secret/", K::not_found, ""},
      {"/v1/runner/binance.credentials", K::bad_id, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto m = router.match("GET", c.path);
    EXPECT_EQ(m.kind, c.kind);
    if (c.kind == K::found) {
      ASSERT_EQ(m.texts.size(), 1u);
      EXPECT_EQ(m.texts[0].first, "name");
      EXPECT_EQ(m.texts[0].second, c.text);
      // A text placeholder fills texts alone; ids stays empty, so a handler has to ask for the
      // kind its route declared.
      EXPECT_TRUE(m.ids.empty());
    }
    // The runner row is left out because its message speaks of a UUID.
    if (c.kind == K::bad_id && c.path.starts_with("/v1/secret/")) {
      EXPECT_EQ(m.bad_id_text,
                "Invalid URL: Cannot parse `name`: the segment is not UTF-8 text without control characters");
    }
  }
  // The shared byte sequences, escaped: the one UTF-8 rule decides, a cut-short character refused
  // like any other ill-formed sequence.
  for (const auto& c : text::utf8_cases()) {
    SCOPED_TRACE(c.name);
    const std::string escaped = text::percent_escaped(c.bytes);
    auto m = router.match("GET", "/v1/secret/" + escaped);
    // A query has ill-formed bytes repaired, but a path segment with them is refused whole. The
    // expectation looks at c.fault alone, so a shared case with a well-formed control character
    // would be refused here and fail this test.
    EXPECT_EQ(m.kind, c.fault ? K::bad_id : K::found);
    if (!c.fault) {
      EXPECT_EQ(m.texts.at(0).second, c.bytes);
    }
  }
  ApiRequest request;
  request.texts = {{"name", "binance.credentials"}};
  EXPECT_EQ(request.text("name"), "binance.credentials");
  // An unknown name gives empty text and no error. An empty segment does not match a route
  // ("/v1/secret/" above), so for a matched request empty means that the name is not there.
  EXPECT_EQ(request.text("other"), "");
}

TEST(ApiRequestTest, QueryParametersAreDecodedAndTheLastValueCounts) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string target;
    Map want;
  };
  // The fragment is cut off before decoding: in "symbol=C%2b+%2B#x=%zz" only the part before "#"
  // counts, where %2b gives "+", the bare "+" a space and %2B another "+", hence "C+ +". A name
  // given twice keeps its last value, so type is "crypto".
  const std::vector<Case> cases = {
      {"/v1/asset", Map{}},
      {"/v1/asset?", Map{}},
      {"/v1/asset?type=fiat", Map{{"type", "fiat"}}},
      {"/v1/asset?type=fiat&type=crypto", Map{{"type", "crypto"}}},
      {"/v1/ticker?q=btc%20usdt&symbol=BTC+USDT", Map{{"q", "btc usdt"}, {"symbol", "BTC USDT"}}},
      {"/v1/ticker?q=", Map{{"q", ""}}},
      {"/v1/ticker?q", Map{{"q", ""}}},
      {"/v1/ticker?symbol=C%2B%2B", Map{{"symbol", "C++"}}},
      {"/v1/ticker?symbol=C%2b+%2B#x=%zz", Map{{"symbol", "C+ +"}}},
      {"/v1/ticker?q=%41&a=%c3%a9", Map{{"a", "\xC3\xA9"}, {"q", "A"}}},
      // A "%" without two hex digits is kept as written; the rest of the query reads as usual.
      {"/v1/ticker?symbol=C%2B%2B&x=%zz", Map{{"symbol", "C++"}, {"x", "%zz"}}},
      {"/v1/ticker?q=%zz&a=%41", Map{{"a", "A"}, {"q", "%zz"}}},
      {"/v1/ticker?a=1&%G1=2", Map{{"%G1", "2"}, {"a", "1"}}},
      {"/v1/ticker?a=%4", Map{{"a", "%4"}}},
      {"/v1/ticker?a=%", Map{{"a", "%"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ApiRequest r;
    // The target is all that is set, so query() has to find the query there and nowhere else.
    r.head.target = c.target;
    EXPECT_EQ(query_map(r.query()), c.want);
  }
}

}  // namespace
}  // namespace qv::engine::api::service

// Bearer credentials of requests, the caller resolver and the refusal response.
#include <gtest/gtest.h>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "quarvelline/auth/caller.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/log.h"

namespace qv::auth {
namespace {

// Fixes which header supplies the token and which code a request without a usable one gets. An
// Authorization header decides alone, even when it is unusable; the subprotocol entries count only
// for a WebSocket upgrade without it.
TEST(BearerTokenTest, CredentialsAreTakenFromTheRightHeader) {
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    H headers;
    std::string token;  // empty with a code: refused
    // An empty code, not a filled token, marks an accepted case: "only spaces after the scheme"
    // expects success with an empty token. CognitoVerifier then refuses such a token as missing.
    std::string code;
  };
  const std::string upgrade = "Upgrade";
  const std::string proto = "Sec-WebSocket-Protocol";
  // Some outcomes are easy to break. "Bearer" and "bearer" are accepted but "BEARER" is not. A
  // value with a control byte or a byte above 0x7E gives missing_token, not not_bearer. Among
  // subprotocols the first entry with the prefix decides, even an empty one, so "auth.bearer.,
  // auth.bearer.tok" is refused instead of moving on to the good entry, and the same holds across
  // header lines.
  const std::vector<Case> cases = {
      {"no headers", {}, "", "missing_token"},
      {"bearer", {{"Authorization", "Bearer abc.def.ghi"}}, "abc.def.ghi", ""},
      {"lower-case scheme", {{"Authorization", "bearer abc"}}, "abc", ""},
      {"blanks trimmed", {{"Authorization", "Bearer \t abc \t"}}, "abc", ""},
      {"only spaces after the scheme", {{"Authorization", "Bearer    "}}, "", ""},
      {"basic", {{"Authorization", "Basic dXNlcjpwdw=="}}, "", "not_bearer"},
      {"empty value", {{"Authorization", ""}}, "", "not_bearer"},
      {"Bearer without a space", {{"Authorization", "Bearer"}}, "", "not_bearer"},
      {"Bearer glued", {{"Authorization", "Bearerabc"}}, "", "not_bearer"},
      {"upper case", {{"Authorization", "BEARER abc"}}, "", "not_bearer"},
      {"byte above 0x7E", {{"Authorization", "Bearer ab\xC3\xA9"}}, "", "missing_token"},
      {"control byte", {{"Authorization", std::string("Bearer a\x01", 9)}}, "", "missing_token"},
      {"first Authorization counts", {{"Authorization", "Basic x"}, {"Authorization", "Bearer abc"}}, "", "not_bearer"},
      {"upgrade with token", {{upgrade, "websocket"}, {proto, "quarvelline.v1, auth.bearer.tok"}}, "tok", ""},
      {"upgrade mixed case", {{upgrade, "WebSocket"}, {proto, "auth.bearer.tok"}}, "tok", ""},
      {"empty entry before a good one", {{upgrade, "websocket"}, {proto, "auth.bearer., auth.bearer.tok"}}, "",
       "missing_token"},
      {"upgrade without protocols", {{upgrade, "websocket"}}, "", "missing_token"},
      {"token in a second header line", {{upgrade, "websocket"}, {proto, "quarvelline.v1"}, {proto, "auth.bearer.tok"}},
       "tok", ""},
      {"first line's entry decides", {{upgrade, "websocket"}, {proto, "auth.bearer.a"}, {proto, "auth.bearer.b"}}, "a",
       ""},
      {"empty entry in the first line decides", {{upgrade, "websocket"}, {proto, "auth.bearer."}, {proto, "auth.bearer.b"}},
       "", "missing_token"},
      {"a line that is no text", {{upgrade, "websocket"}, {proto, "x\xC3\xA9"}, {proto, "auth.bearer.b"}}, "",
       "missing_token"},
      {"upgrade without a token entry", {{upgrade, "websocket"}, {proto, "quarvelline.v1"}}, "", "missing_token"},
      {"prefix is case-sensitive", {{upgrade, "websocket"}, {proto, "Auth.Bearer.tok"}}, "", "missing_token"},
      {"not an upgrade", {{proto, "auth.bearer.tok"}}, "", "missing_token"},
      {"other upgrade", {{upgrade, "h2c"}, {proto, "auth.bearer.tok"}}, "", "missing_token"},
      {"Authorization wins", {{"Authorization", "Basic x"}, {upgrade, "websocket"}, {proto, "auth.bearer.tok"}}, "",
       "not_bearer"},
      {"Authorization wins when good", {{"Authorization", "Bearer a"}, {upgrade, "websocket"}, {proto, "auth.bearer.b"}},
       "a", ""},
  };
  for (const auto& c : cases) {
    // All cases share the assertions below, so a failure can be matched to its case only by this
    // name.
    SCOPED_TRACE(c.name);
    net::HttpHeaders headers;
    // Added one by one in the listed order, because the cases with a repeated header name depend
    // on which line comes first.
    for (const auto& [n, v] : c.headers) headers.add(n, v);
    auto got = bearer_token(headers);
    if (c.code.empty()) {
      // A failed ASSERT leaves the whole test, so later cases do not run; it is needed because the
      // next line dereferences the result.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.token);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), c.code);
    }
  }
  // Blank entries are skipped, spaces and tabs around an entry are dropped, and the first match
  // wins.
  EXPECT_EQ(bearer_from_subprotocols(" , ,\tauth.bearer.x , auth.bearer.y"), std::optional<std::string_view>("x"));
  // The prefix includes the final dot, so this entry is not a token entry at all.
  EXPECT_EQ(bearer_from_subprotocols("auth.bearer"), std::nullopt);
}

// A verifier that accepts every token as the subject it spells.
class EchoVerifier final : public TokenVerifier {
 public:
  // Mutable because verify is const. It counts coroutine bodies that ran, which shows whether a
  // request reached the verifier.
  mutable int calls = 0;
  std::string_view provider_name() const override { return "echo"; }
  std::string_view issuer() const override { return "https://idp.test/p"; }
  boost::asio::awaitable<Result<TokenIdentity, AuthRejection>> verify(std::string_view token) const override {
    ++calls;
    if (token == "bad") co_return std::unexpected(AuthRejection::expired_token());
    co_return TokenIdentity{"https://idp.test/p", std::string(token), std::nullopt};
  }
  // Refuses every call, so a resolver that went this way instead of through verify would fail the
  // "alice" check.
  boost::asio::awaitable<Result<IdentityWithGroups, AuthRejection>> caller_from_claims(std::string_view) const override {
    co_return std::unexpected(AuthRejection::internal_error());
  }
};

// Runs the resolver's coroutine to its end on a private io_context. `h`, `io` and `out` are locals
// that the coroutine or its handler refers to, so run() must finish before this returns. An empty
// `authorization` means no header at all, not a header with an empty value, which would give
// not_bearer.
Result<Caller, AuthRejection> resolve(const CallerResolver& r, std::string authorization) {
  net::HttpHeaders h;
  if (!authorization.empty()) h.add("Authorization", authorization);
  boost::asio::io_context io;
  std::optional<Result<Caller, AuthRejection>> out;
  boost::asio::co_spawn(io, r.resolve(h), [&](std::exception_ptr, Result<Caller, AuthRejection> v) { out = v; });
  io.run();
  // Filled by the completion handler during run(); before that the optional is empty.
  return *out;
}

TEST(CallerResolverTest, CredentialThenVerificationThenSubject) {
  auto verifier = std::make_shared<EchoVerifier>();
  CallerResolver resolver(verifier);
  EXPECT_EQ(resolve(resolver, "").error().code(), "missing_token");
  // Without a credential the resolver must refuse before it asks the verifier.
  EXPECT_EQ(verifier->calls, 0);
  EXPECT_EQ(*resolve(resolver, "Bearer alice"), Caller{"alice"});
  // The verifier's own refusal has to come through unchanged.
  EXPECT_EQ(resolve(resolver, "Bearer bad").error().code(), "expired_token");
  // Subjects keep their spaces; blank ones are anonymous.
  EXPECT_EQ(Caller::from_identity({"", " alice ", {}})->subject, " alice ");
  // The last value is U+3000, the ideographic space, in UTF-8. It is blank only to a Unicode-aware
  // trim, so an ASCII one would let it through as a subject.
  for (std::string blank : {"", " ", "\t \n", "\xE3\x80\x80"}) {
    auto r = Caller::from_identity({"", blank, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "anonymous_token");
    EXPECT_EQ(r.error().message(), "the token carries no subject");
  }
}

TEST(RefusalTest, BodyAndLogLineNeverCarryTheToken) {
  auto sink = std::make_shared<log::CapturingSink>();
  // Everything is off except AUTH, so lines from other targets cannot upset the count below.
  log::install(sink, log::Level::off, {{"AUTH", log::Level::trace}});
  // The query string holds the secret; the expected line ends the path at "/v1/runner", so the
  // query must be cut before logging.
  log_refusal("GET", "/v1/runner?token=secret", AuthRejection::missing_token());
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_EQ(sink->lines()[0].message,
            "Refused GET /v1/runner: unauthorized: the request carries no Authorization header");
  // An empty path is logged as "/".
  log_refusal("GET", "", AuthRejection::not_bearer());
  EXPECT_TRUE(sink->contains("AUTH", log::Level::debug, "Refused GET /: unauthorized:"));

  // 1500 ms after the epoch must print as 00:00:01.500Z, while the zero time below prints no
  // fraction at all.
  auto body = refusal_body(AuthRejection::key_source_unavailable("x"), UtcMillis{std::chrono::milliseconds{1500}});
  EXPECT_EQ(body,
            R"({"result":"Error","message":"unauthorized: the provider's signing keys are unavailable: x",)"
            R"("details":{"reason":"key_source_unavailable"},"timestamp":"1970-01-01T00:00:01.500Z"})");
  // This message has no "unauthorized: " prefix, as AuthRejection::message() leaves it out for
  // internal_error.
  EXPECT_EQ(refusal_body(AuthRejection::internal_error(), UtcMillis{}),
            R"({"result":"Error","message":"the caller is missing from the request extensions",)"
            R"("details":{"reason":"internal_error"},"timestamp":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(AuthRejection::internal_error().status(), 500);
}

}  // namespace
}  // namespace qv::auth

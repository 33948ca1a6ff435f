// The token verifier's checks and refusals, over RSA keys made here.
#include <array>
#include <map>

#include <gtest/gtest.h>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "quarvelline/auth/caller.h"
#include "quarvelline/auth/verifier.h"
#include "quarvelline/base/base64.h"
#include "quarvelline/base/log.h"
#include "quarvelline/testing/identity/identity.h"

namespace qv::auth {
namespace {

using namespace std::chrono_literals;
using qv::testing::identity::SigningKey;

// Drives one coroutine to its end on a context of its own. An exception is rethrown from the
// completion handler, so it leaves through io.run() and fails the calling test.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

// Keys known by id; `fetched` false stands for a provider never reached.
class FixedKeys final : public KeySource {
 public:
  // Both fields are open to the tests. The verifier is handed this same object, so a change made
  // after it was built affects the next look-up.
  std::map<std::string, std::shared_ptr<const VerificationKey>> keys;
  bool fetched = true;
  // The id is taken by value, so the coroutine frame owns it however long it is suspended.
  // `fetched` is tested first: when false, even an id in the map is unavailable.
  boost::asio::awaitable<KeyLookup> key(std::string kid) const override {
    if (!fetched) co_return std::unexpected(KeySourceError::unavailable("error sending request for url (x)"));
    auto it = keys.find(kid);
    if (it == keys.end()) co_return std::unexpected(KeySourceError::unknown_key());
    co_return it->second;
  }
};

// The clock and the claims are both set from this one value, so expiry and not-before cases are
// exact offsets from now and do not depend on the real time.
constexpr std::int64_t now_s = 1'700'000'000;
constexpr std::string_view issuer = "https://idp.test/eu-west-1_Abc123";

// Builds a payload that is accepted as it stands, then applies the overrides. The members sit in a
// map, so a name can appear only once; the cases with a duplicate member write their JSON by hand.
std::string claims(std::string_view overrides = "", std::int64_t exp = now_s + 3600) {
  std::map<std::string, std::string> m{{"sub", R"("alice")"},
                                       {"iss", fmt::format(R"("{}")", issuer)},
                                       {"token_use", R"("access")"},
                                       {"client_id", R"("app-1")"},
                                       {"exp", std::to_string(exp)},
                                       {"email", R"("alice@example.test")"}};
  // overrides: "name=json;name=;..." (empty value removes the member)
  std::string_view rest = overrides;
  while (!rest.empty()) {
    auto end = rest.find(';');
    std::string_view item = rest.substr(0, end);
    auto eq = item.find('=');
    std::string name(item.substr(0, eq)), value(item.substr(eq + 1));
    // The value is raw JSON put in as given, so strings need their own quotes: sub=7 makes a
    // number and sub="7" a string.
    if (value.empty()) m.erase(name); else m[name] = value;
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }
  std::string out = "{";
  // `out` holds just the brace before the first member, so a size above 1 means that a comma is
  // due.
  for (auto& [k, v] : m) out += fmt::format(R"({}"{}":{})", out.size() > 1 ? "," : "", k, v);
  return out + "}";
}

// good_ and other_ carry the same id, k1, but only good_'s public half is given to the verifier. A
// token signed by other_ therefore finds a key and fails on its signature, not as an unknown key.
class VerifierTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    good_ = new SigningKey(*SigningKey::generate("k1"));
    other_ = new SigningKey(*SigningKey::generate("k1"));
  }
  static void TearDownTestSuite() {
    delete good_;
    delete other_;
  }

  // Sets the clock to now_s and fills the settings by hand. The keys come from keys_, so nothing
  // is fetched from jwks_url. Two client ids are accepted, which lets a case show that the second
  // counts as well as the first.
  VerifierTest() : clock_(UtcMillis{std::chrono::seconds{now_s}}) {
    keys_ = std::make_shared<FixedKeys>();
    // from_rsa takes raw bytes, while the signing key hands out its modulus and exponent as
    // base64url text.
    keys_->keys["k1"] = *VerificationKey::from_rsa(*base64::decode(good_->modulus_b64(), base64::Alphabet::url),
                                                   *base64::decode(good_->exponent_b64(), base64::Alphabet::url));
    CognitoSettings s;
    s.issuer = std::string(issuer);
    s.jwks_url = s.issuer + "/.well-known/jwks.json";
    s.refresh_period = 900s;
    s.client_ids = {"app-1", "app-2"};
    verifier_ = std::make_unique<CognitoVerifier>(s, keys_, clock_);
  }

  // Signs with good_ whatever `kid` says. A token for k9 thus has a sound signature, and only the
  // id lookup can refuse it. The doubled braces are fmt's escape for literal ones.
  std::string rs(std::string_view payload, std::string_view kid = "k1") {
    return good_->token(fmt::format(R"({{"alg":"RS256","typ":"JWT","kid":"{}"}})", kid), payload);
  }

  static inline SigningKey* good_ = nullptr;
  static inline SigningKey* other_ = nullptr;
  // Declared ahead of the verifier built with it, so it is ready first and destroyed later.
  ManualClock clock_;
  std::shared_ptr<FixedKeys> keys_;
  std::unique_ptr<CognitoVerifier> verifier_;
};

// The table also pins the order of the checks, since some tokens are wrong in more than one way
// and only the first failure may be reported: algorithm before key id, signature before expiry,
// expiry before issuer, issuer before token use and client. Moving a check in the verifier changes
// which code such a token gets.
TEST_F(VerifierTest, EveryRefusalHasItsCodeStatusAndText) {
  // Signed by the wrong key and an hour past its expiry. The expected invalid_signature shows that
  // no claim is judged before the signature holds.
  const std::string wrong_key = other_->token(R"({"alg":"RS256","kid":"k1"})", claims("", now_s - 3600));
  std::string tampered = rs(claims());
  {
    auto dot = tampered.find('.');
    // Swaps only the middle part: from header.payload.signature it keeps the header and the
    // signature and puts in a payload for mallory, so the signature covers other bytes than those
    // sent.
    auto payload = qv::testing::identity::b64url(claims(R"(sub="mallory")"));
    tampered = tampered.substr(0, dot + 1) + payload + tampered.substr(tampered.rfind('.'));
  }
  // For accepted tokens the status and message columns are fillers and are not compared.
  struct Case {
    std::string name;
    std::string token;
    std::string code;  // empty: accepted
    int status;
    std::string message;
  };
  // Each refusal text begins with this, whatever its code.
  const std::string prefix = "unauthorized: ";
  const std::vector<Case> cases = {
      {"empty", "", "missing_token", 401, prefix + "the request carries no Authorization header"},
      {"spaces", "  \t ", "missing_token", 401, prefix + "the request carries no Authorization header"},
      {"one dot", "abc.def", "malformed_token", 401, prefix + "the token is not a well-formed JWT: InvalidToken"},
      {"header not base64", "a*b.e30.x", "malformed_token", 401, ""},
      {"header not json", qv::testing::identity::unsigned_token("{alg", "{}", "x"), "malformed_token", 401, ""},
      {"hs256 without kid", qv::testing::identity::unsigned_token(R"({"alg":"HS256"})", claims(), "c2ln"), "wrong_algorithm",
       401, prefix + "the token is not signed with an algorithm this service accepts"},
      {"alg none", qv::testing::identity::unsigned_token(R"({"alg":"none","kid":"k1"})", claims()), "malformed_token", 401,
       prefix + "the token is not a well-formed JWT: JSON error: unknown variant `none`, expected one of `HS256`, "
                "`HS384`, `HS512`, `ES256`, `ES384`, `RS256`, `RS384`, `RS512`, `PS256`, `PS384`, `PS512`, `EdDSA` "
                "at line 1 column 13"},
      {"no alg", qv::testing::identity::unsigned_token(R"({"kid":"k1"})", claims()), "malformed_token", 401,
       prefix + "the token is not a well-formed JWT: JSON error: missing field `alg` at line 1 column 12"},
      {"kid a number", qv::testing::identity::unsigned_token(R"({"alg":"RS256","kid":5})", claims()), "malformed_token", 401,
       prefix + "the token is not a well-formed JWT: JSON error: invalid type: integer `5`, expected a string at line 1 "
                "column 22"},
      {"rs256 without kid", good_->token(R"({"alg":"RS256"})", claims()), "malformed_token", 401,
       prefix + "the token header names no signing key"},
      {"unknown kid", rs(claims(), "k9"), "unknown_key", 401,
       prefix + "the token is signed with a key the provider does not publish"},
      {"wrong key and expired", wrong_key, "invalid_signature", 401, prefix + "the token's signature does not verify"},
      {"tampered payload", tampered, "invalid_signature", 401, prefix + "the token's signature does not verify"},
      {"exp 30 s ago", rs(claims("", now_s - 30)), "", 0, ""},
      {"exp 31 s ago", rs(claims("", now_s - 31)), "expired_token", 401, prefix + "the token has expired"},
      {"exp not a number", rs(claims(R"(exp="soon")")), "invalid_token", 401,
       prefix + "the token is not acceptable: Missing required claim: exp"},
      {"no sub", rs(claims("sub=")), "invalid_token", 401,
       prefix + "the token is not acceptable: Missing required claim: sub"},
      {"sub null", rs(claims("sub=null")), "invalid_token", 401,
       prefix + "the token is not acceptable: Missing required claim: sub"},
      {"no iss", rs(claims("iss=")), "invalid_token", 401,
       prefix + "the token is not acceptable: Missing required claim: iss"},
      {"sub a number", rs(claims("sub=7")), "malformed_token", 401, ""},
      // A member named twice is never chosen by position: the token cannot be read.
      {"sub twice", rs(R"({"sub":"alice","sub":"mallory"})"), "malformed_token", 401,
       prefix + "the token is not a well-formed JWT: JSON error: duplicate field `sub` at line 1 column 20"},
      {"sub twice, the second spelled with an escape", rs(R"({"sub":"alice","s\u0075b":"mallory"})"),
       "malformed_token", 401,
       prefix + "the token is not a well-formed JWT: JSON error: duplicate field `sub` at line 1 column 25"},
      {"another claim twice", rs(R"({"sub":"alice","zz":1,"zz":2})"), "malformed_token", 401,
       prefix + "the token is not a well-formed JWT: JSON error: duplicate field `zz` at line 1 column 26"},
      {"a nested member twice", rs(R"({"sub":"alice","x":{"a":1,"a":2}})"), "malformed_token", 401,
       prefix + "the token is not a well-formed JWT: JSON error: duplicate field `a` at line 1 column 29"},
      {"alg twice", qv::testing::identity::unsigned_token(R"({"alg":"RS256","alg":"RS256","kid":"k1"})", claims()),
       "malformed_token", 401,
       prefix + "the token is not a well-formed JWT: JSON error: duplicate field `alg` at line 1 column 20"},
      {"an unknown header member twice",
       qv::testing::identity::unsigned_token(R"({"alg":"RS256","kid":"k1","x":1,"x":2})", claims()), "malformed_token", 401,
       prefix + "the token is not a well-formed JWT: JSON error: duplicate field `x` at line 1 column 35"},
      {"alg as a one-member object", qv::testing::identity::unsigned_token(R"({"alg":{"RS256":null},"kid":"k1"})", claims()),
       "malformed_token", 401,
       prefix + "the token is not a well-formed JWT: JSON error: invalid type: map, expected a string at line 1 "
                "column 7"},
      {"payload not an object", rs("[1]"), "malformed_token", 401, ""},
      {"iss with trailing slash", rs(claims(fmt::format(R"(iss="{}/")", issuer))), "invalid_issuer", 401,
       fmt::format("{}the token was issued by {}/, and this service trusts {}", prefix, issuer, issuer)},
      {"iss an array", rs(claims(fmt::format(R"(iss=["{}"])", issuer))), "invalid_issuer", 401,
       fmt::format("{}the token was issued by <none>, and this service trusts {}", prefix, issuer)},
      {"id token", rs(claims(R"(token_use="id")")), "wrong_token_use", 401,
       prefix + "this is a id token; only an access token is accepted"},
      {"no token_use", rs(claims("token_use=")), "wrong_token_use", 401,
       prefix + "this is a non-Cognito token; only an access token is accepted"},
      {"unknown client", rs(claims(R"(client_id="app-3")")), "unknown_client", 401,
       prefix + "the token was issued to an app client this service does not accept"},
      {"no client", rs(claims("client_id=")), "unknown_client", 401,
       prefix + "the token was issued to an app client this service does not accept"},
      {"client id a number", rs(claims("client_id=1")), "unknown_client", 401,
       prefix + "the token was issued to an app client this service does not accept"},
      {"first failing step: expiry before issuer",
       rs(claims(R"(iss="https://evil.test";token_use="id")", now_s - 100)), "expired_token", 401,
       prefix + "the token has expired"},
      {"first failing step: issuer before use and client",
       rs(claims(R"(iss="https://evil.test";token_use="id";client_id="x")")), "invalid_issuer", 401,
       prefix + "the token was issued by https://evil.test, and this service trusts " + std::string(issuer)},
      {"nbf 30 s ahead", rs(claims(fmt::format("nbf={}", now_s + 30))), "", 0, ""},
      {"nbf 31 s ahead", rs(claims(fmt::format("nbf={}", now_s + 31))), "invalid_token", 401,
       prefix + "the token is not acceptable: the token is not valid yet"},
      {"any aud", rs(claims(R"(aud=["x","y"])")), "", 0, ""},
      {"second client", rs(claims(R"(client_id="app-2")")), "", 0, ""},
      {"two parts too many", rs(claims()) + ".x", "malformed_token", 401, ""},
      {"signature not base64", rs(claims()).substr(0, rs(claims()).rfind('.') + 1) + "a*b", "malformed_token", 401, ""},
      {"signature longer than any key's", rs(claims()) + std::string(700, 'A'), "invalid_signature", 401,
       prefix + "the token's signature does not verify"},
      {"empty signature", rs(claims()).substr(0, rs(claims()).rfind('.') + 1), "invalid_signature", 401,
       prefix + "the token's signature does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(verifier_->verify(c.token));
    // An empty code means accepted. The contents of the identity are checked in a test of their
    // own.
    if (c.code.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), c.code);
    EXPECT_EQ(got.error().status(), c.status);
    // An empty message asks only for the malformed-token wording and leaves the detail after it
    // open, so it suits malformed_token rows alone.
    if (!c.message.empty()) EXPECT_EQ(got.error().message(), c.message);
    else EXPECT_TRUE(got.error().message().starts_with(prefix + "the token is not a well-formed JWT: ")) << got.error().message();
  }
}

TEST_F(VerifierTest, NeverFetchedKeysAnswer503WithTheReason) {
  // The map still holds k1, so the refusal can come only from the source being unreachable.
  keys_->fetched = false;
  auto got = run(verifier_->verify(rs(claims())));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "key_source_unavailable");
  // A 503 rather than the 401 of the other refusals: the token was not found bad, it could not be
  // checked.
  EXPECT_EQ(got.error().status(), 503);
  EXPECT_EQ(got.error().message(),
            "unauthorized: the provider's signing keys are unavailable: error sending request for url (x)");
  // The algorithm and key-id checks come before the key source.
  EXPECT_EQ(run(verifier_->verify(good_->token(R"({"alg":"RS256"})", claims()))).error().code(), "malformed_token");
}

TEST_F(VerifierTest, AcceptedTokenGivesIdentityAndGroups) {
  // The spaces around the subject must survive, since the identity carries it exactly as signed.
  auto got = run(verifier_->verify(rs(claims(R"(sub=" alice ")"))));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (TokenIdentity{std::string(issuer), " alice ", "alice@example.test"}));
  // An email that is not a string is left out of the identity and does not refuse the token,
  // unlike a sub that is a number.
  auto numeric_email = run(verifier_->verify(rs(claims("email=5"))));
  ASSERT_TRUE(numeric_email);
  EXPECT_FALSE(numeric_email->email);

  // Elements that are not strings are passed over one by one, so ["a",1,"b"] gives a and b. The
  // colon in the name is no trouble for claims(), which splits on '=' and ';' only.
  auto groups = run(verifier_->caller_from_claims(rs(claims(R"(cognito:groups=["a",1,"b"])"))));
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->groups, (std::vector<std::string>{"a", "b"}));
  // A bare string is not taken as a list of one: the caller is accepted with no groups.
  auto text_groups = run(verifier_->caller_from_claims(rs(claims(R"(cognito:groups="a")"))));
  ASSERT_TRUE(text_groups);
  EXPECT_TRUE(text_groups->groups.empty());
  EXPECT_EQ(verifier_->provider_name(), "cognito");
}

// Whatever the verification decides, and at the most detailed level, no part of a token reaches
// the log: not through the verifier, the resolver, nor the refusal line the API writes.
TEST_F(VerifierTest, NoPartOfATokenIsEverLogged) {
  auto sink = std::make_shared<log::CapturingSink>();
  // Trace for AUTH as well as by default, so that the most talkative lines are captured too.
  log::install(sink, log::Level::trace, {{"AUTH", log::Level::trace}});
  // The deleter does nothing because verifier_ keeps ownership. The resolver is local to the test
  // and so is gone before the fixture frees the verifier.
  auto resolver = CallerResolver(std::shared_ptr<const TokenVerifier>(verifier_.get(), [](const TokenVerifier*) {}));
  // One accepted token and six refused at different steps: expiry, issuer, token use, unknown key,
  // signature and algorithm. Each of these paths may write its own log line.
  const std::vector<std::string> tokens = {
      rs(claims()),  // accepted
      rs(claims("", now_s - 100)),
      rs(claims(R"(iss="https://evil.test")")),
      rs(claims(R"(token_use="id")")),
      rs(claims(), "k9"),
      other_->token(R"({"alg":"RS256","kid":"k1"})", claims()),
      qv::testing::identity::unsigned_token(R"({"alg":"none","kid":"k1"})", claims()),
  };
  for (const std::string& token : tokens) {
    // Each token is sent both ways a client can present it, in the Authorization header and as a
    // WebSocket subprotocol after "auth.bearer.", which makes 14 requests in all.
    for (bool websocket : {false, true}) {
      net::HttpHeaders headers;
      if (websocket) {
        headers.add("Upgrade", "websocket");
        headers.add("Sec-WebSocket-Protocol", "quarvelline.v1, auth.bearer." + token);
      } else {
        headers.add("Authorization", "Bearer " + token);
      }
      auto got = run(resolver.resolve(headers));
      // Writes the refusal line just as it would be for a request, so its text is searched along
      // with the rest.
      if (!got) log_refusal("GET", "/v1/runner?x=1", got.error());
    }
  }
  // Takes the capturing sink out before the checks and turns logging off, so the trace level does
  // not carry over into later tests. The local pointer keeps the captured lines alive.
  log::install(std::make_shared<log::CapturingSink>(), log::Level::off);
  // Without any lines the search below would pass without having looked at anything.
  ASSERT_FALSE(sink->lines().empty());  // the trace and refusal lines were written
  for (const std::string& token : tokens) {
    std::vector<std::string> segments;
    // Cuts the token at its dots, so that a log line holding just the header, payload or signature
    // is caught as well as one holding the whole token.
    for (std::size_t from = 0;;) {
      auto dot = token.find('.', from);
      // For the last part `dot` is npos, and substr cuts the oversized count down to the end of
      // the string.
      segments.push_back(token.substr(from, dot - from));
      if (dot == std::string::npos) break;
      from = dot + 1;
    }
    for (const auto& line : sink->lines()) {
      for (const auto& segment : segments) {
        // Short parts could turn up in ordinary text by chance, and an empty one is found in every
        // string, so parts under 8 characters are not searched for.
        if (segment.size() >= 8) {
          EXPECT_EQ(line.message.find(segment), std::string::npos) << line.message;
        }
      }
    }
  }
}

// Missing values are reported before malformed ones, in the order region, user pool, client ids.
// The first problem found is the only one returned.
TEST(AuthConfigTest, SettingsAreCheckedInOrderAndTheIssuerIsDerived) {
  struct Case {
    std::string name;
    AuthConfig config;
    std::optional<AuthConfigError> error;
    std::string issuer;
  };
  const std::vector<Case> cases = {
      {"all missing, region first", {" \t", "", {}, 900, {}}, AuthConfigError::missing_region, ""},
      {"no pool", {"eu-west-1", " ", {"a"}, 900, {}}, AuthConfigError::missing_user_pool_id, ""},
      {"no client", {"eu-west-1", "eu-west-1_Abc", {}, 900, {}}, AuthConfigError::no_client_ids, ""},
      {"region with a dot", {"evil.test/x", "eu-west-1_Abc", {"a"}, 900, {}}, AuthConfigError::invalid_region, ""},
      {"region upper case", {"EU-west-1", "eu-west-1_Abc", {"a"}, 900, {}}, AuthConfigError::invalid_region, ""},
      {"pool with a slash", {"eu-west-1", "eu-west-1_Abc/../x", {"a"}, 900, {}},
       AuthConfigError::invalid_user_pool_id, ""},
      {"pool without underscore", {"eu-west-1", "Abc", {"a"}, 900, {}}, AuthConfigError::invalid_user_pool_id, ""},
      {"base with a query", {"eu-west-1", "eu-west-1_Abc", {"a"}, 900, "http://127.0.0.1:5/?x"},
       AuthConfigError::invalid_issuer_base, ""},
      {"regional", {" eu-west-1 ", " eu-west-1_Abc ", {"a"}, 900, {}}, std::nullopt,
       "https://cognito-idp.eu-west-1.amazonaws.com/eu-west-1_Abc"},
      {"local stand-in", {"eu-west-1", "eu-west-1_Abc", {"a"}, 0, "http://127.0.0.1:4000/"}, std::nullopt,
       "http://127.0.0.1:4000/eu-west-1_Abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = cognito_settings(c.config);
    // A refused configuration yields no settings, so there is nothing further to compare.
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->issuer, c.issuer);
    EXPECT_EQ(got->jwks_url, c.issuer + "/.well-known/jwks.json");
    // The period is passed on unchanged, including the 0 of the local case, which is not replaced
    // by a default.
    EXPECT_EQ(got->refresh_period, std::chrono::seconds{c.config.jwks_refresh_seconds});
    // No column of the table sets the gap, and it is 30 s whatever the refresh period.
    EXPECT_EQ(got->min_attempt_gap, 30s);
  }
  EXPECT_EQ(to_text(AuthConfigError::missing_region),
            "auth.region is not set, so the user pool's JWKS endpoint cannot be addressed");
}

TEST(VerificationKeyTest, OnlySigningRsaKeysForRs256AreAccepted) {
  auto key = *SigningKey::generate("k");
  // The parse result is dereferenced unchecked, so each text must be valid JSON. A refusal then
  // comes from from_jwk and not from the parser.
  auto parse = [](const std::string& text) { return VerificationKey::from_jwk(*json::parse_value(text)); };
  EXPECT_TRUE(parse(key.jwk()));
  EXPECT_TRUE(parse(key.jwk("")));
  // Both refusals use the same key that was accepted above, so the member passed in is the only
  // cause.
  EXPECT_FALSE(parse(key.jwk(R"("use":"enc")")));
  EXPECT_FALSE(parse(key.jwk(R"("alg":"RS512")")));
  EXPECT_FALSE(parse(R"({"kty":"EC","crv":"P-256","x":"AA","y":"AA"})"));
  // '!' is outside the base64url alphabet, so the modulus cannot be decoded at all. The next line
  // has one that decodes but is too small.
  EXPECT_FALSE(parse(R"({"kty":"RSA","n":"!!","e":"AQAB"})"));
  EXPECT_FALSE(parse(R"({"kty":"RSA","n":"AQAB","e":"AQAB"})"));  // far too short
  // A well-formed 1024-bit key is refused while one of the default size passes, so the length
  // alone decides here.
  auto small = *SigningKey::generate("s", 1024);
  EXPECT_FALSE(parse(small.jwk()));
}

}  // namespace
}  // namespace qv::auth

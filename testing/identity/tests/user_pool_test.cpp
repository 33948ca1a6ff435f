// The stand-in user pool driven as the identity client and a browser drive it: JSON actions over
// a real socket, the hosted pages' PKCE code flow, refresh and revocation, and requests an
// outsider would send (malformed bodies, unknown clients, replayed codes, a foreign redirect).
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/testing/identity/identity.h"
#include "quarvelline/testing/identity/user_pool.h"
#include "quarvelline/testing/raw_client.h"

namespace qv::testing::identity {
namespace {

// Holds what the tests read from one HTTP reply. A missing Location or Access-Control-Allow-Origin
// header ends up as an empty string, so a test can't tell it from a header sent empty.
struct Answer {
  int status = 0;
  std::string body;
  json::Value json;
  std::string location;
  std::string allow_origin;
};

// Makes one request on a connection of its own and waits for the answer. Host, Connection and
// Content-Length are written here, the length even for an empty body, so callers pass only the
// other headers. Connection and send failures are recorded with EXPECT, so the function still
// returns an Answer and the caller's own status check has to stop the test.
Answer exchange(std::uint16_t port, std::string_view method, std::string_view target, const HeaderList& headers,
                std::string_view body) {
  RawClient client(port);
  EXPECT_TRUE(client.connected());
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n", method, target);
  for (const auto& [n, v] : headers) request += fmt::format("{}: {}\r\n", n, v);
  request += fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
  EXPECT_TRUE(client.send(request));
  RawAnswer raw = client.read_answer();
  Answer a;
  a.status = raw.status;
  a.body = raw.body;
  // Redirects and refusals need not carry JSON. A body that does not parse leaves `json` at its
  // default, while `body` keeps the raw text for failure messages.
  if (auto parsed = json::parse_value(raw.body)) a.json = std::move(*parsed);
  a.location = raw.header("Location").value_or("");
  a.allow_origin = raw.header("Access-Control-Allow-Origin").value_or("");
  return a;
}

// Folds a non-object, a missing member and a member that is not a string into an empty string, so
// a comparison with the expected text fails instead of crashing. It returns a copy, which lets
// callers pass the json of a temporary Answer.
std::string text(const json::Value& v, std::string_view name) {
  const json::Value* m = v.is_object() ? v.find(name) : nullptr;
  return m && m->is_string() ? m->as_string() : std::string();
}

class UserPoolTest : public ::testing::Test {
 protected:
  // Starts both servers before the pool is attached to them, and publishes the key that the pool
  // is then given. A failed ASSERT here keeps the test body from running, so the tests use the
  // three pointers without checking them.
  void SetUp() override {
    auto api = IdentityServer::start();
    ASSERT_TRUE(api) << api.error().message();
    api_ = std::move(*api);
    auto hosted = PeerServer::start();
    ASSERT_TRUE(hosted) << hosted.error().message();
    hosted_ = std::move(*hosted);
    auto key = SigningKey::generate("pool-key-1");
    ASSERT_TRUE(key) << key.error().message();
    api_->publish({*key});
    pool_ = UserPool::attach(*api_, *hosted_, *key, UserPool::Options{{"web-client"}});
  }

  // Every action is a POST to the same path, and the X-Amz-Target header alone selects the
  // operation. The Origin is sent as a page would send it, so that the sign-up test can check the
  // CORS answer.
  Answer action(std::string_view name, const std::string& body) {
    return exchange(api_->peer().port(), "POST", "/",
                    {{"Content-Type", "application/x-amz-json-1.1"},
                     {"X-Amz-Target", fmt::format("AWSCognitoIdentityProviderService.{}", name)},
                     {"Origin", "http://127.0.0.1:5173"}},
                    body);
  }

  // Returns the payload of a signed token, the part between its two dots, without verifying the
  // signature. It serves to look at claims and proves nothing about who issued the token.
  json::Value claims(const std::string& token) {
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    std::string part = token.substr(first + 1, second - first - 1);
    // The token uses the URL form of base64, so its two special characters are mapped to the
    // standard ones and the padding is restored. A part of 6 characters, for example, gets two '='
    // to reach 8.
    for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (part.size() % 4 != 0) part += '=';
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int bits = 0;
    unsigned value = 0;
    for (char c : part) {
      if (c == '=') break;
      // Each character adds six bits and a byte is emitted once eight are waiting. For "QQ==", the
      // first Q (16) leaves 6 bits; the second makes the value 1040 with 12 bits, and 1040 >> 4 is
      // 65, 'A'. The 4 bits left over are dropped at the padding. Older bits shift out of the
      // unsigned value, and the mask removes those that remain.
      value = (value << 6) | static_cast<unsigned>(alphabet.find(c));
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out += static_cast<char>((value >> bits) & 0xff);
      }
    }
    auto parsed = json::parse_value(out);
    return parsed ? std::move(*parsed) : json::Value();
  }

  // Members are destroyed in reverse order, so the pool goes first, while both servers it was
  // attached to still exist. Keep pool_ last.
  std::unique_ptr<IdentityServer> api_;
  std::unique_ptr<PeerServer> hosted_;
  std::unique_ptr<UserPool> pool_;
};

TEST_F(UserPoolTest, SignUpConfirmSignInRefreshAndRevoke) {
  const std::string signup =
      R"({"ClientId":"web-client","Username":"ada@example.com","Password":"long enough","UserAttributes":[{"Name":"email","Value":"ada@example.com"},{"Name":"given_name","Value":"Ada"},{"Name":"family_name","Value":"Lovelace"}]})";
  Answer made = action("SignUp", signup);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.allow_origin, "http://127.0.0.1:5173");
  // The address comes back masked: only the first letter of the name and of the domain remain.
  EXPECT_EQ(text(*made.json.find("CodeDeliveryDetails"), "Destination"), "a***@e***");
  EXPECT_EQ(action("SignUp", signup).json.find("__type")->as_string(), "UsernameExistsException");

  const std::string password = R"({"ClientId":"web-client","AuthFlow":"USER_PASSWORD_AUTH","AuthParameters":{"USERNAME":"ada@example.com","PASSWORD":"long enough"}})";
  // The password is right here, so the refusal comes from the missing confirmation alone. The same
  // body signs in further down, once the account is confirmed.
  EXPECT_EQ(text(action("InitiateAuth", password).json, "__type"), "UserNotConfirmedException");

  // The code is read from the test endpoint, as a test of the page reads it.
  Answer code = exchange(api_->peer().port(), "GET", "/test/confirmation-code?username=ada%40example.com", {}, "");
  ASSERT_EQ(code.status, 200);
  const std::string first_code = text(code.json, "code");
  // Only the length of this code is checked. The confirmation below uses the code read after the
  // resend, the one then in force.
  EXPECT_EQ(first_code.size(), 6U);
  ASSERT_EQ(action("ResendConfirmationCode", R"({"ClientId":"web-client","Username":"ada@example.com"})").status, 200);
  const std::string second_code = *pool_->confirmation_code("ada@example.com");
  // Seven characters can never equal a six-character code, so this mismatch does not depend on
  // which code was drawn. The right code must still work afterwards.
  EXPECT_EQ(text(action("ConfirmSignUp", R"({"ClientId":"web-client","Username":"ada@example.com","ConfirmationCode":"000000x"})").json, "__type"),
            "CodeMismatchException");
  ASSERT_EQ(action("ConfirmSignUp", fmt::format(R"({{"ClientId":"web-client","Username":"ada@example.com","ConfirmationCode":"{}"}})", second_code)).status, 200);

  EXPECT_EQ(text(action("InitiateAuth", R"({"ClientId":"web-client","AuthFlow":"USER_PASSWORD_AUTH","AuthParameters":{"USERNAME":"ada@example.com","PASSWORD":"wrong one"}})").json, "__type"),
            "NotAuthorizedException");
  Answer signed_in = action("InitiateAuth", password);
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  // This reference points into signed_in, which must stay alive and unchanged until the last use
  // of `result` below.
  const json::Value& result = *signed_in.json.find("AuthenticationResult");
  const json::Value access = claims(text(result, "AccessToken"));
  const json::Value id = claims(text(result, "IdToken"));
  EXPECT_EQ(text(access, "iss"), api_->issuer());
  EXPECT_EQ(text(access, "token_use"), "access");
  EXPECT_EQ(text(access, "client_id"), "web-client");
  EXPECT_EQ(text(access, "username"), "ada@example.com");
  EXPECT_FALSE(text(access, "origin_jti").empty());
  // The two tokens name the same facts differently: the access token has username and client_id,
  // the id token cognito:username and aud.
  EXPECT_EQ(text(id, "cognito:username"), "ada@example.com");
  EXPECT_EQ(text(id, "given_name"), "Ada");
  EXPECT_EQ(text(id, "aud"), "web-client");

  const std::string refresh = text(result, "RefreshToken");
  Answer renewed = action("GetTokensFromRefreshToken", fmt::format(R"({{"ClientId":"web-client","RefreshToken":"{}"}})", refresh));
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_NE(text(*renewed.json.find("AuthenticationResult"), "AccessToken"), text(result, "AccessToken"));
  // The same refresh token is used a second time, now through the other action that accepts it, so
  // renewing must not use it up.
  EXPECT_EQ(action("InitiateAuth", fmt::format(R"({{"ClientId":"web-client","AuthFlow":"REFRESH_TOKEN_AUTH","AuthParameters":{{"REFRESH_TOKEN":"{}"}}}})", refresh)).status, 200);

  ASSERT_EQ(action("RevokeToken", fmt::format(R"({{"ClientId":"web-client","Token":"{}"}})", refresh)).status, 200);
  Answer refused = action("GetTokensFromRefreshToken", fmt::format(R"({{"ClientId":"web-client","RefreshToken":"{}"}})", refresh));
  EXPECT_EQ(text(refused.json, "__type"), "NotAuthorizedException");
  EXPECT_EQ(text(refused.json, "message"), "Refresh Token has been revoked");
  // Counts are kept per action name and include refused calls: one renewal succeeded and one came
  // after the revocation. The refresh through InitiateAuth is not among them.
  EXPECT_EQ(pool_->calls().at("GetTokensFromRefreshToken"), 2U);
}

TEST_F(UserPoolTest, OutsidersGetAClearRefusal) {
  struct Case {
    std::string_view name;
    HeaderList headers;
    std::string body;
    std::string type;
  };
  // Each row is meant to break one rule only. The unknown client sends an 8-character password, so
  // its refusal can't be about length, while the short password has 7 characters and a known
  // client.
  const std::vector<Case> cases = {
      {"no action", {{"Content-Type", "application/x-amz-json-1.1"}}, "{}", "UnknownOperationException"},
      {"not JSON", {{"X-Amz-Target", "AWSCognitoIdentityProviderService.SignUp"}}, "{\"ClientId\":", "SerializationException"},
      {"JSON array", {{"X-Amz-Target", "AWSCognitoIdentityProviderService.SignUp"}}, "[1]", "SerializationException"},
      {"unknown client", {{"X-Amz-Target", "AWSCognitoIdentityProviderService.SignUp"}}, R"({"ClientId":"other","Username":"x","Password":"12345678"})", "ResourceNotFoundException"},
      {"short password", {{"X-Amz-Target", "AWSCognitoIdentityProviderService.SignUp"}}, R"({"ClientId":"web-client","Username":"x","Password":"1234567"})", "InvalidPasswordException"},
      {"unknown action", {{"X-Amz-Target", "AWSCognitoIdentityProviderService.AdminDeleteUser"}}, R"({"ClientId":"web-client"})", "InvalidAction"},
      {"other flow", {{"X-Amz-Target", "AWSCognitoIdentityProviderService.InitiateAuth"}}, R"({"ClientId":"web-client","AuthFlow":"USER_SRP_AUTH","AuthParameters":{}})", "InvalidParameterException"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = exchange(api_->peer().port(), "POST", "/", c.headers, c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(text(a.json, "__type"), c.type) << a.body;
  }
  // A browser sends this preflight before a cross-origin POST with these headers. The origin
  // differs from the one in action(), so a fixed allowed origin would fail one of the two tests.
  Answer preflight = exchange(api_->peer().port(), "OPTIONS", "/",
                              {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Headers", "content-type,x-amz-target"}}, "");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.allow_origin, "http://localhost:3000");
}

TEST_F(UserPoolTest, HostedPagesHandOutACodeOnlyForItsVerifier) {
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // This is the S256 challenge of the verifier above, its SHA-256 in unpadded base64url. Neither
  // string can be changed without the other.
  const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  // Already percent-encoded, because it is pasted as it is into both the query and the form body.
  const std::string redirect = "http%3A%2F%2Flocalhost%3A53817%2Flogincallback";
  const auto authorize = [&](std::string_view client, std::string_view to) {
    return exchange(hosted_->port(), "GET",
                    fmt::format("/oauth2/authorize?response_type=code&client_id={}&redirect_uri={}&scope=email%20openid%20profile&state=s%2B1"
                                "&code_challenge={}&code_challenge_method=S256&identity_provider=Google",
                                client, to, challenge),
                    {}, "");
  };
  EXPECT_EQ(authorize("other", redirect).status, 400);
  // A foreign redirect gets a plain 400 and not a 302, so no code travels to that address.
  EXPECT_EQ(authorize("web-client", "https%3A%2F%2Fevil.example%2Fcb").status, 400);
  Answer granted = authorize("web-client", redirect);
  ASSERT_EQ(granted.status, 302) << granted.body;
  ASSERT_TRUE(granted.location.starts_with("http://localhost:53817/logincallback?code=")) << granted.location;
  // The state must return still encoded: a bare '+' would be read as a space by the page that
  // decodes it.
  EXPECT_TRUE(granted.location.ends_with("&state=s%2B1")) << granted.location;
  // Skips the five characters of "code=" and takes everything up to the '&' that starts the state.
  const auto code_at = granted.location.find("code=") + 5;
  const std::string code = granted.location.substr(code_at, granted.location.find('&', code_at) - code_at);

  const auto token = [&](std::string_view with_verifier) {
    return exchange(hosted_->port(), "POST", "/oauth2/token", {{"Content-Type", "application/x-www-form-urlencoded"}},
                    fmt::format("grant_type=authorization_code&client_id=web-client&code={}&code_verifier={}&redirect_uri={}", code,
                                with_verifier, redirect));
  };
  // A scripted failure comes once, then the endpoint answers normally.
  pool_->fail_next_token(400, R"({"error":"temporarily_unavailable"})");
  Answer failed = token(verifier);
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(text(failed.json, "error"), "temporarily_unavailable");
  Answer tokens = token(verifier);
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  EXPECT_FALSE(text(tokens.json, "access_token").empty());
  EXPECT_FALSE(text(tokens.json, "refresh_token").empty());
  EXPECT_EQ(text(claims(text(tokens.json, "id_token")), "email"), "grace@example.com");
  // A code works once.
  EXPECT_EQ(text(token(verifier).json, "error"), "invalid_grant");

  // Another attempt with the wrong verifier gets nothing.
  Answer again = authorize("web-client", redirect);
  const auto at = again.location.find("code=") + 5;
  const std::string second = again.location.substr(at, again.location.find('&', at) - at);
  // A fresh code is needed here: the first one is spent and would give invalid_grant whatever the
  // verifier. The request is written out because token() is bound to that first code.
  Answer wrong = exchange(hosted_->port(), "POST", "/oauth2/token", {{"Content-Type", "application/x-www-form-urlencoded"}},
                          fmt::format("grant_type=authorization_code&client_id=web-client&code={}&code_verifier=not-the-verifier&redirect_uri={}",
                                      second, redirect));
  EXPECT_EQ(text(wrong.json, "error"), "invalid_grant");

  Answer logout = exchange(hosted_->port(), "GET", "/logout?client_id=web-client&logout_uri=http%3A%2F%2Flocalhost%3A53818%2Flogoutcallback", {}, "");
  EXPECT_EQ(logout.status, 302);
  EXPECT_EQ(logout.location, "http://localhost:53818/logoutcallback");
}

// A broken escape refuses the whole text with nullopt, which differs from the empty string that
// empty input gives.
TEST(FormDecodeTest, DecodesAndRefusesBrokenEscapes) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a+b", "a b"}, {"a%20b", "a b"}, {"%2F%2f", "//"}, {"", ""}, {"%", std::nullopt}, {"%2", std::nullopt}, {"%zz", std::nullopt}, {"100%", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(form_decode(c.text), c.want);
  }
  // Of the five pieces between the '&' signs, the empty one and b, whose value has a broken
  // escape, are left out. c has no '=' and gets an empty value. The size is asserted first because
  // the indexing below relies on it.
  const auto pairs = form_pairs("a=1&&b=%zz&c&d=x+y");
  ASSERT_EQ(pairs.size(), 3U);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"d", "x y"}));
}

}  // namespace
}  // namespace qv::testing::identity

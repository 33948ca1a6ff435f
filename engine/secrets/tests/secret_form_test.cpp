// The Binance credentials form, the reading and checks of a submission, and the stored text.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/engine/secrets/secret_form.h"
#include "support/utf8_cases.h"

namespace qv::engine::secrets {
namespace {

constexpr std::string_view kPem = "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----\n";

json::Value parsed(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

json::Value submission(std::string api_key, std::string secret, std::string key_type) {
  json::Object o;
  o.set("api_key", json::Value(std::move(api_key)));
  o.set("secret", json::Value(std::move(secret)));
  o.set("key_type", json::Value(std::move(key_type)));
  return json::Value(std::move(o));
}

TEST(SecretFormTest, ChecksRefuseUnusableKeysInOrderWithTheirExactMessages) {
  const std::string rsa_message =
      "'binance.credentials' is not valid: key_type is 'rsa', so secret must be the PEM private key, beginning "
      "with '-----BEGIN \u2026 PRIVATE KEY-----'";
  const std::string ed_message =
      "'binance.credentials' is not valid: key_type is 'ed25519', so secret must be the PEM private key, beginning "
      "with '-----BEGIN \u2026 PRIVATE KEY-----'";
  struct Case {
    std::string name, api_key, secret, key_type;
    std::optional<std::string> want;  // none: accepted
  };
  const Case cases[] = {
      {"three spaces", "   ", "s3cret", "hmac", "'binance.credentials' is not valid: api_key is empty"},
      {"empty key", "", "s3cret", "hmac", "'binance.credentials' is not valid: api_key is empty"},
      {"inner space", "ab cd", "s3cret", "hmac", "'binance.credentials' is not valid: api_key contains whitespace"},
      {"no-break space", "ab\u00a0cd", "s3cret", "hmac",
       "'binance.credentials' is not valid: api_key contains whitespace"},
      {"ideographic space at the end", "abcd\u3000", "s3cret", "hmac",
       "'binance.credentials' is not valid: api_key contains whitespace"},
      {"both wrong: the key's message", "  ", "", "rsa", "'binance.credentials' is not valid: api_key is empty"},
      {"empty secret", "key", "", "hmac", "'binance.credentials' is not valid: secret is empty"},
      {"spaces-only secret with hmac", "key", "   ", "hmac",
       "'binance.credentials' is not valid: an HMAC secret contains no whitespace"},
      {"spaces-only secret with rsa", "key", "   ", "rsa", rsa_message},
      {"PEM with hmac", "key", std::string(kPem), "hmac",
       "'binance.credentials' is not valid: secret is a PEM private key, but key_type is 'hmac'; an HMAC key is a "
       "shared secret string"},
      {"marker without PRIVATE KEY is an HMAC secret", "key", "-----BEGINabc", "hmac", std::nullopt},
      {"HMAC secret with a line break", "key", "abc\ndef", "hmac",
       "'binance.credentials' is not valid: an HMAC secret contains no whitespace"},
      {"RSA PEM", "key", std::string(kPem), "rsa", std::nullopt},
      {"Ed25519 without the marker", "key", "PRIVATE KEY abc", "ed25519", ed_message},
      {"Ed25519 PEM", "key", "-----BEGIN PRIVATE KEY-----\nMC4CAQ\n-----END PRIVATE KEY-----", "ed25519",
       std::nullopt},
      {"plain HMAC", "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A",
       "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j", "hmac", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = BinanceCredentials::from_form(submission(c.api_key, c.secret, c.key_type));
    if (!c.want) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(read->api_key, c.api_key);
      EXPECT_EQ(read->secret, c.secret);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), SecretError::Kind::Invalid);
    EXPECT_EQ(read.error().message(), *c.want);
  }
}

// White space is read by base's one UTF-8 rule: an overlong space (C0 A0) is no space, a surrogate
// (ED A0 80) is no character, and bytes that are no UTF-8 are never white space.
TEST(SecretFormTest, WhiteSpaceIsReadByTheOneUtf8Rule) {
  for (const auto& c : text::utf8_cases()) {
    SCOPED_TRACE(c.name);
    const std::string bytes(c.bytes);
    auto read = BinanceCredentials::from_form(submission(bytes, bytes, "hmac"));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->api_key, bytes);
    auto spaced = BinanceCredentials::from_form(submission(" " + bytes + "\u00a0", bytes, "hmac"));
    ASSERT_FALSE(spaced);
    EXPECT_EQ(spaced.error().message(), "'binance.credentials' is not valid: api_key contains whitespace");
    auto in_secret = BinanceCredentials::from_form(submission("key", bytes + "\u2028", "hmac"));
    ASSERT_FALSE(in_secret);
    EXPECT_EQ(in_secret.error().message(), "'binance.credentials' is not valid: an HMAC secret contains no whitespace");
  }
}

TEST(SecretFormTest, ReadsTheObjectTheArrayAndBothEnumerationFormsAndRefusesOtherShapes) {
  struct Case {
    std::string_view json;
    bool accepted;
    BinanceKeyType key_type = BinanceKeyType::hmac;
    BinanceEnvironment environment = BinanceEnvironment::mainnet;
  };
  const Case cases[] = {
      {R"({"api_key":"k","secret":"s","key_type":"hmac"})", true},
      {R"({"api_key":"k","secret":"s","key_type":"rsa","environment":"testnet","extra":1})", false},  // rsa needs a PEM
      {R"({"api_key":"k","secret":"s","key_type":{"hmac":null},"environment":{"testnet":null}})", true,
       BinanceKeyType::hmac, BinanceEnvironment::testnet},
      {R"(["k","s","hmac"])", true},
      {R"(["k","s","hmac","testnet"])", true, BinanceKeyType::hmac, BinanceEnvironment::testnet},
      {R"({"api_key":"k","secret":"s","key_type":"hmac","other":[1,2]})", true},
      {R"({"api_key":"k","secret":"s","key_type":"HMAC"})", false},
      {R"({"api_key":"k","secret":"s"})", false},
      {R"({"api_key":1,"secret":"s","key_type":"hmac"})", false},
      {R"(["k","s"])", false},
      {R"(["k","s","hmac","mainnet",5])", false},
      {R"("k")", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = BinanceCredentials::from_form(parsed(c.json));
    ASSERT_EQ(read.has_value(), c.accepted) << (read ? "" : read.error().message());
    if (!read) {
      EXPECT_TRUE(read.error().message().starts_with("'binance.credentials' is not valid: ")) << read.error().message();
      continue;
    }
    EXPECT_EQ(read->key_type, c.key_type);
    EXPECT_EQ(read->environment, c.environment);
  }
}

TEST(SecretFormTest, ReaderMessagesNameWhatIsWrongAndNeverTheSubmittedValue) {
  struct Case {
    std::string_view json;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"api_key":"TOPSECRETKEY","secret":"s"})", "missing field `key_type`"},
      {R"({"api_key":"TOPSECRETKEY","secret":"s","key_type":"HMAC"})",
       "'binance.credentials' is not valid: unknown variant, expected one of `hmac`, `ed25519`, `rsa`"},
      {R"(["k","hmac","TOPSECRETKEY"])",
       "'binance.credentials' is not valid: unknown variant, expected one of `hmac`, `ed25519`, `rsa`"},
      {R"({"api_key":"TOPSECRETKEY","secret":5,"key_type":"hmac"})", "invalid type: an integer, expected a string"},
      {R"({"api_key":"TOPSECRETKEY","secret":"s","key_type":"hmac","environment":"TOPSECRETKEY"})",
       "unknown variant, expected `mainnet` or `testnet`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = BinanceCredentials::from_form(parsed(c.json));
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find(c.want), std::string::npos) << read.error().message();
    EXPECT_EQ(read.error().message().find("TOPSECRETKEY"), std::string::npos) << read.error().message();
  }
}

TEST(SecretFormTest, QuotedValuesAreLeftOutOfReaderMessages) {
  struct Case {
    std::string message, want;
  };
  const Case cases[] = {
      {"unknown variant `x`, expected one of `a`, `b`", "unknown variant, expected one of `a`, `b`"},
      {"unknown variant `a`, expected `b`, expected `c`, expected one of `d`", "unknown variant, expected one of `d`"},
      {"invalid type: string \"s3cr\\\"et\", expected a string or map", "invalid type: a string, expected a string or map"},
      {"invalid type: integer `12`, expected a string", "invalid type: an integer, expected a string"},
      {"invalid type: floating point `1.5`, expected a string", "invalid type: a floating point number, expected a string"},
      {"invalid type: map, expected a string", "invalid type: map, expected a string"},
      {"missing field `key_type`", "missing field `key_type`"},
      {"invalid length 2, expected struct BinanceCredentials with 4 elements",
       "invalid length 2, expected struct BinanceCredentials with 4 elements"},
      {"unknown variant `cut short", "a value it cannot take"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(without_submitted_values(c.message), c.want);
  }
}

TEST(SecretFormTest, StoredTextIsCompactWithSortedKeysAndTheWritersEscapes) {
  BinanceCredentials c;
  c.api_key = "key\"1";
  c.secret = std::string(kPem);
  c.key_type = BinanceKeyType::rsa;
  auto text = BinanceCredentials::to_stored_text(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text(),
            "{\"name\":\"binance.credentials\",\"value\":{\"api_key\":\"key\\\"1\",\"environment\":\"mainnet\","
            "\"key_type\":\"rsa\",\"secret\":\"-----BEGIN RSA PRIVATE KEY-----\\nMIIEow\\n-----END RSA PRIVATE "
            "KEY-----\\n\"},\"version\":1}");

  auto read = BinanceCredentials::from_form(parsed(R"({"api_key":"k","secret":"s","key_type":{"hmac":null}})"));
  ASSERT_TRUE(read);
  auto stored = BinanceCredentials::to_stored_text(*read);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->text(),
            R"({"name":"binance.credentials","value":{"api_key":"k","environment":"mainnet","key_type":"hmac","secret":"s"},"version":1})");
}

TEST(SecretFormTest, TheFormIsWrittenWithItsFixedTextsAndOnlyPresentChanges) {
  const std::string absent = json::to_text(SecretForm::binance_credentials(false));
  const std::string present = json::to_text(SecretForm::binance_credentials(true));
  EXPECT_TRUE(absent.starts_with(R"({"present":false,"name":"binance.credentials","title":"Binance API credentials","description":"The API key and private half)"))
      << absent;
  EXPECT_EQ(present, std::string(R"({"present":true)") + absent.substr(std::string_view(R"({"present":false)").size()));
  auto value = json::parse_value(absent);
  ASSERT_TRUE(value);
  const json::Array& fields = value->find("fields")->as_array();
  ASSERT_EQ(fields.size(), 4u);
  struct Want {
    std::string_view key, kind;
    bool required, multiline;
    std::size_t options;
    std::optional<std::string_view> fallback;
  };
  const Want wants[] = {{"api_key", "text", true, false, 0, std::nullopt},
                        {"secret", "secret", true, true, 0, std::nullopt},
                        {"key_type", "choice", true, false, 3, std::nullopt},
                        {"environment", "choice", false, false, 2, "mainnet"}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(wants[i].key);
    const json::Value& f = fields[i];
    EXPECT_EQ(f.find("key")->as_string(), wants[i].key);
    EXPECT_EQ(f.find("kind")->as_string(), wants[i].kind);
    EXPECT_EQ(f.find("required")->as_bool(), wants[i].required);
    EXPECT_EQ(f.find("multiline")->as_bool(), wants[i].multiline);
    EXPECT_EQ(f.find("options")->as_array().size(), wants[i].options);
    ASSERT_NE(f.find("default"), nullptr);
    if (wants[i].fallback) {
      EXPECT_EQ(f.find("default")->as_string(), *wants[i].fallback);
    } else {
      EXPECT_TRUE(f.find("default")->is_null());
    }
  }
  EXPECT_NE(absent.find(R"j("options":[{"value":"ed25519","label":"Ed25519 (recommended by Binance)"},{"value":"rsa","label":"RSA"},{"value":"hmac","label":"HMAC-SHA256 (deprecated by Binance)"}])j"),
            std::string::npos);
  EXPECT_NE(absent.find(R"("options":[{"value":"mainnet","label":"Binance"},{"value":"testnet","label":"Spot testnet"}],"default":"mainnet")"),
            std::string::npos);
}

TEST(SecretFormTest, WipeOverwritesTheWholeBufferAndDroppedCredentialsLeaveNothingBehind) {
  std::string text(64, 'x');
  text.resize(10);  // the bytes past the end still hold 'x'
  const char* buffer = text.data();
  const std::size_t capacity = text.capacity();
  wipe(text);
  EXPECT_TRUE(text.empty());
  ASSERT_EQ(text.data(), buffer);
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(buffer[i], '\0') << i;

  SecretText held(std::string(40, 's'));
  SecretText taken = std::move(held);
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(taken.size(), 40u);
}

}  // namespace
}  // namespace qv::engine::secrets

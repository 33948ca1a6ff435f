// The Binance credentials: their form, the reading and the checks of a submission, and the text
// that the key store keeps.
#include "quarvelline/engine/secrets/secret_form.h"

#include <fmt/format.h>

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/writer.h"
#include "quarvelline/base/text.h"

namespace qv::engine::secrets {
namespace {

// Options and fallback default to empty, so a plain text field passes just the six leading
// arguments.
FormField field(std::string key, std::string label, FormFieldKind kind, bool required, bool multiline,
                std::string help, std::vector<FormOption> options = {}, std::optional<std::string> fallback = {}) {
  return FormField{std::move(key), std::move(label), kind,          required,
                   multiline,      std::move(help),  std::move(options), std::move(fallback)};
}

}  // namespace

// Takes the quoted value out of a reader's message, so that an error about a submission does not
// repeat part of a secret. For example, string "abc", expected x becomes a string, expected x. A
// message that holds none of the openings comes back unchanged.
std::string without_submitted_values(std::string message) {
  // The reader's forms that quote what it found, each up to the ", expected " that follows
  // it (the last one: the quoted text may hold those words itself).
  struct Form {
    std::string_view opening, closing, replacement;
  };
  // Each closing takes in the words ", expected ", so each replacement has to supply them again.
  constexpr Form kForms[] = {
      {"unknown variant `", "`, expected ", "unknown variant, expected "},
      {"string \"", "\", expected ", "a string, expected "},
      {"integer `", "`, expected ", "an integer, expected "},
      {"floating point `", "`, expected ", "a floating point number, expected "},
  };
  const Form* first = nullptr;
  std::size_t at = std::string::npos;
  for (const Form& form : kForms) {
    const std::size_t found = message.find(form.opening);
    // The earliest opening wins, since a later one may stand inside the quoted value itself. A
    // form that is not found gives npos, which is never below `at`, so it is skipped.
    if (found < at) {
      at = found;
      first = &form;
    }
  }
  if (first == nullptr) return message;
  const std::size_t end = message.rfind(first->closing);
  // Without a closing after the opening there is no telling where the value ends, so everything
  // from the opening on is dropped.
  if (end == std::string::npos || end < at) return message.substr(0, at) + "a value it cannot take";
  // For string "abc", expected x: at is 0, end is 11 and the closing has 12 characters, so 23
  // characters are replaced and just the x remains of the old text.
  message.replace(at, end + first->closing.size() - at, first->replacement);
  return message;
}

// These texts are also the option values of the form's key_type field and go into the stored text,
// so a change here has to be matched there.
std::string_view key_type_text(BinanceKeyType type) {
  switch (type) {
    case BinanceKeyType::hmac: return "hmac";
    case BinanceKeyType::ed25519: return "ed25519";
    case BinanceKeyType::rsa: return "rsa";
  }
  return "hmac";
}

std::string_view environment_text(BinanceEnvironment environment) {
  return environment == BinanceEnvironment::testnet ? "testnet" : "mainnet";
}

// Describes the fields alone: no stored value is put in the form, and `present` is passed on as
// given.
SecretForm SecretForm::binance_credentials(bool present) {
  SecretForm form;
  form.present = present;
  form.name = SecretName::BinanceCredentials;
  form.title = "Binance API credentials";
  form.description =
      "The API key and private half used to sign Binance requests in Real Trade mode. Held in this machine's key "
      "store and never returned, logged, or written to any file the engine produces.";
  form.fields.push_back(field("api_key", "API key", FormFieldKind::text, true, false,
                              "The API key from the Binance API management page. Sent as the X-MBX-APIKEY header on "
                              "every request."));
  form.fields.push_back(field("secret", "Private key", FormFieldKind::secret, true, true,
                              "For an HMAC key, the secret key Binance showed once when the key was created. For an "
                              "Ed25519 or RSA key, the PEM private key whose public half was uploaded to Binance."));
  form.fields.push_back(field("key_type", "Key type", FormFieldKind::choice, true, false,
                              "How requests are signed. This is the key type chosen when the key was created on "
                              "Binance, and it cannot be inferred from the key itself.",
                              {{"ed25519", "Ed25519 (recommended by Binance)"},
                               {"rsa", "RSA"},
                               {"hmac", "HMAC-SHA256 (deprecated by Binance)"}}));
  // The one field that is not required. Its fallback has to be one of its own option values, here
  // mainnet.
  form.fields.push_back(field("environment", "Environment", FormFieldKind::choice, false, false,
                              "Which Binance issued the key. Testnet keys are separate from live ones and are not "
                              "valid on the live venue.",
                              {{"mainnet", "Binance"}, {"testnet", "Spot testnet"}}, std::string("mainnet")));
  return form;
}

// The old values are wiped first because assigning to a string may free its buffer with the
// characters still in it. The self check must come before that, or the wipe would destroy the
// source.
BinanceCredentials& BinanceCredentials::operator=(const BinanceCredentials& other) {
  if (this == &other) return *this;
  wipe(api_key);
  wipe(secret);
  api_key = other.api_key;
  secret = other.secret;
  key_type = other.key_type;
  environment = other.environment;
  return *this;
}

BinanceCredentials& BinanceCredentials::operator=(BinanceCredentials&& other) noexcept {
  if (this == &other) return *this;
  wipe(api_key);
  wipe(secret);
  api_key = std::move(other.api_key);
  secret = std::move(other.secret);
  // A moved-from string is valid but not guaranteed to be empty, so both are cleared explicitly.
  other.api_key.clear();
  other.secret.clear();
  key_type = other.key_type;
  environment = other.environment;
  return *this;
}

// Wiping here covers records dropped on early returns too, which from_form relies on.
BinanceCredentials::~BinanceCredentials() {
  wipe(api_key);
  wipe(secret);
}

// Reads first and validates second. The reader's message may quote the input and is filtered; the
// messages of validate name fields and key types without quoting a value, so they pass as they
// are.
Result<BinanceCredentials, SecretError> BinanceCredentials::from_form(const json::Value& submitted) {
  auto read = json::read_from_value<BinanceCredentials>(submitted);
  if (!read) {
    return std::unexpected(
        SecretError::invalid(SecretName::BinanceCredentials, without_submitted_values(read.error().message())));
  }
  // The record is wiped when `read` is dropped, on either road.
  if (auto valid = validate(*read); !valid) {
    return std::unexpected(SecretError::invalid(SecretName::BinanceCredentials, std::move(valid.error())));
  }
  return std::move(*read);
}

// The first failing check decides the message. An api_key of blanks alone is reported as empty,
// not as containing whitespace, because the trimmed test runs first.
Status<std::string> BinanceCredentials::validate(const BinanceCredentials& c) {
  if (text::trim_white_space(c.api_key).empty()) return std::unexpected(std::string("api_key is empty"));
  if (text::contains_white_space(c.api_key)) return std::unexpected(std::string("api_key contains whitespace"));
  if (c.secret.empty()) return std::unexpected(std::string("secret is empty"));
  const std::string_view secret = c.secret;
  // The two parts are searched separately because an algorithm name may stand between them, as in
  // BEGIN RSA PRIVATE KEY. A PEM public key has no PRIVATE KEY and does not count.
  const bool pem = secret.find("-----BEGIN") != std::string_view::npos &&
                   secret.find("PRIVATE KEY") != std::string_view::npos;
  if (c.key_type == BinanceKeyType::hmac) {
    // Tested before whitespace: a PEM text has line breaks, so the other order would report
    // whitespace and hide the real mismatch with key_type.
    if (pem) {
      return std::unexpected(std::string(
          "secret is a PEM private key, but key_type is 'hmac'; an HMAC key is a shared secret string"));
    }
    if (text::contains_white_space(secret)) return std::unexpected(std::string("an HMAC secret contains no whitespace"));
    return {};
  }
  if (pem) return {};
  return std::unexpected(fmt::format(
      "key_type is '{}', so secret must be the PEM private key, beginning with '-----BEGIN \u2026 PRIVATE KEY-----'",
      key_type_text(c.key_type)));
}

// Writes an outer object of name, value and version, with the four credential fields inside value.
// It does not validate, so a caller has to do that beforehand.
Result<SecretText, SecretError> BinanceCredentials::to_stored_text(const BinanceCredentials& c) {
  SecretText out;
  // Room for the escaped texts at their longest (six bytes each), so no growth leaves an
  // unwiped copy behind.
  out.buffer().reserve((c.api_key.size() + c.secret.size()) * 6 + 160);
  // The writer appends straight into the reserved buffer. Written without spaces, the keys,
  // punctuation and longest fixed texts take 122 bytes, inside the 160 set aside, so a new field
  // must be counted against that margin.
  json::Writer writer(out.buffer());
  writer.begin_object();
  writer.key("name");
  writer.string("binance.credentials");
  writer.key("value");
  writer.begin_object();
  writer.key("api_key");
  writer.string(c.api_key);
  writer.key("environment");
  writer.string(environment_text(c.environment));
  writer.key("key_type");
  writer.string(key_type_text(c.key_type));
  writer.key("secret");
  writer.string(c.secret);
  writer.end_object();
  writer.key("version");
  writer.number(std::uint64_t{1});
  writer.end_object();
  return out;
}

}  // namespace qv::engine::secrets

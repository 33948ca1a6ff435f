#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/engine/secrets/secret_error.h"
#include "quarvelline/engine/secrets/wipe.h"

namespace qv::engine::secrets {

// How a form field is entered: one line of text, text the page masks, one of the options.
enum class FormFieldKind : std::uint8_t { text, secret, choice };

struct FormOption {
  std::string value;
  std::string label;
  friend bool operator==(const FormOption&, const FormOption&) = default;
};

// One input of a secret's form; every text is a fixed text of the engine.
struct FormField {
  std::string key;
  std::string label;
  FormFieldKind kind = FormFieldKind::text;
  bool required = false;
  bool multiline = false;
  std::string help;
  std::vector<FormOption> options;     // empty unless kind is choice
  std::optional<std::string> default_value;  // written "default", null when none
  friend bool operator==(const FormField&, const FormField&) = default;
};

// What the page is told of one secret: its fixed description and whether a value is stored.
// Never a stored value.
struct SecretForm {
  bool present = false;
  SecretName name = SecretName::BinanceCredentials;
  std::string title;
  std::string description;
  std::vector<FormField> fields;

  // The form of "binance.credentials" with `present` as given.
  static SecretForm binance_credentials(bool present);
  friend bool operator==(const SecretForm&, const SecretForm&) = default;
};

// How Binance requests are signed, and which Binance issued the key.
enum class BinanceKeyType : std::uint8_t { hmac, ed25519, rsa };
enum class BinanceEnvironment : std::uint8_t { mainnet, testnet };

std::string_view key_type_text(BinanceKeyType type);
std::string_view environment_text(BinanceEnvironment environment);

// The Binance API credentials a client submits. Both texts are wiped whenever a record (also one
// only partly read) is dropped.
struct BinanceCredentials {
  std::string api_key;
  std::string secret;  // the HMAC shared secret, or the PEM private key of an Ed25519 or RSA key
  BinanceKeyType key_type = BinanceKeyType::hmac;
  BinanceEnvironment environment = BinanceEnvironment::mainnet;

  BinanceCredentials() = default;
  BinanceCredentials(const BinanceCredentials&) = default;
  BinanceCredentials(BinanceCredentials&&) noexcept = default;
  BinanceCredentials& operator=(const BinanceCredentials& other);
  BinanceCredentials& operator=(BinanceCredentials&& other) noexcept;
  ~BinanceCredentials();

  // Reads a submitted value (its object form, or the array of its three or four values) and
  // checks it; fails with Invalid carrying the reader's words (without the values it quotes) or
  // the check's.
  static Result<BinanceCredentials, SecretError> from_form(const json::Value& submitted);
  // The checks, in order; the first that fails gives its message.
  static Status<std::string> validate(const BinanceCredentials& credentials);
  // The compact text stored under "binance.credentials":
  // {"name":"binance.credentials","value":{"api_key":..,"environment":..,"key_type":..,"secret":..},"version":1}
  static Result<SecretText, SecretError> to_stored_text(const BinanceCredentials& credentials);
};

// A reader's message with the value it quotes left out ("unknown variant `x`, expected ..."
// reads "unknown variant, expected ..."): what a client submitted is never echoed.
std::string without_submitted_values(std::string message);

inline auto json_description(json::type_t<FormFieldKind>) {
  return json::enumeration<FormFieldKind>(
      {{FormFieldKind::text, "text"}, {FormFieldKind::secret, "secret"}, {FormFieldKind::choice, "choice"}});
}
inline auto json_description(json::type_t<SecretName>) {
  return json::enumeration<SecretName>({{SecretName::BinanceCredentials, "binance.credentials"}});
}
inline auto json_description(json::type_t<FormOption>) {
  using R = FormOption;
  return json::record<R>("FormOption", json::field("value", &R::value), json::field("label", &R::label));
}
inline auto json_description(json::type_t<FormField>) {
  using R = FormField;
  return json::record<R>("FormField", json::field("key", &R::key), json::field("label", &R::label),
                         json::field("kind", &R::kind), json::field("required", &R::required),
                         json::field("multiline", &R::multiline), json::field("help", &R::help),
                         json::field("options", &R::options), json::optional_field("default", &R::default_value));
}
inline auto json_description(json::type_t<SecretForm>) {
  using R = SecretForm;
  return json::record<R>("SecretForm", json::field("present", &R::present), json::field("name", &R::name),
                         json::field("title", &R::title), json::field("description", &R::description),
                         json::field("fields", &R::fields));
}
inline auto json_description(json::type_t<BinanceKeyType>) {
  return json::enumeration<BinanceKeyType>(
             {{BinanceKeyType::hmac, "hmac"}, {BinanceKeyType::ed25519, "ed25519"}, {BinanceKeyType::rsa, "rsa"}})
      .with_object_form();
}
inline auto json_description(json::type_t<BinanceEnvironment>) {
  return json::enumeration<BinanceEnvironment>(
             {{BinanceEnvironment::mainnet, "mainnet"}, {BinanceEnvironment::testnet, "testnet"}})
      .with_object_form();
}
inline auto json_description(json::type_t<BinanceCredentials>) {
  using R = BinanceCredentials;
  return json::record<R>("BinanceCredentials", json::field("api_key", &R::api_key), json::field("secret", &R::secret),
                         json::field("key_type", &R::key_type),
                         json::defaulted_field("environment", &R::environment, BinanceEnvironment::mainnet));
}

}  // namespace qv::engine::secrets

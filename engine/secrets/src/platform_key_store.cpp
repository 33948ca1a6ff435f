// The Secret Service back end, over libsecret's service API (the glib types stay in this file).
#include "quarvelline/engine/secrets/platform_key_store.h"

#include <libsecret/secret.h>

#include <mutex>

#include <fmt/format.h>

#include "quarvelline/base/log.h"

namespace qv::engine::secrets {
namespace {

constexpr log::Target kLog("SECRETS");
constexpr std::string_view kNoStore = "no credential store is available on this machine";
constexpr std::string_view kNotOurs = "the stored entry is not in the format this engine writes";

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.quarvelline.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The service connection, made once for the process; null when that failed.
SecretService* service() {
  static std::once_flag once;
  static SecretService* connected = nullptr;
  std::call_once(once, [] {
    GError* error = nullptr;
    connected = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (connected == nullptr) {
      kLog.debug("The Secret Service cannot be reached: {}", error != nullptr ? error->message : "no reason given");
    }
    if (error != nullptr) g_error_free(error);
  });
  return connected;
}

struct Attributes {
  GHashTable* table;
  Attributes(const std::string& target, const std::string& user)
      : table(secret_attributes_build(schema(), "target", target.c_str(), "user", user.c_str(), nullptr)) {}
  ~Attributes() {
    if (table != nullptr) g_hash_table_unref(table);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// The Secret Service's failure as the key store's.
KeyStoreError error_of(GError* error, std::string_view name) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown failure";
  if (error != nullptr && error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_NO_SUCH_OBJECT: return KeyStoreError::not_found(std::string(name));
      case SECRET_ERROR_IS_LOCKED: return KeyStoreError::unavailable(std::move(text));
      case SECRET_ERROR_INVALID_FILE_FORMAT:
      case SECRET_ERROR_PROTOCOL: return KeyStoreError::not_ours(std::string(name), std::string(kNotOurs));
      default: break;
    }
  }
  // The bus or the service went away, or never answered.
  if (error != nullptr && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR)) {
    return KeyStoreError::unavailable(std::move(text));
  }
  return KeyStoreError::failure(std::move(text));
}

}  // namespace

std::string PlatformKeyStore::target_of(std::string_view name) { return fmt::format("{}.{}", name, kPlatformService); }

Status<KeyStoreError> PlatformKeyStore::store(std::string_view name, std::string_view value) const {
  kLog.debug("Storing '{}' in the platform key store", name);
  SecretService* s = service();
  if (s == nullptr) return std::unexpected(KeyStoreError::unavailable(std::string(kNoStore)));
  const std::string user(name);
  Attributes attributes(target_of(name), user);
  // The value is copied into libsecret's own memory, which it wipes when it lets go of it.
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  const std::string label = fmt::format("{} ({})", user, kPlatformService);
  GError* error = nullptr;
  const gboolean stored = secret_service_store_sync(s, schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                                    label.c_str(), secret, nullptr, &error);
  secret_value_unref(secret);
  if (!stored) {
    KeyStoreError e = error_of(error, name);
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(e));
  }
  return {};
}

Status<KeyStoreError> PlatformKeyStore::remove(std::string_view name) const {
  kLog.debug("Deleting '{}' from the platform key store", name);
  SecretService* s = service();
  if (s == nullptr) return std::unexpected(KeyStoreError::unavailable(std::string(kNoStore)));
  Attributes attributes(target_of(name), std::string(name));
  GError* error = nullptr;
  const gboolean removed = secret_service_clear_sync(s, schema(), attributes.table, nullptr, &error);
  if (error != nullptr) {
    KeyStoreError e = error_of(error, name);
    g_error_free(error);
    return std::unexpected(std::move(e));
  }
  if (!removed) return std::unexpected(KeyStoreError::not_found(std::string(name)));
  return {};
}

Result<bool, KeyStoreError> PlatformKeyStore::contains(std::string_view name) const {
  SecretService* s = service();
  if (s == nullptr) return std::unexpected(KeyStoreError::unavailable(std::string(kNoStore)));
  Attributes attributes(target_of(name), std::string(name));
  GError* error = nullptr;
  SecretValue* found = secret_service_lookup_sync(s, schema(), attributes.table, nullptr, &error);
  if (error != nullptr) {
    if (found != nullptr) secret_value_unref(found);
    KeyStoreError e = error_of(error, name);
    g_error_free(error);
    if (e.kind() == KeyStoreError::Kind::NotFound) return false;
    return std::unexpected(std::move(e));
  }
  if (found == nullptr) return false;
  // Read back only to learn it is there; released (and wiped by libsecret) at once.
  secret_value_unref(found);
  return true;
}

}  // namespace qv::engine::secrets

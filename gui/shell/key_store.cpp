#include "key_store.h"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace qv::gui::shell {
namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "io.vospen.quarvelline.gui.Secret", SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

std::unexpected<Error> unavailable(GError* error) {
  std::string message = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return fail("The key store is not available: {}", message);
}

}  // namespace

bool is_key_store_key(std::string_view key) {
  if (key.empty() || key.size() > 512) return false;
  for (const char c : key) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

Result<std::optional<std::string>> key_store_get(std::string_view key) {
  const std::string k(key);
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "key", k.c_str(), nullptr);
  if (error) return unavailable(error);
  if (!value) return std::optional<std::string>{};
  std::string out(value);
  secret_password_free(value);
  return std::optional<std::string>(std::move(out));
}

Status<> key_store_set(std::string_view key, std::string_view value) {
  const std::string k(key), v(value);
  const std::string label = fmt::format("Quarvelline: {}", k);
  GError* error = nullptr;
  if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr, &error,
                                  "key", k.c_str(), nullptr)) {
    return unavailable(error);
  }
  return {};
}

Status<> key_store_remove(std::string_view key) {
  const std::string k(key);
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "key", k.c_str(), nullptr);
  if (error) return unavailable(error);
  return {};
}

}  // namespace qv::gui::shell

// Items made in a test's keyring beside the engine's own, as another program or the user would
// make them: for the tests of several items answering to one entry. libsecret only.
#pragma once

#include <libsecret/secret.h>

#include <string>

namespace qv::testing::keyring {

// A new item of the default collection under the target and user, replacing none; empty, or
// what went wrong.
inline std::string plant_item(const std::string& target, const std::string& user, const std::string& value) {
  GError* error = nullptr;
  auto failed = [&error](std::string_view what) {
    std::string why = std::string(what) + ": " + (error != nullptr ? error->message : "no reason given");
    if (error != nullptr) g_error_free(error);
    return why;
  };
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) return failed("no Secret Service");
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(service);
  if (collection == nullptr) return failed("no default collection");
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
  SecretValue* secret = secret_value_new(value.c_str(), -1, "text/plain");
  SecretItem* item = secret_item_create_sync(collection, nullptr, attributes, "planted", secret, SECRET_ITEM_CREATE_NONE,
                                             nullptr, &error);
  secret_value_unref(secret);
  g_hash_table_unref(attributes);
  g_object_unref(collection);
  if (item == nullptr) return failed("the item could not be made");
  g_object_unref(item);
  return {};
}

// Removes every item under the target and user, whoever made it; empty, or what went wrong.
inline std::string clear_items(const std::string& target, const std::string& user) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
  GError* error = nullptr;
  secret_password_clearv_sync(nullptr, attributes, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error == nullptr) return {};
  std::string why = error->message;
  g_error_free(error);
  return why;
}

}  // namespace qv::testing::keyring

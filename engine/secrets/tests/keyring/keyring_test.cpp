// The Secret Service back end against a real gnome-keyring: run by
// testing/keyring/run_with_keyring.sh only,
// which gives the program a session bus with the keyring unlocked on it.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "keyring/planted_items.h"
#include "quarvelline/engine/secrets/key_store.h"
#include "support/secrets_fixture.h"

namespace qv::engine::secrets {
namespace {

// How many items of the keyring carry exactly these attributes, and the value's length of the
// first, seen from outside our back end (a schema-less search of the session's Secret Service).
std::pair<int, std::size_t> items_with(const std::string& target, const std::string& user) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
  GError* error = nullptr;
  GList* items = secret_service_search_sync(
      nullptr, nullptr, attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  g_hash_table_unref(attributes);
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return {-1, 0};
  }
  int count = 0;
  std::size_t length = 0;
  for (GList* i = items; i != nullptr; i = i->next) {
    if (count++ == 0) {
      SecretValue* value = secret_item_get_secret(SECRET_ITEM(i->data));
      if (value != nullptr) {
        gsize size = 0;
        (void)secret_value_get(value, &size);
        length = size;
        secret_value_unref(value);
      }
    }
  }
  g_list_free_full(items, g_object_unref);
  return {count, length};
}

// Two items answer to the entry: which one is meant is the user's to say, so every operation
// fails with the count and the name and changes nothing; once one is gone, all work again.
TEST(KeyringTest, SeveralItemsAnsweringToAnEntryAreReportedAndLeftAsTheyAre) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run me through run_with_keyring.sh";
  const KeyStore store = KeyStore::platform();
  const std::string name = "binance.credentials";
  const std::string target = PlatformKeyStore::target_of(name);
  ASSERT_TRUE(store.store(name, "ours"));
  ASSERT_EQ(qv::testing::keyring::plant_item(target, name, "theirs"), "");
  ASSERT_EQ(items_with(target, name).first, 2);
  const KeyStoreError want = KeyStoreError::failure(
      "2 entries answer to 'binance.credentials'; resolve it in the platform key store");
  EXPECT_EQ(want.message(), "Key store failure: 2 entries answer to 'binance.credentials'; resolve it in the platform key store");
  EXPECT_EQ(store.contains(name), std::unexpected(want));
  EXPECT_EQ(store.store(name, "another"), std::unexpected(want));
  EXPECT_EQ(store.remove(name), std::unexpected(want));
  EXPECT_EQ(items_with(target, name).first, 2) << "nothing was stored over them or deleted";

  ASSERT_EQ(qv::testing::keyring::clear_items(target, name), "");
  ASSERT_EQ(qv::testing::keyring::plant_item(target, name, "theirs"), "");
  EXPECT_EQ(store.contains(name), true);
  ASSERT_TRUE(store.store(name, "replaced"));
  EXPECT_EQ(items_with(target, name), std::make_pair(1, std::string("replaced").size())) << "the one item took the value";
  ASSERT_TRUE(store.remove(name));
  EXPECT_EQ(items_with(target, name).first, 0);
}

TEST(KeyringTest, StoresReplacesAndDeletesAnEntryUnderItsTargetAndUser) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run me through run_with_keyring.sh";
  fixture::LogCapture logs;
  const KeyStore store = KeyStore::platform();
  const std::string name = "binance.credentials";
  EXPECT_EQ(store.contains(name), false);
  auto absent = store.remove(name);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), KeyStoreError::not_found(name));

  ASSERT_TRUE(store.store(name, "first-VALUE")) << store.store(name, "first-VALUE").error().message();
  EXPECT_EQ(store.contains(name), true);
  EXPECT_EQ(store.contains("another"), false);
  // A value far past the 2560 bytes of other platforms' stores is kept too.
  const std::string long_value(20000, 'x');
  ASSERT_TRUE(store.store(name, long_value));
  EXPECT_EQ(store.contains(name), true);
  EXPECT_EQ(PlatformKeyStore::target_of(name), "binance.credentials.QuarVelline");

  // One item under the target and user, holding the second value only.
  EXPECT_EQ(items_with("binance.credentials.QuarVelline", name), std::make_pair(1, long_value.size()));

  ASSERT_TRUE(store.remove(name));
  EXPECT_EQ(store.contains(name), false);
  EXPECT_EQ(items_with("binance.credentials.QuarVelline", name).first, 0);
  EXPECT_EQ(store.remove(name).error().kind(), KeyStoreError::Kind::NotFound);
  EXPECT_TRUE(logs.has("SECRETS", log::Level::debug, "Storing 'binance.credentials' in the platform key store"));
  EXPECT_TRUE(logs.has("SECRETS", log::Level::debug, "Deleting 'binance.credentials' from the platform key store"));
  EXPECT_FALSE(logs.mentions("VALUE"));
}

}  // namespace
}  // namespace qv::engine::secrets

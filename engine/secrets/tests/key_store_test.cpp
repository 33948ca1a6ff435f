// What every back end of the key store does alike, and the store operations over it.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "quarvelline/engine/secrets/key_store.h"
#include "quarvelline/engine/secrets/secret_store.h"
#include "support/secrets_fixture.h"

namespace qv::engine::secrets {
namespace {

// The fixture is built anew for each test, so the sealed file starts out absent and the captured
// log lines belong to one test.
class KeyStoreTest : public ::testing::Test {
 protected:
  // The back ends that need no session bus.
  std::vector<std::pair<std::string, KeyStore>> stores() {
    // Each store is paired with a label for SCOPED_TRACE, so a failure inside the shared loops
    // tells which back end it came from.
    std::vector<std::pair<std::string, KeyStore>> out;
    out.emplace_back("memory", KeyStore::memory());
    SealedFileSettings s;
    s.path = folder_.path() / "store.bin";
    // A fixed identity keeps the test independent of the machine it runs on.
    s.identity = "test-machine";
    s.file_system = &files::real_file_system();
    s.entropy = &system_entropy();
    auto sealed = SealedFileKeyStore::create(s);
    EXPECT_TRUE(sealed);
    // A failed creation is already recorded by the EXPECT above; leaving the store out lets the
    // memory back end still be tested.
    if (sealed) out.emplace_back("sealed file", KeyStore::sealed_file(std::move(*sealed)));
    return out;
  }
  fixture::TempFolder folder_;
  fixture::LogCapture logs_;
};

// Looking up an absent name is a plain false, while deleting one is an error of kind NotFound.
TEST_F(KeyStoreTest, EachBackEndStoresReplacesAndDeletesAndRefusesToDeleteWhatIsAbsent) {
  for (auto& [name, store] : stores()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(store.contains("a"), false);
    auto absent = store.remove("never");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), KeyStoreError::not_found("never"));
    EXPECT_EQ(absent.error().message(), "No entry named 'never' in the key store");
    ASSERT_TRUE(store.store("a", "1"));
    // The second store must replace the first: one remove below is then enough to make the name
    // absent, and another one fails.
    ASSERT_TRUE(store.store("a", "2"));
    EXPECT_EQ(store.contains("a"), true);
    ASSERT_TRUE(store.remove("a"));
    EXPECT_EQ(store.contains("a"), false);
    EXPECT_FALSE(store.remove("a"));
  }
}

TEST_F(KeyStoreTest, CredentialsAreSavedClearedAndReportedWithoutTheirValues) {
  for (auto& [name, store] : stores()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(has_binance_credentials(store), false);
    auto nothing = clear_binance_credentials(store);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message(), "No 'binance.credentials' is stored");
    EXPECT_EQ(nothing.error().kind(), SecretError::Kind::NotStored);

    // key_type and environment keep their defaults. Saving does not validate, so this record needs
    // no more than the two values searched for in the log.
    BinanceCredentials c;
    c.api_key = "APIKEYVALUE";
    c.secret = "SECRETVALUE";
    ASSERT_TRUE(save_binance_credentials(store, c));
    EXPECT_EQ(has_binance_credentials(store), true);
    ASSERT_TRUE(clear_binance_credentials(store));
    EXPECT_EQ(has_binance_credentials(store), false);
  }
  EXPECT_TRUE(logs_.has("SECRETS", log::Level::info, "Stored 'binance.credentials'"));
  EXPECT_TRUE(logs_.has("SECRETS", log::Level::info, "Cleared 'binance.credentials'"));
  // Checked after the loop, so the lines logged by both back ends are covered.
  EXPECT_FALSE(logs_.mentions("APIKEYVALUE"));
  EXPECT_FALSE(logs_.mentions("SECRETVALUE"));
}

TEST_F(KeyStoreTest, ErrorsHaveTheirDisplayTexts) {
  struct Case {
    KeyStoreError error;
    std::string want;
  };
  const Case cases[] = {
      {KeyStoreError::not_found("n"), "No entry named 'n' in the key store"},
      {KeyStoreError::unavailable("m"), "The platform key store is unavailable: m"},
      {KeyStoreError::refused("n", "m"), "The platform key store refused the entry 'n': m"},
      {KeyStoreError::not_ours("n", "m"), "The entry 'n' is not a secret this engine wrote: m"},
      {KeyStoreError::failure("m"), "Key store failure: m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.want);
    // Wrapping a key store error in a SecretError adds no prefix: the message stays the same.
    EXPECT_EQ(SecretError::key_store(c.error).message(), c.want);
  }
  EXPECT_EQ(SecretError::unknown_secret("Binance.Credentials").message(), "There is no secret named 'Binance.Credentials'");
  EXPECT_EQ(SecretError::invalid(SecretName::BinanceCredentials, "api_key is empty").message(),
            "'binance.credentials' is not valid: api_key is empty");
  EXPECT_EQ(SecretError::encoding("x").message(), "Encoding failure: x");
  EXPECT_EQ(secret_name_of("binance.credentials"), SecretName::BinanceCredentials);
  // The lookup is exact: neither another case nor a trailing space is forgiven.
  EXPECT_EQ(secret_name_of("Binance.Credentials"), std::nullopt);
  EXPECT_EQ(secret_name_of("binance.credentials "), std::nullopt);
}

}  // namespace
}  // namespace qv::engine::secrets

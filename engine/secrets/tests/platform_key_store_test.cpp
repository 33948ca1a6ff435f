// The Secret Service back end where no session bus can be reached: every operation is
// Unavailable, and the first failed connection is not tried again. (The back end against a real
// keyring: keyring/keyring_test.cpp.)
#include <stdlib.h>

#include <gtest/gtest.h>

#include "quarvelline/engine/secrets/key_store.h"
#include "quarvelline/engine/secrets/secret_store.h"
#include "support/secrets_fixture.h"

namespace qv::engine::secrets {
namespace {

TEST(PlatformKeyStoreTest, WithoutAReachableSecretServiceEveryOperationIsUnavailable) {
  fixture::TempFolder folder;
  // A bus address where nothing listens, and no display to start one for.
  const std::string address = "unix:path=" + (folder.path() / "no-bus").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::unsetenv("DISPLAY");
  const KeyStore store = KeyStore::platform();
  const KeyStoreError want =
      KeyStoreError::unavailable("no credential store is available on this machine");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(store.contains("binance.credentials"), std::unexpected(want));
    EXPECT_EQ(store.store("binance.credentials", "v"), std::unexpected(want));
    EXPECT_EQ(store.remove("binance.credentials"), std::unexpected(want));
  }
  EXPECT_EQ(want.message(), "The platform key store is unavailable: no credential store is available on this machine");
  auto saved = clear_binance_credentials(store);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), SecretError::key_store(want));
}

}  // namespace
}  // namespace qv::engine::secrets

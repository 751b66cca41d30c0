// No Secret Service on the session bus (run under with_keyring --no-keyring): every call is a
// platform failure, which the identity plugin answers "secure-store-unavailable".
#include <gtest/gtest.h>

#include "desktop/mirel_identity/storage.hpp"
#include "desktop/secret_store/secret_store.hpp"

namespace {

using desktop::secret_store::SecretError;

TEST(KeychainAbsent, EveryCallIsUnavailable) {
  auto store = desktop::secret_store::make_libsecret_store();
  EXPECT_EQ(store->get("svc", "owner/x").error(), SecretError::kPlatformFailure);
  EXPECT_EQ(store->set("svc", "owner/x", "s").error(), SecretError::kPlatformFailure);
  EXPECT_EQ(store->remove("svc", "owner/x").error(), SecretError::kPlatformFailure);
  EXPECT_EQ(desktop::mirel_identity::keychain_code(SecretError::kPlatformFailure), "secure-store-unavailable");
}

}  // namespace

#pragma once
// The keychain: generic secrets stored, read and deleted by (service, account). One interface,
// so a platform keychain can stand beside the Secret Service backend without touching callers.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace desktop::secret_store {

// One kind per way a keychain can fail; callers map them to their own codes.
enum class SecretError {
  kNoAccess,         // the store or the entry is locked, or access was refused
  kNoEntry,          // nothing stored for the service and account
  kBadEncoding,      // the stored data is not UTF-8 text
  kAmbiguous,        // several entries match
  kPlatformFailure,  // no store, a bus or service failure, a value or attribute refused, anything else
};

std::string_view describe(SecretError error);

// Secret texts come back in plain std::string; callers wipe them when done.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::expected<std::string, SecretError> get(std::string_view service, std::string_view account) = 0;
  // Creates the entry or replaces the secret of the one existing entry.
  virtual std::expected<void, SecretError> set(std::string_view service, std::string_view account,
                                               std::string_view secret) = 0;
  // kNoEntry when there is nothing to delete.
  virtual std::expected<void, SecretError> remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service (libsecret) on the session bus: items of the schema "com.quellan.Secret"
// with the attributes "service" and "account", in the default collection. Reads search without
// unlocking, so a locked match is kNoAccess and no prompt is shown.
std::unique_ptr<SecretStore> make_libsecret_store();

}  // namespace desktop::secret_store

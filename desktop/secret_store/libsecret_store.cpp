// The Secret Service backend of SecretStore, on libsecret's synchronous calls (the callers run on
// a blocking worker). Nothing here unlocks or prompts: a locked match is reported as such.

// The object-path calls are marked unstable by libsecret; they have kept their form since 0.7.
#define SECRET_WITH_UNSTABLE 1
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <cstring>

#include "desktop/secret_store/secret_store.hpp"

namespace desktop::secret_store {

std::string_view describe(SecretError error) {
  switch (error) {
    case SecretError::kNoAccess: return "the keychain is locked or refused access";
    case SecretError::kNoEntry: return "no keychain entry";
    case SecretError::kBadEncoding: return "the keychain entry is not UTF-8 text";
    case SecretError::kAmbiguous: return "several keychain entries match";
    case SecretError::kPlatformFailure: return "the keychain is unavailable";
  }
  return "the keychain is unavailable";
}

namespace {

const SecretSchema* schema() {
  static const SecretSchema made = [] {
    SecretSchema s;
    std::memset(&s, 0, sizeof s);
    s.name = "com.quellan.desktop.GenericPassword";
    // Entries are found by their service and account alone, whoever wrote them.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &made;
}

SecretError map_error(GError* error) {
  SecretError out = SecretError::kPlatformFailure;
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED))
    out = SecretError::kNoAccess;
  else if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT))
    out = SecretError::kNoEntry;
  g_error_free(error);
  return out;
}

struct Attributes {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  std::string service, account;
  Attributes(std::string_view s, std::string_view a) : service(s), account(a) {
    g_hash_table_insert(table, const_cast<char*>("service"), service.data());
    g_hash_table_insert(table, const_cast<char*>("account"), account.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
};

// The object paths SearchItems answers, split by the service into unlocked and locked ones. The
// answer comes from the service each time: item proxies cache their Locked property, which goes
// stale without a running main loop.
struct Paths {
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  ~Paths() {
    g_strfreev(unlocked);
    g_strfreev(locked);
  }
  static std::size_t count(gchar** v) { return v == nullptr ? 0 : g_strv_length(v); }
  std::size_t size() const { return count(unlocked) + count(locked); }
  bool any_locked() const { return count(locked) > 0; }
  const char* only() const { return count(unlocked) > 0 ? unlocked[0] : locked[0]; }
};

std::expected<SecretService*, SecretError> service() {
  GError* error = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (s == nullptr) return std::unexpected(error ? map_error(error) : SecretError::kPlatformFailure);
  return s;
}

// Every entry of (service, account), locked ones included; nothing is unlocked. The one match,
// or the failure that several, a locked one or none (when `need_one`) make.
std::expected<const char*, SecretError> find_one(SecretService* s, const Attributes& attrs, Paths& paths,
                                                 bool need_one) {
  GError* error = nullptr;
  if (!secret_service_search_for_dbus_paths_sync(s, schema(), attrs.table, nullptr, &paths.unlocked, &paths.locked,
                                                 &error))
    return std::unexpected(error ? map_error(error) : SecretError::kPlatformFailure);
  if (paths.size() > 1) return std::unexpected(SecretError::kAmbiguous);
  if (paths.size() == 0) {
    if (need_one) return std::unexpected(SecretError::kNoEntry);
    return nullptr;
  }
  if (paths.any_locked()) return std::unexpected(SecretError::kNoAccess);
  return paths.only();
}

class LibsecretStore final : public SecretStore {
 public:
  std::expected<std::string, SecretError> get(std::string_view service_name, std::string_view account) override {
    auto s = service();
    if (!s) return std::unexpected(s.error());
    Attributes attrs(service_name, account);
    Paths paths;
    auto path = find_one(*s, attrs, paths, true);
    if (!path) return unref(*s, std::unexpected(path.error()));
    GError* error = nullptr;
    SecretValue* value = secret_service_get_secret_for_dbus_path_sync(*s, *path, nullptr, &error);
    if (value == nullptr) return unref(*s, std::unexpected(error ? map_error(error) : SecretError::kPlatformFailure));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::expected<std::string, SecretError> out;
    if (g_utf8_validate(bytes, static_cast<gssize>(length), nullptr))
      out = std::string(bytes, length);
    else
      out = std::unexpected(SecretError::kBadEncoding);
    secret_value_unref(value);
    return unref(*s, std::move(out));
  }

  std::expected<void, SecretError> set(std::string_view service_name, std::string_view account,
                                       std::string_view secret) override {
    auto s = service();
    if (!s) return std::unexpected(s.error());
    Attributes attrs(service_name, account);
    Paths paths;
    auto path = find_one(*s, attrs, paths, false);
    if (!path) return unref(*s, std::unexpected(path.error()));
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    std::expected<void, SecretError> out;
    if (*path != nullptr) {
      SecretItem* item = secret_item_new_for_dbus_path_sync(*s, *path, SECRET_ITEM_NONE, nullptr, &error);
      if (item == nullptr) {
        out = std::unexpected(error ? map_error(error) : SecretError::kPlatformFailure);
      } else {
        if (!secret_item_set_secret_sync(item, value, nullptr, &error)) out = std::unexpected(map_error(error));
        g_object_unref(item);
      }
    } else {
      // A locked default collection refuses the creation with IsLocked: no prompt is asked for.
      SecretCollection* collection = secret_collection_for_alias_sync(*s, SECRET_COLLECTION_DEFAULT,
                                                                      SECRET_COLLECTION_NONE, nullptr, &error);
      if (collection == nullptr) {
        out = std::unexpected(error ? map_error(error) : SecretError::kPlatformFailure);
      } else {
        const std::string label = attrs.service + " " + attrs.account;
        SecretItem* item = secret_item_create_sync(collection, schema(), attrs.table, label.c_str(), value,
                                                   SECRET_ITEM_CREATE_NONE, nullptr, &error);
        if (item == nullptr)
          out = std::unexpected(error ? map_error(error) : SecretError::kPlatformFailure);
        else
          g_object_unref(item);
        g_object_unref(collection);
      }
    }
    secret_value_unref(value);
    return unref(*s, std::move(out));
  }

  std::expected<void, SecretError> remove(std::string_view service_name, std::string_view account) override {
    auto s = service();
    if (!s) return std::unexpected(s.error());
    Attributes attrs(service_name, account);
    Paths paths;
    auto path = find_one(*s, attrs, paths, true);
    if (!path) return unref(*s, std::unexpected(path.error()));
    GError* error = nullptr;
    if (!secret_service_delete_item_dbus_path_sync(*s, *path, nullptr, &error))
      return unref(*s, std::unexpected(map_error(error)));
    return unref(*s, std::expected<void, SecretError>{});
  }

 private:
  template <class T>
  static T unref(SecretService* s, T value) {
    g_object_unref(s);
    return value;
  }
};

}  // namespace

std::unique_ptr<SecretStore> make_libsecret_store() { return std::make_unique<LibsecretStore>(); }

}  // namespace desktop::secret_store

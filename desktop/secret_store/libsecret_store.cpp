// The Secret Service backend of SecretStore, on libsecret's synchronous calls (the callers run on
// a blocking worker). Nothing here unlocks or prompts: a locked match is reported as such.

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

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
  std::size_t size() const { return g_list_length(items); }
  SecretItem* first() const { return SECRET_ITEM(items->data); }
};

std::expected<SecretService*, SecretError> service() {
  GError* error = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (s == nullptr) return std::unexpected(error ? map_error(error) : SecretError::kPlatformFailure);
  return s;
}

// Every entry of (service, account), locked ones included; nothing is unlocked.
std::expected<void, SecretError> search(SecretService* s, const Attributes& attrs, bool load, ItemList& out) {
  GError* error = nullptr;
  const int flags = SECRET_SEARCH_ALL | (load ? SECRET_SEARCH_LOAD_SECRETS : 0);
  out.items = secret_service_search_sync(s, schema(), attrs.table, static_cast<SecretSearchFlags>(flags), nullptr, &error);
  if (error != nullptr) return std::unexpected(map_error(error));
  return {};
}

class LibsecretStore final : public SecretStore {
 public:
  std::expected<std::string, SecretError> get(std::string_view service_name, std::string_view account) override {
    auto s = service();
    if (!s) return std::unexpected(s.error());
    Attributes attrs(service_name, account);
    ItemList items;
    if (auto r = search(*s, attrs, true, items); !r) return unref(*s, std::unexpected(r.error()));
    if (items.size() == 0) return unref(*s, std::unexpected(SecretError::kNoEntry));
    if (items.size() > 1) return unref(*s, std::unexpected(SecretError::kAmbiguous));
    SecretItem* item = items.first();
    if (secret_item_get_locked(item)) return unref(*s, std::unexpected(SecretError::kNoAccess));
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) {
      GError* error = nullptr;
      GList one{item, nullptr, nullptr};
      if (!secret_item_load_secrets_sync(&one, nullptr, &error)) return unref(*s, std::unexpected(map_error(error)));
      value = secret_item_get_secret(item);
      if (value == nullptr) return unref(*s, std::unexpected(SecretError::kPlatformFailure));
    }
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
    ItemList items;
    if (auto r = search(*s, attrs, false, items); !r) return unref(*s, std::unexpected(r.error()));
    if (items.size() > 1) return unref(*s, std::unexpected(SecretError::kAmbiguous));
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    std::expected<void, SecretError> out;
    if (items.size() == 1) {
      if (secret_item_get_locked(items.first()))
        out = std::unexpected(SecretError::kNoAccess);
      else if (!secret_item_set_secret_sync(items.first(), value, nullptr, &error))
        out = std::unexpected(map_error(error));
    } else {
      SecretCollection* collection = secret_collection_for_alias_sync(*s, SECRET_COLLECTION_DEFAULT,
                                                                      SECRET_COLLECTION_NONE, nullptr, &error);
      if (collection == nullptr) {
        out = std::unexpected(error ? map_error(error) : SecretError::kPlatformFailure);
      } else {
        if (secret_collection_get_locked(collection)) {
          out = std::unexpected(SecretError::kNoAccess);
        } else {
          const std::string label = attrs.service + " " + attrs.account;
          SecretItem* item = secret_item_create_sync(collection, schema(), attrs.table, label.c_str(), value,
                                                     SECRET_ITEM_CREATE_NONE, nullptr, &error);
          if (item == nullptr)
            out = std::unexpected(error ? map_error(error) : SecretError::kPlatformFailure);
          else
            g_object_unref(item);
        }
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
    ItemList items;
    if (auto r = search(*s, attrs, false, items); !r) return unref(*s, std::unexpected(r.error()));
    if (items.size() == 0) return unref(*s, std::unexpected(SecretError::kNoEntry));
    if (items.size() > 1) return unref(*s, std::unexpected(SecretError::kAmbiguous));
    if (secret_item_get_locked(items.first())) return unref(*s, std::unexpected(SecretError::kNoAccess));
    GError* error = nullptr;
    if (!secret_item_delete_sync(items.first(), nullptr, &error)) return unref(*s, std::unexpected(map_error(error)));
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

// The keychain table, run against the Secret Service (gnome-keyring on a private bus, under
// with_keyring) and against the fake: round trip, missing, locked, ambiguous and badly encoded
// entries, deletion, and what the identity plugin makes of each.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>

#include "base/json/json.hpp"
#include "desktop/mirel_identity/identity.hpp"
#include "sdk/config/config.hpp"
#include "support/fake_secret_store.hpp"

namespace {

using desktop::secret_store::SecretError;
using desktop::secret_store::SecretStore;
namespace mi = desktop::mirel_identity;
namespace json = base::json;

// Runs one set of expectations against two stores, an in-memory fake and the real libsecret one,
// so that the fake cannot drift from the behaviour other tests rely on it for. Each Backend
// bundles a way to make its store with two hooks that arrange what the store's own interface
// cannot: raw or duplicate entries, and a locked collection. The Keychain fixture builds a store
// from its Backend before each test, and the tests then use that store through the SecretStore
// interface. Locking comes after a test's writes, because no hook unlocks again.
const std::string kService = "com.quellan.test.mirel";

// What a test arranges behind the store's back.
struct Backend {
  // Becomes part of the test name and of a directory name, so it must be unique and keep to the
  // letters, digits and underscores that GoogleTest accepts.
  std::string name;
  // Called once per test, from SetUp.
  std::function<std::unique_ptr<SecretStore>()> make;
  // Stores raw bytes for (service, account), beside any entry already there.
  std::function<void(SecretStore&, const std::string&, const std::string&, std::string_view)> add_raw;
  // Makes later calls on the store fail with kNoAccess until the test ends.
  std::function<void(SecretStore&)> lock;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the object's
// raw bytes.
void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

// --- libsecret arrangement, straight through its API.
const SecretSchema* test_schema() {
  // A function-local static is built once and keeps its address, so the returned pointer stays
  // valid for the whole run.
  static const SecretSchema made = [] {
    SecretSchema s;
    // Zeroing leaves a null name after the two attributes set below, which is how libsecret finds
    // the end of the list.
    std::memset(&s, 0, sizeof s);
    s.name = "com.quellan.test.Raw";
    // Matching then goes by the attributes alone and ignores the schema name.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &made;
}

// The store argument goes unused because the entry is written to the service directly, bypassing
// any check that set makes. A failed ASSERT leaves only this function, not the calling test.
void libsecret_add_raw(SecretStore&, const std::string& service, const std::string& account, std::string_view bytes) {
  GError* error = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  ASSERT_NE(s, nullptr);
  SecretCollection* c =
      secret_collection_for_alias_sync(s, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(c, nullptr);
  // The table has no destroy functions and only borrows its strings. That is enough here, since
  // service and account outlive the synchronous call; the casts merely satisfy GLib's untyped
  // pointers.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  // The length is passed explicitly, as a string_view need not end in a NUL.
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  // SECRET_ITEM_CREATE_NONE adds a second item when one with the same attributes exists; the
  // replace flag would overwrite it, and no duplicate could be arranged.
  SecretItem* item = secret_item_create_sync(c, test_schema(), attrs, "raw", value, SECRET_ITEM_CREATE_NONE, nullptr, &error);
  EXPECT_NE(item, nullptr) << (error ? error->message : "");
  if (item) g_object_unref(item);
  secret_value_unref(value);
  g_hash_table_unref(attrs);
  g_object_unref(c);
  g_object_unref(s);
}

// Debian's secret-tool lock crashes; the collection is locked through the API instead.
void libsecret_lock(SecretStore&) {
  GError* error = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(s, nullptr);
  SecretCollection* c =
      secret_collection_for_alias_sync(s, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(c, nullptr);
  // A one-element list on the stack, so there is no list node to free afterwards.
  GList objects{c, nullptr, nullptr};
  GList* locked = nullptr;
  const gint n = secret_service_lock_sync(s, &objects, nullptr, &locked, &error);
  // The call returns how many objects were locked, so 1 confirms that the default collection is
  // among them.
  EXPECT_EQ(n, 1) << (error ? error->message : "");
  // The list and a reference on each of its objects belong to the caller, so both are released.
  g_list_free_full(locked, g_object_unref);
  g_object_unref(c);
  g_object_unref(s);
}

// The cast is unchecked and valid only for a store made by the "fake" backend, whose hooks are its
// only users.
desktop::test::FakeSecretStore& fake(SecretStore& store) { return static_cast<desktop::test::FakeSecretStore&>(store); }

std::vector<Backend> backends() {
  return {
      {"fake", [] { return std::make_unique<desktop::test::FakeSecretStore>(); },
       [](SecretStore& s, const std::string& service, const std::string& account, std::string_view bytes) {
         auto& f = fake(s);
         desktop::test::FakeKey key{service, account};
         // entries holds one value per key, so a duplicate is recorded in a separate set. This
         // test has to precede the assignment below, or the first add would already count as a
         // duplicate: "one" is just stored, then "two" finds the key and marks it.
         if (f.entries.contains(key)) f.duplicated.insert(key);
         f.entries[key] = std::string(bytes);
       },
       [](SecretStore& s) { fake(s).locked = true; }},
      {"libsecret", [] { return desktop::secret_store::make_libsecret_store(); }, libsecret_add_raw, libsecret_lock},
  };
}

class Keychain : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { store_ = GetParam().make(); }
  std::unique_ptr<SecretStore> store_;
};

TEST_P(Keychain, WriteReadBackReplaceAndDelete) {
  EXPECT_EQ(store_->get(kService, "owner/x").error(), SecretError::kNoEntry);
  EXPECT_EQ(store_->remove(kService, "owner/x").error(), SecretError::kNoEntry);
  ASSERT_TRUE(store_->set(kService, "owner/x", "first"));
  EXPECT_EQ(*store_->get(kService, "owner/x"), "first");
  // Must replace and not add: a second entry for the same account would make the next get
  // ambiguous. The three bytes e2 82 ac show that multi-byte UTF-8 survives the round trip.
  ASSERT_TRUE(store_->set(kService, "owner/x", "second \xe2\x82\xac"));
  EXPECT_EQ(*store_->get(kService, "owner/x"), "second \xe2\x82\xac");
  // Service and account both select the entry.
  EXPECT_EQ(store_->get(kService + ".other", "owner/x").error(), SecretError::kNoEntry);
  EXPECT_EQ(store_->get(kService, "owner/y").error(), SecretError::kNoEntry);
  ASSERT_TRUE(store_->remove(kService, "owner/x"));
  EXPECT_EQ(store_->get(kService, "owner/x").error(), SecretError::kNoEntry);
}

TEST_P(Keychain, DuplicatesAndNonUtf8AreInvalid) {
  GetParam().add_raw(*store_, kService, "agent/dup", "one");
  GetParam().add_raw(*store_, kService, "agent/dup", "two");
  EXPECT_EQ(store_->get(kService, "agent/dup").error(), SecretError::kAmbiguous);
  // Writing is refused as well, so set does not pick one of the two entries to overwrite.
  EXPECT_EQ(store_->set(kService, "agent/dup", "three").error(), SecretError::kAmbiguous);
  // The byte ff cannot occur anywhere in UTF-8, so this value can never decode.
  GetParam().add_raw(*store_, kService, "agent/bin", "\xff\xfe\x00\x01");
  EXPECT_EQ(store_->get(kService, "agent/bin").error(), SecretError::kBadEncoding);
  EXPECT_EQ(mi::keychain_code(SecretError::kAmbiguous), "invalid-key");
  EXPECT_EQ(mi::keychain_code(SecretError::kBadEncoding), "invalid-key");
}

TEST_P(Keychain, ALockedCollectionIsLockedKeyWithoutAPrompt) {
  // Written while the collection is still open, so the failures below come from the lock and not
  // from a missing entry.
  ASSERT_TRUE(store_->set(kService, "owner/x", "secret"));
  GetParam().lock(*store_);
  EXPECT_EQ(store_->get(kService, "owner/x").error(), SecretError::kNoAccess);
  EXPECT_EQ(store_->set(kService, "owner/x", "other").error(), SecretError::kNoAccess);
  // Creating an entry is refused just like changing one.
  EXPECT_EQ(store_->set(kService, "owner/new", "other").error(), SecretError::kNoAccess);
  EXPECT_EQ(store_->remove(kService, "owner/x").error(), SecretError::kNoAccess);
  EXPECT_EQ(mi::keychain_code(SecretError::kNoAccess), "locked-key");
}

// The identity plugin over this keychain: import, an nsec agent key rewritten as hex by prepare,
// and status once the collection is locked.
TEST_P(Keychain, IdentityOverThisKeychain) {
  // The backend name and process id keep the two variants and parallel runs out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("mirel-keychain-" + GetParam().name + std::to_string(::getpid()));
  // Storage gets a plain pointer; the fixture keeps ownership and outlives this local.
  mi::Storage storage{dir / "mirel.json", kService, store_.get(), nullptr};
  mi::IdentityState state;
  // The decoded action is dereferenced unchecked, so the text must be a valid action.
  auto run = [&](const char* text) { return mi::dispatch(state, storage, *mi::decode_action_text(text)); };
  const auto owner = relay::nostr::Keys::generate();
  const auto agent = relay::nostr::Keys::generate();
  auto imported = mi::dispatch(state, storage,
                               *mi::decode_action(json::Object{{"kind", "import"}, {"nsec", mi::secret_key_nsec(owner)}}));
  ASSERT_TRUE(imported);
  EXPECT_EQ(*imported->find("status")->if_string(), "ready");
  const std::string scope(64, '7');
  // Placed directly in the keychain in nsec form, under the account that prepare will look up for
  // this scope.
  ASSERT_TRUE(store_->set(kService, "agent/" + scope, mi::secret_key_nsec(agent)));
  // prepare needs the ticket that begin returns.
  auto ticket = run(R"({"kind":"begin","context":"0000000000000000000000000000000000000000000000000000000000000000"})");
  auto prepared = mi::dispatch(state, storage,
                               *mi::decode_action(json::Object{{"kind", "prepare"},
                                                               {"ticket", *ticket->if_string()},
                                                               {"scope", scope},
                                                               {"name", "A"},
                                                               {"relay", "wss://" + std::string(sdk::config::kMirelRelayHosts[2])},
                                                               {"original", nullptr}}));
  ASSERT_TRUE(prepared) << prepared.error();
  // Same account, same key, but now stored as hex, so prepare wrote the entry back.
  EXPECT_EQ(*store_->get(kService, "agent/" + scope), mi::secret_key_hex(agent));
  GetParam().lock(*store_);
  // The lock shows up as a status value in a successful answer, not as a failed dispatch.
  EXPECT_EQ(*run(R"({"kind":"status"})")->find("status")->if_string(), "locked-key");
  std::filesystem::remove_all(dir);
}

// The name function makes the variants readable, for example
// Backends/Keychain.IdentityOverThisKeychain/fake instead of a trailing index.
INSTANTIATE_TEST_SUITE_P(Backends, Keychain, ::testing::ValuesIn(backends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace

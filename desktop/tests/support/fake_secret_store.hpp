/*
 * Secrets live in a map keyed by service and account, and get, set and remove run their checks in
 * the same order: count the call, store-wide failures, the failure injected for that call, a
 * duplicated key, then the map itself. Tests choose a failure through the public fields and read
 * `entries` and the counters afterwards. Nothing is locked, so calls from several threads must be
 * serialised by the caller.
 */
#pragma once
// An in-memory SecretStore that can be told to fail: locked, unavailable, ambiguous or badly
// encoded entries, a read-back that differs from what was written, and a failure of one call.

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "desktop/secret_store/secret_store.hpp"

namespace desktop::test {

class FakeSecretStore final : public secret_store::SecretStore {
 public:
  using Key = std::pair<std::string, std::string>;
  using Error = secret_store::SecretError;

  std::map<Key, std::string> entries;
  std::set<Key> duplicated;  // entries that exist twice
  bool locked = false;
  bool unavailable = false;
  bool corrupt_readback = false;  // the next get after a set returns other bytes
  std::optional<Error> fail_get, fail_set, fail_remove;  // for every call while set
  int gets = 0, sets = 0, removes = 0;
  bool throw_on_get = false;  // an unexpected failure inside an action

  std::expected<std::string, Error> get(std::string_view service, std::string_view account) override {
    // Counted first, so refused and throwing calls are included.
    ++gets;
    if (throw_on_get) throw std::runtime_error("fake keychain failure");
    if (auto e = common()) return std::unexpected(*e);
    if (fail_get) return std::unexpected(*fail_get);
    Key key{std::string(service), std::string(account)};
    // Checked before the lookup, so a key listed only in `duplicated` is ambiguous rather than
    // absent.
    if (duplicated.contains(key)) return std::unexpected(Error::kAmbiguous);
    auto it = entries.find(key);
    if (it == entries.end()) return std::unexpected(Error::kNoEntry);
    // set() stores any bytes; a bad encoding shows only when the entry is read.
    if (!valid_utf8(it->second)) return std::unexpected(Error::kBadEncoding);
    // One wrong answer per set: the next get that comes this far returns the secret with an extra
    // "0", the one after it the stored bytes. A get that fails earlier leaves it pending, and it
    // is not tied to the key that was set.
    if (readback_pending_) {
      readback_pending_ = false;
      return it->second + "0";
    }
    return it->second;
  }

  std::expected<void, Error> set(std::string_view service, std::string_view account, std::string_view secret) override {
    ++sets;
    if (auto e = common()) return std::unexpected(*e);
    if (fail_set) return std::unexpected(*fail_set);
    Key key{std::string(service), std::string(account)};
    if (duplicated.contains(key)) return std::unexpected(Error::kAmbiguous);
    entries[key] = std::string(secret);
    // Assigned on each successful set, so a set with corrupt_readback off cancels a wrong answer
    // still pending.
    readback_pending_ = corrupt_readback;
    return {};
  }

  std::expected<void, Error> remove(std::string_view service, std::string_view account) override {
    ++removes;
    if (auto e = common()) return std::unexpected(*e);
    if (fail_remove) return std::unexpected(*fail_remove);
    Key key{std::string(service), std::string(account)};
    if (duplicated.contains(key)) return std::unexpected(Error::kAmbiguous);
    if (entries.erase(key) == 0) return std::unexpected(Error::kNoEntry);
    return {};
  }

 private:
  // When both flags are set, unavailable wins over locked.
  std::optional<Error> common() const {
    if (unavailable) return Error::kPlatformFailure;
    if (locked) return Error::kNoAccess;
    return std::nullopt;
  }
  static bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      // The lead byte gives the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3. A stray
      // continuation byte such as 0x80 matches no pattern and gives 0, which is rejected.
      std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (n == 0 || i + n > s.size()) return false;
      // Following bytes must have 10 as their top two bits; the length check above keeps i + k
      // inside the string.
      for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
      i += n;
    }
    return true;
  }
  bool readback_pending_ = false;
};

using FakeKey = FakeSecretStore::Key;

}  // namespace desktop::test

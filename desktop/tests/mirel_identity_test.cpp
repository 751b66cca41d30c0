// The relay identity's dispatcher and actions over a temporary data directory and a fake keychain:
// owner import and removal, tickets and the gate, a binding's whole life, decoding refusals,
// the document's layout and limits, and what a failed step leaves behind.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "desktop/mirel_identity/identity.hpp"
#include "desktop/mirel_identity/relay_url.hpp"
#include "relay/mirel_sdk/nip_oa.hpp"
#include "relay/nostr/nip44.hpp"
#include "sdk/config/config.hpp"
#include "support/fake_secret_store.hpp"

namespace {

namespace json = base::json;
namespace enc = base::encode;
namespace mi = desktop::mirel_identity;
using relay::nostr::Keys;

const std::string kService = "com.quellan.desktop.mirel";
const std::string kRelay = "wss://" + std::string(sdk::config::kMirelRelayHosts[0]);
const std::string kScope(64, 'a');
const std::string kContext(64, 'c');

std::string nsec_of(const Keys& k) { return mi::secret_key_nsec(k); }

json::Value parse(std::string_view text) { return *json::parse(text); }

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirel-identity-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    storage_.document = dir_ / "data" / "mirel.json";
    storage_.service = kService;
    storage_.keychain = &keychain_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  mi::Outcome<json::Value> run(const json::Value& action) {
    auto decoded = mi::decode_action(action);
    EXPECT_TRUE(decoded) << decoded.error();
    return mi::dispatch(state_, storage_, *decoded);
  }
  json::Value ok(const json::Value& action) {
    auto r = run(action);
    EXPECT_TRUE(r) << json::write_compact(action) << " -> " << (r ? "" : r.error());
    return r ? *r : json::Value();
  }
  std::string err(const json::Value& action) {
    auto r = run(action);
    EXPECT_FALSE(r) << json::write_compact(action) << " answered " << (r ? json::write_compact(*r) : "");
    return r ? std::string("<ok>") : std::string(r.error());
  }
  std::string file() {
    std::ifstream in(storage_.document);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string status() { return *ok(json::Object{{"kind", "status"}}).find("status")->if_string(); }
  std::string begin() { return *ok(json::Object{{"kind", "begin"}, {"context", kContext}}).if_string(); }
  json::Object scoped(std::string_view kind, const std::string& ticket) {
    return json::Object{{"kind", kind}, {"ticket", ticket}, {"scope", kScope}};
  }
  json::Value prepare(const std::string& ticket, std::string name = "Agent", std::string relay = kRelay,
                      json::Value original = json::Object{{"env", json::Object{}}}) {
    auto a = scoped("prepare", ticket);
    a.set("name", std::move(name));
    a.set("relay", std::move(relay));
    a.set("original", std::move(original));
    return a;
  }
  json::Value agent_record(const std::string& ticket) { return ok(scoped("agent", ticket)); }
  std::pair<bool, bool> flags(const std::string& ticket) {
    auto r = agent_record(ticket);
    return {*r.find("pending")->if_bool(), *r.find("desired_enabled")->if_bool()};
  }
  std::string owner_id() { return *parse(file()).find("identity")->find("id")->if_string(); }

  std::filesystem::path dir_;
  desktop::test::FakeSecretStore keychain_;
  mi::Storage storage_;
  mi::IdentityState state_;
  Keys owner_ = Keys::generate();
};

TEST_F(Identity, StatusOnAFreshInstallAndOnAnUnreadableFile) {
  EXPECT_EQ(json::write_compact(ok(json::Object{{"kind", "status"}})), R"({"supported":true,"status":"not-configured"})");
  std::filesystem::create_directories(storage_.document);  // a directory where the file belongs
  EXPECT_EQ(json::write_compact(ok(json::Object{{"kind", "status"}})),
            R"({"supported":true,"status":"local-state-unavailable"})");
  EXPECT_EQ(mi::dispatch(state_, mi::Outcome<mi::Storage>(mi::failure(mi::code::kLocalStateUnavailable)),
                         *mi::decode_action(json::Object{{"kind", "status"}}))
                .error(),
            "local-state-unavailable");
}

TEST_F(Identity, ImportAcceptsOnlyNsecAndKeepsTheOwnerId) {
  Keys::SecretBytes secret;
  owner_.copy_secret(secret);
  EXPECT_EQ(err(json::Object{{"kind", "import"}, {"nsec", enc::hex_encode(secret.bytes)}}), "invalid-key");
  EXPECT_EQ(err(json::Object{{"kind", "import"}, {"nsec", "nsec1notakey"}}), "invalid-key");
  EXPECT_FALSE(std::filesystem::exists(storage_.document));

  auto reply = ok(json::Object{{"kind", "import"}, {"nsec", "  \n" + nsec_of(owner_) + "\t "}});
  EXPECT_EQ(json::write_compact(reply),
            R"({"supported":true,"public_key":")" + owner_.public_key().to_hex() + R"(","status":"ready"})");
  const std::string id = owner_id();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(keychain_.entries.at({kService, "owner/" + id}), enc::hex_encode(secret.bytes));
  struct stat st {};
  ASSERT_EQ(::stat(storage_.document.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  keychain_.entries.clear();  // a lost keychain entry is repaired by importing the same key
  EXPECT_EQ(status(), "missing-key");
  ok(json::Object{{"kind", "import"}, {"nsec", nsec_of(owner_)}});
  EXPECT_EQ(owner_id(), id);
  EXPECT_EQ(status(), "ready");

  const std::string before = file();
  EXPECT_EQ(err(json::Object{{"kind", "import"}, {"nsec", nsec_of(Keys::generate())}}),
            "remove-connection-before-replacement");
  EXPECT_EQ(file(), before);
}

TEST_F(Identity, StatusReportsTheOwnerKeyProblems) {
  ok(json::Object{{"kind", "import"}, {"nsec", nsec_of(owner_)}});
  const desktop::test::FakeKey account{kService, "owner/" + owner_id()};
  struct Case {
    std::function<void(desktop::test::FakeSecretStore&)> arrange;
    std::string status;
  };
  const Case cases[] = {
      {[](auto& k) { k.locked = true; }, "locked-key"},
      {[](auto& k) { k.unavailable = true; }, "secure-store-unavailable"},
      {[&](auto& k) { k.duplicated.insert(account); }, "invalid-key"},
      {[&](auto& k) { k.entries[account] = "\xff\xfe"; }, "invalid-key"},
      {[&](auto& k) { k.entries[account] = "not a key"; }, "invalid-key"},
      {[&](auto& k) { k.entries[account] = mi::secret_key_hex(Keys::generate()); }, "identity-mismatch"},
      {[&](auto& k) { k.entries[account] = " " + nsec_of(owner_) + "\n"; }, "ready"},
      {[&](auto& k) { k.entries.erase(account); }, "missing-key"},
  };
  for (const auto& c : cases) {
    desktop::test::FakeSecretStore fresh;
    fresh.entries[account] = keychain_.entries.at(account);
    c.arrange(fresh);
    storage_.keychain = &fresh;
    EXPECT_EQ(status(), c.status);
  }
}

TEST_F(Identity, RemoveToleratesAMissingEntryAndReportsDeletePendingUntilItSucceeds) {
  ok(json::Object{{"kind", "import"}, {"nsec", nsec_of(owner_)}});
  const std::string ticket = begin();
  keychain_.fail_remove = desktop::test::FakeSecretStore::Error::kNoAccess;
  EXPECT_EQ(err(json::Object{{"kind", "remove"}}), "locked-key");
  EXPECT_TRUE(state_.current_ticket().empty());
  EXPECT_EQ(status(), "delete-pending");
  EXPECT_EQ(err(json::Object{{"kind", "import"}, {"nsec", nsec_of(owner_)}}), "remove-connection-before-replacement");
  EXPECT_EQ(err(prepare(begin())), "delete-pending");
  keychain_.fail_remove.reset();
  keychain_.entries.clear();  // already gone
  EXPECT_EQ(json::write_compact(ok(json::Object{{"kind", "remove"}})), R"({"supported":true,"status":"not-configured"})");
  EXPECT_EQ(json::write_compact(parse(file()).find("identity") ? *parse(file()).find("identity") : json::Value(1)), "null");
  (void)ticket;
}

TEST_F(Identity, TicketsAndTheGate) {
  // A binding action with an empty ticket before any begin.
  EXPECT_EQ(err(scoped("agent", "")), "account-changed");
  EXPECT_EQ(err(json::Object{{"kind", "begin"}, {"context", std::string(64, 'C')}}), "invalid-binding");
  EXPECT_EQ(err(json::Object{{"kind", "begin"}, {"context", std::string(63, 'c')}}), "invalid-binding");
  const std::string t1 = begin();
  EXPECT_EQ(t1.size(), 36u);
  EXPECT_EQ(begin(), t1);
  EXPECT_EQ(err(scoped("agent", "other")), "account-changed");
  auto upper = scoped("agent", t1);
  upper.set("scope", std::string(64, 'A'));
  EXPECT_EQ(err(upper), "invalid-binding");
  EXPECT_TRUE(ok(scoped("agent", t1)).is_null());
  EXPECT_TRUE(ok(json::Object{{"kind", "invalidate"}}).is_null());
  EXPECT_EQ(state_.current_context(), kContext);
  EXPECT_EQ(err(scoped("agent", t1)), "account-changed");
  const std::string t2 = begin();
  EXPECT_NE(t2, t1);
  const std::string t3 = *ok(json::Object{{"kind", "begin"}, {"context", std::string(64, 'd')}}).if_string();
  EXPECT_NE(t3, t2);
  EXPECT_EQ(err(scoped("agent", t2)), "account-changed");
  ok(json::Object{{"kind", "remove"}});
  EXPECT_EQ(err(scoped("agent", t3)), "account-changed");
}

TEST_F(Identity, OneBindingLife) {
  std::string t = begin();
  EXPECT_EQ(err(prepare(t)), "not-configured");
  EXPECT_TRUE(keychain_.entries.empty());
  ok(json::Object{{"kind", "import"}, {"nsec", nsec_of(owner_)}});

  for (const auto& [code, action] : std::vector<std::pair<std::string, json::Value>>{
           {"missing-binding", scoped("finish", t)},
           {"missing-binding", scoped("disabling", t)},
           {"invalid-agent-name", prepare(t, "")},
           {"invalid-agent-name", prepare(t, std::string(129, 'n'))},
           {"invalid-agent-name", prepare(t, [] { std::string s; for (int i = 0; i < 43; ++i) s += "\xe2\x82\xac"; return s; }())},
           {"unsupported-relay", prepare(t, "Agent", "wss://example.com")},
           {"invalid-relay", prepare(t, "Agent", "not a url")},
       })
    EXPECT_EQ(err(action), code) << json::write_compact(action);
  EXPECT_TRUE(keychain_.entries.size() == 1);

  // prepare: a new agent key in hex, three events, pending and enabled.
  auto settings = ok(prepare(t, std::string(128, 'n')));
  const auto agent_hex = keychain_.entries.at({kService, "agent/" + kScope});
  auto agent = *Keys::parse(agent_hex);
  EXPECT_EQ(*settings.find("privateKeyNsec")->if_string(), nsec_of(agent));
  EXPECT_EQ(*settings.find("relayUrl")->if_string(), kRelay);
  EXPECT_EQ(*settings.find("respondTo")->if_string(), "owner-only");
  const std::string tag = *settings.find("authTag")->if_string();
  EXPECT_TRUE(relay::mirel_sdk::nip_oa::verify_auth_tag(tag, agent.public_key()));
  EXPECT_EQ(flags(t), std::make_pair(true, true));

  // applied: the relay must be carried exactly.
  auto applied = [&](json::Value env) {
    auto a = scoped("applied", t);
    a.set("launch", json::Object{{"env", std::move(env)}, {"cmd", "x"}});
    return a;
  };
  EXPECT_EQ(err(applied(json::Object{})), "agent-relay-mismatch");
  EXPECT_EQ(err(applied(json::Object{{"MIREL_RELAY_URL", kRelay + "/"}})), "agent-relay-mismatch");
  EXPECT_EQ(err(applied(json::Object{{"MIREL_RELAY_URL", 1}})), "agent-relay-mismatch");
  EXPECT_TRUE(ok(applied(json::Object{{"MIREL_RELAY_URL", kRelay}})).is_null());
  EXPECT_EQ(json::write_compact(*agent_record(t).find("applied")),
            R"({"env":{"MIREL_RELAY_URL":")" + kRelay + R"("},"cmd":"x"})");

  // request 0..2 and the refusals.
  auto request = [&](json::Value index, std::string relay = kRelay) {
    auto a = scoped("request", t);
    a.set("index", std::move(index));
    a.set("relay", std::move(relay));
    return a;
  };
  for (int i = 0; i < 3; ++i) {
    auto r = ok(request(i));
    EXPECT_EQ(*r.find("url")->if_string(), "https://" + std::string(sdk::config::kMirelRelayHosts[0]) + "/events");
    EXPECT_TRUE(r.find("authorization")->if_string()->starts_with("Nostr "));
    EXPECT_EQ(r.find("delegation")->is_null(), i == 1);
    if (i != 1) {
      EXPECT_EQ(*r.find("delegation")->if_string(), tag);
    }
    auto body = parse(*r.find("body")->if_string());
    EXPECT_EQ(*body.find("id")->if_string(), *r.find("event_id")->if_string());
  }
  auto first = ok(request(0)), again = ok(request(0));
  EXPECT_EQ(*first.find("body"), *again.find("body"));
  EXPECT_NE(*first.find("authorization"), *again.find("authorization"));
  EXPECT_EQ(err(request(3)), "invalid-operation");
  EXPECT_TRUE(ok(request(0, " WSS://" + std::string(sdk::config::kMirelRelayHosts[0]) + ":443/ ")).is_object());
  EXPECT_EQ(err(request(0, kRelay + "/relay")), "unsupported-relay");
  EXPECT_EQ(err(request(0, kRelay + ":8443")), "unsupported-relay");
  EXPECT_EQ(err(request(0, "nope")), "invalid-relay");
  EXPECT_EQ(err(request(0, "wss://" + std::string(sdk::config::kMirelRelayHosts[1]))), "agent-connection-mismatch");

  // A pending binding refuses another relay and keeps original/applied on a retry.
  EXPECT_EQ(err(prepare(t, "Agent", "wss://" + std::string(sdk::config::kMirelRelayHosts[1]))),
            "finish-pending-setup-before-changing-relay");
  const auto events_before = *agent_record(t).find("applied");
  ok(prepare(t, "Agent", kRelay, json::Object{{"other", true}}));
  EXPECT_EQ(*agent_record(t).find("applied"), events_before);
  EXPECT_EQ(keychain_.entries.at({kService, "agent/" + kScope}), agent_hex);

  EXPECT_TRUE(ok(scoped("finish", t)).is_null());
  EXPECT_EQ(flags(t), std::make_pair(false, true));
  EXPECT_TRUE(ok(scoped("disabling", t)).is_null());
  EXPECT_EQ(flags(t), std::make_pair(true, false));
  EXPECT_TRUE(ok(scoped("finish", t)).is_null());
  EXPECT_EQ(flags(t), std::make_pair(false, false));

  // prepare on a finished binding: new original, applied cleared, same events and tag.
  auto again_settings = ok(prepare(t, "Agent", kRelay, json::Object{{"fresh", 1}}));
  EXPECT_EQ(*again_settings.find("authTag")->if_string(), tag);
  auto record = agent_record(t);
  EXPECT_EQ(json::write_compact(*record.find("original")), R"({"fresh":1})");
  EXPECT_TRUE(record.find("applied")->is_null());
  EXPECT_EQ(flags(t), std::make_pair(true, true));

  // Another owner: the binding's owner no longer matches.
  ok(json::Object{{"kind", "remove"}});
  t = begin();
  Keys other = Keys::generate();
  ok(json::Object{{"kind", "import"}, {"nsec", nsec_of(other)}});
  EXPECT_EQ(err(prepare(t)), "agent-connection-mismatch");
  EXPECT_EQ(err(request(0)), "agent-connection-mismatch");
}

TEST_F(Identity, ANsecAgentKeyIsRewrittenAsHexAndReused) {
  ok(json::Object{{"kind", "import"}, {"nsec", nsec_of(owner_)}});
  const std::string t = begin();
  Keys agent = Keys::generate();
  keychain_.entries[{kService, "agent/" + kScope}] = nsec_of(agent);
  auto settings = ok(prepare(t));
  EXPECT_EQ(keychain_.entries.at({kService, "agent/" + kScope}), mi::secret_key_hex(agent));
  EXPECT_EQ(*settings.find("privateKeyNsec")->if_string(), nsec_of(agent));
}

TEST_F(Identity, BindingSizeLimitLeavesTheFileUnchanged) {
  ok(json::Object{{"kind", "import"}, {"nsec", nsec_of(owner_)}});
  const std::string t = begin();
  ok(prepare(t));
  auto local = mi::load_local_state(storage_, kScope);
  ASSERT_TRUE(local && *local);
  mi::Binding binding = (*local)->binding;
  // "original" is a string sized so that the whole binding is 65,408 bytes, then one more.
  binding.original = std::string();
  const std::size_t base_size = mi::write_binding_text(binding).size();
  auto sized = [&](std::size_t total) {
    mi::Binding b = binding;
    b.original = std::string(total - base_size, 'x');
    EXPECT_EQ(mi::write_binding_text(b).size(), total);
    return b;
  };
  EXPECT_TRUE(mi::store_binding(storage_, kScope, (*local)->keys, sized(mi::kMaxBindingBytes)));
  const std::string before = file();
  EXPECT_EQ(mi::store_binding(storage_, kScope, (*local)->keys, sized(mi::kMaxBindingBytes + 1)).error(),
            "launch-state-too-large");
  EXPECT_TRUE(file() == before);
}

TEST_F(Identity, FailedWritesLeaveTheOldFileAndNoTemporary) {
  ok(json::Object{{"kind", "import"}, {"nsec", nsec_of(owner_)}});
  const std::string t = begin();
  ok(prepare(t));
  const std::string before = file();
  for (auto step : {base::fs::AtomicWriteStep::kCreate, base::fs::AtomicWriteStep::kWrite,
                    base::fs::AtomicWriteStep::kFlush, base::fs::AtomicWriteStep::kRename}) {
    storage_.write_fault = [step](base::fs::AtomicWriteStep s) { return s == step ? EIO : 0; };
    EXPECT_EQ(err(scoped("finish", t)), "local-state-unavailable");
    EXPECT_TRUE(file() == before);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(storage_.document.parent_path()))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"mirel.json"});
  }
  storage_.write_fault = nullptr;
  // A keychain that reads back other bytes fails the write, and the binding is not stored.
  keychain_.corrupt_readback = true;
  auto other = prepare(t);
  other.as_object().set("scope", std::string(64, 'b'));
  EXPECT_EQ(err(other), "secure-store-readback-failed");
  EXPECT_TRUE(file() == before);
}

TEST_F(Identity, DocumentLayoutIsByteExactAndReadStrictly) {
  mi::Document d;
  d.identity = mi::OwnerIdentity{"0f0e0d0c-0b0a-4908-8706-050403020100", std::string(64, 'e'), false};
  d.bindings["b"] = "2";
  d.bindings["a"] = "1";
  EXPECT_EQ(mi::write_document_text(d),
            R"({"identity":{"id":"0f0e0d0c-0b0a-4908-8706-050403020100","public_key":")" + std::string(64, 'e') +
                R"(","deleting":false},"bindings":{"a":"1","b":"2"}})");
  struct Case {
    std::string text;
    bool valid;
  };
  const std::string owner = R"({"id":"{0f0e0d0c-0b0a-4908-8706-050403020100}","public_key":"k","deleting":true})";
  const Case cases[] = {
      {R"({"identity":null})", true},
      {R"({"identity":)" + owner + "}", true},
      {R"({"identity":{"id":"urn:uuid:0f0e0d0c-0b0a-4908-8706-050403020100","public_key":"k","deleting":true}})", true},
      {R"({"bindings":{}})", false},
      {R"({"identity":null,"extra":1})", false},
      {R"({"identity":null,"identity":null})", false},
      {R"({"identity":{"id":"nope","public_key":"k","deleting":true}})", false},
      {R"({"identity":{"id":"0f0e0d0c-0b0a-4908-8706-050403020100","public_key":"k"}})", false},
      {R"({"identity":{"id":"0f0e0d0c-0b0a-4908-8706-050403020100","public_key":"k","deleting":true,"x":1}})", false},
      {R"({"identity":null,"bindings":{"a":1}})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mi::parse_document(c.text).has_value(), c.valid) << c.text;
}

TEST_F(Identity, DocumentSizeLimitIsEightMebibytes) {
  std::filesystem::create_directories(storage_.document.parent_path());
  const std::string head = R"({"identity":null,"bindings":{"a":")";
  const std::string tail = R"("})";
  const std::string body(mi::kMaxDocumentBytes - head.size() - tail.size() - 1, 'x');
  std::ofstream(storage_.document) << head << body << "\"" << tail.substr(1) << "}";
  ASSERT_EQ(std::filesystem::file_size(storage_.document), mi::kMaxDocumentBytes);
  EXPECT_TRUE(mi::load_document(storage_));
  std::ofstream(storage_.document, std::ios::app) << " ";
  EXPECT_EQ(mi::load_document(storage_).error(), "local-state-unavailable");
}

TEST_F(Identity, LoadingABindingChecksKeyCipherAndRelay) {
  ok(json::Object{{"kind", "import"}, {"nsec", nsec_of(owner_)}});
  const std::string t = begin();
  ok(prepare(t));
  auto local = **mi::load_local_state(storage_, kScope);
  // Storing twice seals differently; both open to the same binding.
  auto doc1 = *mi::load_document(storage_);
  ASSERT_TRUE(mi::store_binding(storage_, kScope, local.keys, local.binding));
  auto doc2 = *mi::load_document(storage_);
  EXPECT_NE(doc1.bindings.at(kScope), doc2.bindings.at(kScope));
  // A relay that no longer passes is reported with the relay code.
  local.binding.relay = "wss://example.com";
  ASSERT_TRUE(mi::store_binding(storage_, kScope, local.keys, local.binding));
  EXPECT_EQ(err(scoped("agent", t)), "unsupported-relay");
  // A sealed text that does not open.
  auto doc = *mi::load_document(storage_);
  doc.bindings[kScope] = "AAAA";
  ASSERT_TRUE(mi::write_document(storage_, doc));
  EXPECT_EQ(err(scoped("agent", t)), "invalid-local-state");
  // The agent key gone.
  keychain_.entries.erase({kService, "agent/" + kScope});
  EXPECT_EQ(err(scoped("agent", t)), "missing-key");
}

TEST_F(Identity, AnExceptionPoisonsTheState) {
  keychain_.throw_on_get = true;
  EXPECT_EQ(err(json::Object{{"kind", "import"}, {"nsec", nsec_of(owner_)}}), "signer-unavailable");
  EXPECT_TRUE(state_.poisoned());
  keychain_.throw_on_get = false;
  EXPECT_EQ(err(json::Object{{"kind", "status"}}), "signer-unavailable");
}

TEST(IdentityDecoding, RefusalsAndTheSequenceForm) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"kind":"status"})", ""},
      {R"({"kind":"status","note":1})", "unknown field `note`, there are no fields"},
      {R"({"kind":"begin","context":"c","note":1})", "unknown field `note`, expected `context`"},
      {R"({"kind":"nope"})", "unknown variant `nope`, expected one of `status`, `import`, `remove`, `begin`, "
                             "`invalidate`, `agent`, `prepare`, `applied`, `disabling`, `request`, `finish`"},
      {R"({"context":"c"})", "missing field `kind`"},
      {R"({"kind":"agent","ticket":"t"})", "missing field `scope`"},
      {R"({"kind":"request","ticket":"t","scope":"s","index":-1,"relay":"r"})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"request","ticket":"t","scope":"s","index":18446744073709551616,"relay":"r"})",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"kind":"request","ticket":"t","scope":"s","index":1.5,"relay":"r"})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":"request","ticket":"t","scope":"s","index":18446744073709551615,"relay":"r"})", ""},
      {R"({"kind":"import","nsec":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"prepare","ticket":"t","scope":"s","name":"n","relay":"r","original":[1,{"a":null}]})", ""},
      {R"(["request","t","s",2,"r"])", ""},
      {R"(["status"])", ""},
      {R"(["request","t","s",2])", "invalid length 3, expected struct variant Action::request with 4 elements"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum Action"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.text);
    ASSERT_TRUE(value) << c.text;
    auto decoded = mi::decode_action(*value);
    if (c.error.empty())
      EXPECT_TRUE(decoded) << c.text << ": " << decoded.error();
    else
      EXPECT_EQ(decoded ? std::string("<accepted>") : decoded.error(), c.error) << c.text;
  }
  auto array = mi::decode_action(*json::parse(R"(["request","t","s",2,"r"])"));
  EXPECT_EQ(array->kind, mi::Action::Kind::Request);
  EXPECT_EQ(array->index, 2u);
  EXPECT_EQ(array->relay, "r");
  // A repeated field is refused by the strict reading of the arguments.
  EXPECT_EQ(mi::decode_action_text(R"({"kind":"begin","context":"a","context":"b"})").error().substr(0, 9), "duplicate");
}

TEST(IdentityRelayUrl, AcceptedFormsAndHosts) {
  const std::string host(sdk::config::kMirelRelayHosts[0]);
  std::string upper = host;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& text : {"wss://" + host, "wss://" + upper, "wss://" + host + ":443", "wss://" + host + "/",
                           "  wss://" + host + "/\n"})
    EXPECT_EQ(mi::validate_relay_url(text).value_or("<refused>"), "wss://" + host) << text;
  for (const auto& text : {"wss://" + host + "/relay", "wss://" + host + ":8443", "ws://" + host, "https://" + host,
                           "wss://u@" + host, "wss://u:p@" + host, "wss://" + host + "?", "wss://" + host + "#",
                           std::string("wss://example.com")})
    EXPECT_EQ(mi::validate_relay_url(text).error(), "unsupported-relay") << text;
  EXPECT_EQ(mi::validate_relay_url("not a url").error(), "invalid-relay");
  for (auto h : sdk::config::kMirelRelayHosts) EXPECT_TRUE(mi::validate_relay_url("wss://" + std::string(h)));
}

TEST(IdentityAuthTag, BuildsAFreshlySignedTagAndRefusesSelfAttestation) {
  Keys owner = Keys::generate(), agent = Keys::generate();
  auto a = mi::build_auth_tag(owner, agent.public_key());
  auto b = mi::build_auth_tag(owner, agent.public_key());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  auto fields = relay::mirel_sdk::nip_oa::parse_auth_tag_fields(*a);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->conditions, "");
  EXPECT_EQ(fields->owner_pubkey, owner.public_key().to_hex());
  EXPECT_TRUE(relay::mirel_sdk::nip_oa::verify_auth_tag(*b, agent.public_key()));
  EXPECT_EQ(mi::build_auth_tag(owner, owner.public_key()).error(), "signing-failed");
}

}  // namespace

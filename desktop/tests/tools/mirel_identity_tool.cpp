// The relay identity core behind one JSON request per line, for the node tests against
// nostr-tools: the document lives in the directory given as the first argument, the keychain in
// memory. Requests: {"dispatch": action}, {"keychain": account}, {"put_keychain": [account, text]},
// {"document": true}, {"relay": text}, {"seal"|"open": {"secret", "peer", "text"}}.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "desktop/mirel_identity/identity.hpp"
#include "desktop/mirel_identity/relay_url.hpp"
#include "relay/nostr/nip44.hpp"
#include "support/fake_secret_store.hpp"

namespace json = base::json;
namespace mi = desktop::mirel_identity;

namespace {

json::Value ok(json::Value v) { return json::Object{{"ok", std::move(v)}}; }
json::Value err(std::string_view text) { return json::Object{{"err", std::string(text)}}; }

// Serves both directions, because the conversation key is the same from either end: text sealed
// with A's secret and B's public key opens with B's secret and A's public key.
json::Value nip44(const json::Value& request, bool seal) {
  const auto* secret = request.find("secret");
  const auto* peer = request.find("peer");
  const auto* text = request.find("text");
  // All three fields are checked here because the if_string() results below are dereferenced
  // without another look.
  if (!secret || !peer || !text || !secret->is_string() || !peer->is_string() || !text->is_string())
    return err("bad request");
  auto sk = base::encode::hex_decode_array<32>(*secret->if_string());
  auto pk = relay::nostr::PublicKey::from_hex(*peer->if_string());
  if (!sk || !pk) return err("bad key");
  auto key = relay::nostr::nip44::conversation_key(*sk, *pk);
  if (!key) return err(key.error().message());
  auto out = seal ? relay::nostr::nip44::encrypt(*text->if_string(), *key)
                  : relay::nostr::nip44::decrypt(*text->if_string(), *key);
  if (!out) return err(out.error().message());
  return ok(*out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: mirel_identity_tool <data directory>\n";
    return 2;
  }
  // The keychain and the state live as long as the process, so a request sees what earlier lines
  // did. Only the document on disk outlasts a run.
  desktop::test::FakeSecretStore keychain;
  mi::Storage storage;
  storage.document = std::filesystem::path(argv[1]) / "mirel.json";
  storage.service = "com.quellan.desktop.mirel";
  // Storage holds a plain pointer, so the keychain is declared before it and outlives it.
  storage.keychain = &keychain;
  mi::IdentityState state;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto request = json::parse(line);
    // Stays the answer when no branch below matches, so an unknown request still gets its one line
    // of reply.
    json::Value answer = err("bad request");
    if (!request) {
      answer = err("bad JSON");
    } else if (const auto* action = request->find("dispatch")) {
      auto decoded = mi::decode_action(*action);
      if (!decoded) {
        answer = err(decoded.error());
      } else {
        auto reply = mi::dispatch(state, storage, *decoded);
        answer = reply ? ok(*reply) : err(reply.error());
      }
    } else if (const auto* account = request->find("keychain")) {
      // An account that is not a string is looked up as the empty name.
      auto it = keychain.entries.find({storage.service, account->is_string() ? *account->if_string() : ""});
      answer = it == keychain.entries.end() ? err("missing") : ok(it->second);
    } else if (const auto* put = request->find("put_keychain")) {
      // Writes straight into the fake store's map under the same service name that dispatch is
      // given, without passing through the identity code.
      keychain.entries[{storage.service, *(*put->if_array())[0].if_string()}] = *(*put->if_array())[1].if_string();
      answer = ok(nullptr);
    } else if (request->find("document")) {
      // If the document does not exist yet, nothing is read and the answer is an empty string, not
      // an error.
      std::ifstream in(storage.document);
      std::stringstream s;
      s << in.rdbuf();
      answer = ok(s.str());
    } else if (const auto* relay = request->find("relay")) {
      auto r = mi::validate_relay_url(relay->is_string() ? *relay->if_string() : "");
      answer = r ? ok(*r) : err(r.error());
    } else if (const auto* seal = request->find("seal")) {
      answer = nip44(*seal, true);
    } else if (const auto* open = request->find("open")) {
      answer = nip44(*open, false);
    }
    // Flushed for each answer, since a caller that waits on a pipe for the reply before sending
    // its next line would otherwise hang.
    std::cout << json::write_compact(answer) << "\n" << std::flush;
  }
  return 0;
}

// The relay connector's command line and configuration: the parser's lists, value sets and
// errors, Config::create in its check order, and the channel, acceptance and subscription rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "adapters/mirel/config.hpp"
#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "relay/mirel_sdk/nip_oa.hpp"

namespace mirel = adapters::mirel;
namespace nostr = relay::nostr;
using mirel::Args;
using mirel::Config;
using mirel::Environment;
using mirel::RespondTo;

namespace {

struct Identity {
  nostr::Bytes32 secret{};
  std::string hex;
  nostr::Keys keys = nostr::Keys::generate();
};

// One random secret in three forms: raw bytes for the bech32 text, hex for the arguments, and
// parsed keys for signing and comparing. It is new on each call, so expected texts have to be
// built from it.
Identity identity() {
  Identity id;
  base::encode::random_bytes(id.secret);
  id.hex = base::encode::hex_encode(id.secret);
  id.keys = *nostr::Keys::parse(id.hex);
  return id;
}

// ["auth", owner, conditions, sig] vouching for `agent`.
std::string attestation(const nostr::Keys& owner, const nostr::PublicKey& agent, std::string conditions = "") {
  // The owner signs the SHA-256 of "nostr:agent-auth:", the agent's public key in hex, a colon and
  // the conditions. The tag itself does not carry the agent, so a checker has to put in the key it
  // expects; a tag made for another agent then fails on the signature.
  auto digest = base::encode::sha256("nostr:agent-auth:" + agent.to_hex() + ":" + conditions);
  auto sig = *owner.sign(digest);
  return "[\"auth\",\"" + owner.public_key().to_hex() + "\",\"" + conditions + "\",\"" +
         base::encode::hex_encode(sig) + "\"]";
}

Args args_with(std::string key) {
  // Only the key is set; the other fields keep the defaults of Args. The command line parser is
  // not involved, so Config::create gets the key exactly as given, blanks included.
  Args args;
  args.private_key = mirel::SecretText(std::move(key));
  return args;
}

// Success reads as an empty string, so comparing with an expected message also fails when a config
// was accepted that should have been refused.
std::string error_of(const base::Result<Config>& config) { return config ? "" : config.error().message(); }

struct Parsed {
  std::optional<Args> args;
  int code = -1;
  std::string out, err;
};

Parsed parse(std::vector<std::string> words) {
  // argv needs a program name first. It is inserted before any c_str() is taken, because changing
  // the vector can move the strings and leave earlier pointers dangling.
  words.insert(words.begin(), "vrell-acp");
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  std::ostringstream out, err;
  auto parsed = Args::try_parse(static_cast<int>(argv.size()), argv.data(), out, err);
  Parsed result;
  result.out = out.str();
  result.err = err.str();
  if (auto* code = std::get_if<int>(&parsed)) result.code = *code;
  else result.args = std::move(std::get<Args>(parsed));
  return result;
}

const char* kUuid = "6f1e9c7a-2b3d-4e5f-8a9b-0c1d2e3f4a5b";

}  // namespace

TEST(MirelConfig, ChecksRunInOrderAndNameTheFirstFault) {
  auto me = identity();
  auto owner = identity();
  const std::string relay = "wss://relay.example.com";
  const std::string retired =
      "retired Mirel permission launch controls; update the saved launch to native runtime configuration and "
      "MIREL_ACP_NATIVE_MODE";
  struct Case {
    std::string name;
    std::string key;
    Environment env;
    std::string error;
  };
  // Rows with several faults show the order: a retired name wins over a bad key, and retired
  // settings win over a missing relay URL. Retired names match in other letter cases too and count
  // even with an empty value. The key is not trimmed, a URL that is not valid UTF-8 counts as
  // missing, and a bare "?" or "#" is refused like a real query or fragment.
  const std::vector<Case> cases = {
      {"retired name in lower case, empty value, before a bad key", "bad", {{"vrell_acp_permission_mode", ""}}, retired},
      {"retired name mixed case", me.hex, {{"Vrell_Acp_Permissions", "x"}, {"MIREL_RELAY_URL", relay}}, retired},
      {"retired auto approve", me.hex, {{"VRELL_ACP_AUTO_APPROVE_PERMISSION", "1"}}, retired},
      {"setup payload empty", me.hex, {{"MIREL_ACP_SETUP_PAYLOAD", ""}}, "Mirel setup mode is retired"},
      {"agents file", me.hex, {{"MIREL_ACP_AGENTS_FILE", "/x"}},
       "MIREL_ACP_AGENTS_FILE is retired; launch one identity per instance"},
      {"key with a leading blank", " " + me.hex, {{"MIREL_RELAY_URL", relay}}, "invalid Mirel identity"},
      {"key with a trailing blank", me.hex + " ", {{"MIREL_RELAY_URL", relay}}, "invalid Mirel identity"},
      {"relay URL missing", me.hex, {}, "MIREL_RELAY_URL is required"},
      {"relay URL not Unicode", me.hex, {{"MIREL_RELAY_URL", "wss://r\xff.example"}}, "MIREL_RELAY_URL is required"},
      {"relay URL https", me.hex, {{"MIREL_RELAY_URL", "https://relay.example.com"}},
       "relay must be a ws(s) URL without credentials, query or fragment"},
      {"relay URL with user", me.hex, {{"MIREL_RELAY_URL", "wss://u@relay.example.com"}},
       "relay must be a ws(s) URL without credentials, query or fragment"},
      {"relay URL with empty query", me.hex, {{"MIREL_RELAY_URL", "wss://relay.example.com/?"}},
       "relay must be a ws(s) URL without credentials, query or fragment"},
      {"relay URL with empty fragment", me.hex, {{"MIREL_RELAY_URL", "wss://relay.example.com/#"}},
       "relay must be a ws(s) URL without credentials, query or fragment"},
      {"auth tag of blanks", me.hex, {{"MIREL_RELAY_URL", relay}, {"MIREL_AUTH_TAG", "  "}}, ""},
  };
  for (const auto& c : cases) {
    auto config = Config::create(args_with(c.key), c.env);
    if (c.error.empty()) {
      EXPECT_FALSE(config.has_value()) << c.name;  // blanks are not empty: the tag check refuses them
    } else {
      EXPECT_EQ(error_of(config), c.error) << c.name;
    }
  }
  // The key parser's error is the cause of "invalid Mirel identity".
  auto bad = Config::create(args_with("zz"), {{"MIREL_RELAY_URL", relay}});
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().cause(), nullptr);
}

TEST(MirelConfig, AcceptsKeysUrlsOwnersAndTags) {
  auto me = identity();
  auto owner = identity();
  auto other = identity();
  auto nsec = *base::encode::bech32_encode_bytes("nsec", me.secret);
  // The same secret in bech32 form has to give the same public key. The URL is normalised: scheme
  // and host go to lower case, port 443 is dropped as the default of wss, and an empty path
  // becomes "/".
  auto by_nsec = Config::create(args_with(nsec), {{"MIREL_RELAY_URL", "WSS://Relay.Example.com:443"}});
  ASSERT_TRUE(by_nsec) << by_nsec.error().message();
  EXPECT_EQ(by_nsec->own_key(), me.keys.public_key());
  EXPECT_EQ(by_nsec->relay_text(), "wss://relay.example.com/");

  auto with_port = Config::create(args_with(me.hex), {{"MIREL_RELAY_URL", "ws://127.0.0.1:8080/relay"}});
  ASSERT_TRUE(with_port);
  EXPECT_EQ(with_port->relay_text(), "ws://127.0.0.1:8080/relay");

  // --agent-owner alone; an empty tag leaves it.
  auto args = args_with(me.hex);
  // Upper-case hex is accepted, and the comparison below is between parsed keys, so letter case
  // makes no difference.
  args.owner = base::text::to_upper_ascii(owner.keys.public_key().to_hex());
  auto owned = Config::create(args, {{"MIREL_RELAY_URL", "wss://r.example"}, {"MIREL_AUTH_TAG", ""}});
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->owner(), owner.keys.public_key());
  EXPECT_FALSE(owned->auth_tag());

  // A valid tag of another owner replaces --agent-owner silently and is kept as the tag.
  auto tag = attestation(other.keys, me.keys.public_key());
  // args still names the first owner here, which is what lets the test see the tag win.
  auto tagged = Config::create(args, {{"MIREL_RELAY_URL", "wss://r.example"}, {"MIREL_AUTH_TAG", tag}});
  ASSERT_TRUE(tagged) << tagged.error().message();
  EXPECT_EQ(tagged->owner(), other.keys.public_key());
  ASSERT_TRUE(tagged->auth_tag());
  EXPECT_EQ((*tagged->auth_tag())[0], "auth");
  EXPECT_EQ((*tagged->auth_tag())[1], other.keys.public_key().to_hex());

  // A tag vouching for another agent fails with the attestation library's error.
  auto foreign = attestation(other.keys, owner.keys.public_key());
  // The tag is well formed but names the owner's key as the agent, while the config runs as `me`.
  // The expected text is taken from the verifier, so rewording it there does not break this test.
  auto refused = Config::create(args_with(me.hex), {{"MIREL_RELAY_URL", "wss://r.example"}, {"MIREL_AUTH_TAG", foreign}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            relay::mirel_sdk::nip_oa::verify_auth_tag(foreign, me.keys.public_key()).error().message());

  // Owner and allow-list keys: exactly 64 hex digits.
  for (std::string bad : {owner.keys.public_key().to_hex().substr(1), owner.keys.public_key().to_hex() + "0",
                          "g" + owner.keys.public_key().to_hex().substr(1)}) {
    // The three bad values have 63 digits, 65 digits, and 64 characters starting with "g". In the
    // allow-list a good key stands first, so one bad entry is enough to refuse the whole
    // configuration.
    auto a = args_with(me.hex);
    a.owner = bad;
    EXPECT_FALSE(Config::create(a, {{"MIREL_RELAY_URL", "wss://r.example"}})) << bad;
    auto b = args_with(me.hex);
    b.allowlist = {owner.keys.public_key().to_hex(), bad};
    EXPECT_FALSE(Config::create(b, {{"MIREL_RELAY_URL", "wss://r.example"}})) << bad;
  }
  auto listed = args_with(me.hex);
  listed.allowlist = {owner.keys.public_key().to_hex(), base::text::to_upper_ascii(owner.keys.public_key().to_hex()),
                      other.keys.public_key().to_hex()};
  auto allow = Config::create(listed, {{"MIREL_RELAY_URL", "wss://r.example"}});
  ASSERT_TRUE(allow);
  // Three entries but two keys: the first two are the same key in different letter case and count
  // once.
  EXPECT_EQ(allow->allowed_author_count(), 2u);
  EXPECT_TRUE(allow->allowed_author(other.keys.public_key()));
  EXPECT_FALSE(allow->allowed_author(me.keys.public_key()));
}

TEST(MirelConfig, RespondToMustBeAllowed) {
  auto me = identity();
  auto a = args_with(me.hex);
  a.respond_to = RespondTo::Anyone;
  // A list of allowed modes binds respond_to, and the same arguments pass once Anyone is added to
  // it. The loop below leaves the list at its default, and then each of the four modes passes.
  a.allowed_respond_to = {RespondTo::OwnerOnly, RespondTo::Nobody};
  EXPECT_EQ(error_of(Config::create(a, {{"MIREL_RELAY_URL", "wss://r.example"}})), "respond-to mode is not allowed");
  a.allowed_respond_to.push_back(RespondTo::Anyone);
  EXPECT_TRUE(Config::create(a, {{"MIREL_RELAY_URL", "wss://r.example"}}));
  for (auto value : {RespondTo::OwnerOnly, RespondTo::Allowlist, RespondTo::Anyone, RespondTo::Nobody}) {
    auto b = args_with(me.hex);
    b.respond_to = value;
    EXPECT_TRUE(Config::create(b, {{"MIREL_RELAY_URL", "wss://r.example"}}));
  }
}

TEST(MirelConfig, ChannelsAcceptanceAndSubscription) {
  auto me = identity();
  auto other = identity();
  auto enabled = *base::uuid::Uuid::parse(kUuid);
  auto elsewhere = base::uuid::Uuid::v4();
  auto a = args_with(me.hex);
  a.channels = std::vector<base::uuid::Uuid>{enabled};
  auto config = *Config::create(a, {{"MIREL_RELAY_URL", "wss://r.example"}});
  // Without a channel list a channel needs no listing to be enabled, while `config` is limited to
  // one.
  auto open = *Config::create(args_with(me.hex), {{"MIREL_RELAY_URL", "wss://r.example"}});
  EXPECT_TRUE(config.channel_enabled(enabled));
  EXPECT_FALSE(config.channel_enabled(elsewhere));
  EXPECT_TRUE(open.channel_enabled(elsewhere));

  auto event_of = [](const nostr::Keys& keys, std::uint16_t kind) {
    return *nostr::sign_event(nostr::EventTemplate{kind, "x", {}}, keys);
  };
  struct Case {
    const Config* config;
    nostr::Event event;
    base::uuid::Uuid channel;
    bool accepted;
  };
  // Each refused row breaks one rule: a channel that is not enabled, an event signed by the
  // connector's own key, or a kind outside 9, 40007 and 46010. The last row repeats the
  // wrong-channel case against `open`, where it passes.
  const Case cases[] = {
      {&config, event_of(other.keys, 9), enabled, true},
      {&config, event_of(other.keys, 40007), enabled, true},
      {&config, event_of(other.keys, 46010), enabled, true},
      {&config, event_of(other.keys, 9), elsewhere, false},
      {&config, event_of(me.keys, 9), enabled, false},
      {&config, event_of(other.keys, 1), enabled, false},
      {&config, event_of(other.keys, 7), enabled, false},
      {&open, event_of(other.keys, 9), elsewhere, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.config->accepts(c.event, c.channel), c.accepted);

  // Capitals without hyphens are written back in the canonical form of kUuid, so both spellings
  // give the same request. A since of 0 is still written out, not omitted.
  auto upper = *base::uuid::Uuid::parse("6F1E9C7A2B3D4E5F8A9B0C1D2E3F4A5B");
  auto req = Config::subscription(upper, 0);
  EXPECT_EQ(base::json::write_compact(req),
            std::string("[\"REQ\",\"") + kUuid + "\",{\"#h\":[\"" + kUuid + "\"],\"since\":0,\"kinds\":[9,40007,46010]}]");
  EXPECT_EQ(req, Config::subscription(enabled, 0));
  // The comma after the number makes the search match the whole value and not just the first
  // digits of a longer one.
  EXPECT_NE(base::json::write_compact(Config::subscription(enabled, 1700000000)).find("\"since\":1700000000,"),
            std::string::npos);
}

TEST(MirelArgs, ListsSplitAtCommasAndValueSetsAreExact) {
  auto me = identity();
  // Repeating a list option adds to it: "a,b" and then "c" give three arguments. The second
  // channel has no hyphens and still parses. The allow-list entries x and y pass here because keys
  // are checked later, in Config::create.
  auto parsed = parse({"--private-key", me.hex, "--agent-args", "a,b", "--agent-args", "c", "--channels",
                       std::string(kUuid) + ",6f1e9c7a2b3d4e5f8a9b0c1d2e3f4a5c", "--respond-to", "allowlist",
                       "--allowed-respond-to", "allowlist,anyone", "--respond-to-allowlist", "x,y", "--model", "m1"});
  ASSERT_TRUE(parsed.args) << parsed.err;
  EXPECT_EQ(parsed.args->agent_args, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(parsed.args->channels);
  EXPECT_EQ(parsed.args->channels->size(), 2u);
  EXPECT_EQ(parsed.args->respond_to, RespondTo::Allowlist);
  EXPECT_EQ(parsed.args->allowed_respond_to, (std::vector<RespondTo>{RespondTo::Allowlist, RespondTo::Anyone}));
  EXPECT_EQ(parsed.args->allowlist, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(parsed.args->agent_command, "goose");
  auto native = parsed.args->native_options();
  // The options come in a fixed order, each with its name; one that was not given has no value
  // instead of being left out.
  EXPECT_EQ(native[0].first, "model");
  EXPECT_EQ(native[0].second, std::optional<std::string>("m1"));
  EXPECT_EQ(native[1].first, "thought_level");
  EXPECT_FALSE(native[1].second);
  EXPECT_EQ(native[2].first, "mode");
  EXPECT_FALSE(native[2].second);

  auto plain = parse({"--private-key", me.hex});
  ASSERT_TRUE(plain.args);
  EXPECT_FALSE(plain.args->agent_args);
  EXPECT_FALSE(plain.args->channels);
  EXPECT_FALSE(plain.args->owner);
  for (const auto& [name, value] : plain.args->native_options()) EXPECT_FALSE(value) << name;

  struct Case {
    std::vector<std::string> words;
    const char* needle;
  };
  // The needle is what the message must mention. For a closed set it is an allowed value, so
  // refusing "Anyone" has to name "anyone"; within a list it is the one bad entry. A second
  // --model, the short -m and -h are usage errors too.
  const Case refused[] = {
      {{"--private-key", me.hex, "--subscribe", "all"}, "mentions"},
      {{"--private-key", me.hex, "--session-policy", "channel"}, "thread"},
      {{"--private-key", me.hex, "--respond-to", "Anyone"}, "anyone"},
      {{"--private-key", me.hex, "--allowed-respond-to", "owner-only,everyone"}, "everyone"},
      {{"--private-key", me.hex, "--channels", "not-a-uuid"}, "not-a-uuid"},
      {{"--private-key", me.hex, "--model", "a", "--model", "b"}, "--model"},
      {{"--private-key", me.hex, "--unknown"}, "--unknown"},
      {{"--private-key", me.hex, "-m", "x"}, "-m"},
      {{"--private-key", me.hex, "-h"}, "-h"},
  };
  for (const auto& c : refused) {
    auto r = parse(c.words);
    EXPECT_EQ(r.code, 2) << c.needle;
    EXPECT_NE(r.err.find(c.needle), std::string::npos) << r.err;
    // The private key stands on the command line in each row, and the error text must not repeat
    // it, since such output can end up in logs.
    EXPECT_EQ(r.err.find(me.hex), std::string::npos);
  }
}

/*
 * Turns the command line and the environment into a validated Config in two stages.
 * Args::try_parse handles syntax and reports problems as an exit status with text on a stream;
 * Config::create then checks meaning (keys, relay URL, attestation, reply policy) and reports
 * problems as a Result. The private key travels between them in a SecretText, which wipes its
 * buffer on destruction and before it takes a new value. The finished Config also answers which
 * channels are served and which events may be handled.
 */
#include "adapters/mirel/config.hpp"

#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "base/encode/encode.hpp"
#include "base/text/text.hpp"
#include "relay/mirel_sdk/nip_oa.hpp"

extern char** environ;

namespace adapters::mirel {

namespace {

constexpr const char* kUsage = "Usage: vrell-acp [OPTIONS] --private-key <PRIVATE_KEY>";
// Indexed by the numeric value of RespondTo, in both directions, so the order here must match the
// enum's.
constexpr std::array<std::string_view, 4> kRespondTo = {"owner-only", "allowlist", "anyone", "nobody"};

// Splits each value at its commas and joins the pieces into one flat list. Empty pieces are kept:
// "a,,b" gives "a", "" and "b", and an empty value gives one empty piece, which the callers then
// have to parse or reject.
std::vector<std::string> split_commas(const std::vector<std::string>& values) {
  std::vector<std::string> pieces;
  for (const auto& value : values) {
    std::size_t start = 0;
    for (;;) {
      auto comma = value.find(',', start);
      pieces.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return pieces;
}

int usage_error(std::ostream& err, const std::string& message) {
  err << "error: " << message << "\n\n" << kUsage << "\n\nFor more information, try '--help'.\n";
  return 2;
}

// The first entry with exactly this name wins. The pointer refers into env and is valid while env
// is unchanged; null means absent, which differs from present but empty.
const std::string* env_value(const Environment& env, std::string_view name) {
  for (const auto& [key, value] : env)
    if (key == name) return &value;
  return nullptr;
}

}  // namespace

std::string_view respond_to_name(RespondTo value) { return kRespondTo[static_cast<std::size_t>(value)]; }

std::optional<RespondTo> parse_respond_to(std::string_view text) {
  for (std::size_t i = 0; i < kRespondTo.size(); ++i)
    if (kRespondTo[i] == text) return static_cast<RespondTo>(i);
  return std::nullopt;
}

// The old text is wiped before the assignment, because the string may otherwise move to a new
// buffer and release the old one with the secret in it. The self check matters: without it, wiping
// would destroy the text about to be copied.
SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) {
    wipe();
    text_ = other.text_;
  }
  return *this;
}
// A moved-from string has unspecified content, so the source is wiped explicitly and is known to
// be empty afterwards.
SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}
SecretText::~SecretText() { wipe(); }
void SecretText::wipe() {
  // Has to come before clear, which sets the length to zero but leaves the characters in the
  // buffer.
  base::encode::secure_wipe(text_);
  text_.clear();
}

// Binds the options to local strings, lets the parser fill them from argv or the environment, then
// converts them into Args. Whether an option was given is read from the option object, not from
// its text, so a default stays distinct from a supplied value.
std::variant<Args, int> Args::try_parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app("Single-identity Mirel connector to the hosted ACP v1 child", "vrell-acp");
  app.allow_extras(false);
  app.set_help_flag("--help", "Print help");  // no option has a short form

  std::string private_key, owner, agent_command = "goose", subscribe = "mentions", session_policy = "thread",
                           respond_to = "owner-only", model, effort_level, native_mode;
  std::vector<std::string> agent_args, channels, allowlist, allowed_respond_to;
  // An option with one value; giving it twice is a usage error instead of the last one winning.
  auto single = [&](const char* name, std::string& target, const char* value_name, const char* env,
                    const char* help = "") {
    return app.add_option(name, target, help)
        ->type_name(value_name)
        ->envname(env)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  };
  // A repeatable option that takes one value per occurrence. "--channels a --channels b,c"
  // collects "a" and "b,c", and split_commas later makes three pieces of them; in "--channels a b"
  // the "b" is a stray argument and is refused.
  auto list = [&](const char* name, std::vector<std::string>& target, const char* value_name, const char* env) {
    return app.add_option(name, target)
        ->type_name(value_name)
        ->envname(env)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  };
  // The environment variable also satisfies the requirement.
  auto* key_option = single("--private-key", private_key, "PRIVATE_KEY", "MIREL_PRIVATE_KEY")->required();
  auto* owner_option = single("--agent-owner", owner, "OWNER", "MIREL_ACP_AGENT_OWNER");
  single("--agent-command", agent_command, "AGENT_COMMAND", "MIREL_ACP_AGENT_COMMAND");
  auto* args_option = list("--agent-args", agent_args, "AGENT_ARGS", "MIREL_ACP_AGENT_ARGS");
  single("--subscribe", subscribe, "SUBSCRIBE", "MIREL_ACP_SUBSCRIBE")->check(CLI::IsMember({"mentions"}));
  auto* channels_option = list("--channels", channels, "CHANNELS", "MIREL_ACP_CHANNELS");
  single("--session-policy", session_policy, "SESSION_POLICY", "MIREL_ACP_SESSION_POLICY")
      ->check(CLI::IsMember({"thread"}));
  // This check is what makes the unconditional dereference of parse_respond_to below valid, so its
  // names must stay the same as those in kRespondTo.
  single("--respond-to", respond_to, "RESPOND_TO", "MIREL_ACP_RESPOND_TO")
      ->check(CLI::IsMember({"owner-only", "allowlist", "anyone", "nobody"}));
  list("--respond-to-allowlist", allowlist, "ALLOWLIST", "MIREL_ACP_RESPOND_TO_ALLOWLIST");
  list("--allowed-respond-to", allowed_respond_to, "ALLOWED_RESPOND_TO", "MIREL_ACP_ALLOWED_RESPOND_TO");
  auto* model_option = single("--model", model, "MODEL", "MIREL_ACP_MODEL");
  auto* effort_option = single("--effort-level", effort_level, "EFFORT_LEVEL", "MIREL_ACP_EFFORT_LEVEL");
  auto* mode_option = single("--native-mode", native_mode, "NATIVE_MODE", "MIREL_ACP_NATIVE_MODE",
                             "Exact native session mode; must be advertised by the runtime");

  // CallForHelp derives from ParseError, so its handler has to come first; otherwise a help
  // request would end as a usage error with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    // The key may already have been stored when a later option fails, and on this path no
    // SecretText has taken it over yet.
    base::encode::secure_wipe(private_key);
    return usage_error(err, e.what());
  }

  Args args;
  args.private_key = SecretText(std::move(private_key));
  base::encode::secure_wipe(private_key);
  (void)key_option;
  // The options restricted to a fixed set of names are not in this list, as a value that passed
  // their check is plain ASCII.
  for (const std::string* text : std::initializer_list<const std::string*>{&args.private_key.expose(), &owner, &agent_command, &model, &effort_level, &native_mode})
    if (!base::text::is_valid_utf8(*text)) return usage_error(err, "invalid UTF-8 was detected in one or more arguments");
  for (const auto* values : {&agent_args, &channels, &allowlist, &allowed_respond_to})
    for (const auto& text : *values)
      if (!base::text::is_valid_utf8(text)) return usage_error(err, "invalid UTF-8 was detected in one or more arguments");

  // An option that was not given stays nullopt. For channels this difference decides the result:
  // nullopt serves every channel, a list serves just its members.
  if (!owner_option->empty()) args.owner = std::move(owner);
  args.agent_command = std::move(agent_command);
  if (!args_option->empty()) args.agent_args = split_commas(agent_args);
  if (!channels_option->empty()) {
    std::vector<base::uuid::Uuid> ids;
    // One malformed id rejects the whole command line, so a typing error cannot silently narrow
    // the set of served channels.
    for (const auto& piece : split_commas(channels)) {
      auto id = base::uuid::Uuid::parse(piece);
      if (!id)
        return usage_error(err, "invalid value '" + piece + "' for '--channels <CHANNELS>': " + id.error().message());
      ids.push_back(*id);
    }
    args.channels = std::move(ids);
  }
  args.respond_to = *parse_respond_to(respond_to);
  args.allowlist = split_commas(allowlist);
  // With no values the list stays empty, which Config::create reads as no restriction.
  for (const auto& piece : split_commas(allowed_respond_to)) {
    auto value = parse_respond_to(piece);
    if (!value)
      return usage_error(err, "invalid value '" + piece +
                                  "' for '--allowed-respond-to <ALLOWED_RESPOND_TO>'\n  [possible values: owner-only, "
                                  "allowlist, anyone, nobody]");
    args.allowed_respond_to.push_back(*value);
  }
  if (!model_option->empty()) args.model = std::move(model);
  if (!effort_option->empty()) args.effort_level = std::move(effort_level);
  if (!mode_option->empty()) args.native_mode = std::move(native_mode);
  return args;
}

Args Args::parse(int argc, const char* const* argv) {
  auto parsed = try_parse(argc, argv, std::cout, std::cerr);
  if (auto* code = std::get_if<int>(&parsed)) {
    // _Exit runs no destructors or exit handlers and need not flush streams, so the message has to
    // be flushed by hand.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(*code);
  }
  return std::move(std::get<Args>(parsed));
}

// The names are not those of the fields: effort_level goes out as "thought_level" and native_mode
// as "mode". An unset option keeps its place in the array with nullopt.
std::array<std::pair<std::string_view, std::optional<std::string>>, 3> Args::native_options() const {
  return {{{"model", model}, {"thought_level", effort_level}, {"mode", native_mode}}};
}

Environment process_environment() {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // Split at the first '=', so a value may contain more of them: "A=b=c" gives "A" and "b=c". An
    // entry without one becomes a name with an empty value.
    auto eq = text.find('=');
    if (eq == std::string_view::npos) env.emplace_back(std::string(text), std::string());
    else env.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

base::Result<Config> Config::create(Args args, const Environment& env) {
  // Presence alone is refused, even with an empty value, and the names match in either letter
  // case. The other variables are looked up by exact spelling.
  for (const auto& [name, value] : env) {
    auto upper = base::text::to_upper_ascii(base::text::from_utf8_lossy(name));
    if (upper == "VRELL_ACP_PERMISSIONS" || upper == "VRELL_ACP_PERMISSION_MODE" ||
        upper == "VRELL_ACP_AUTO_APPROVE_PERMISSION")
      return base::fail(
          "retired Mirel permission launch controls; update the saved launch to native runtime configuration and "
          "MIREL_ACP_NATIVE_MODE");
  }
  if (env_value(env, "MIREL_ACP_SETUP_PAYLOAD")) return base::fail("Mirel setup mode is retired");
  if (env_value(env, "MIREL_ACP_AGENTS_FILE"))
    return base::fail("MIREL_ACP_AGENTS_FILE is retired; launch one identity per instance");

  auto keys = nostr::Keys::parse(args.private_key.expose());
  if (!keys) return base::fail("invalid Mirel identity", std::move(keys.error()));

  const std::string* relay_text = env_value(env, "MIREL_RELAY_URL");
  if (!relay_text) return base::fail("MIREL_RELAY_URL is required", base::Error("environment variable not found"));
  if (!base::text::is_valid_utf8(*relay_text))
    return base::fail("MIREL_RELAY_URL is required", base::Error("environment variable was not valid unicode"));
  auto relay = base::url::Url::parse(*relay_text);
  if (!relay) return std::unexpected(std::move(relay.error()));
  if ((relay->scheme() != "ws" && relay->scheme() != "wss") || !relay->username().empty() ||
      !relay->password().empty() || relay->query() || relay->fragment())
    return base::fail("relay must be a ws(s) URL without credentials, query or fragment");

  // The constructor is private, so a Config can be built from scratch here alone, once identity
  // and relay URL have been validated. The fields below are filled in afterwards.
  Config config(std::move(*keys), std::move(*relay));
  if (args.owner) {
    auto owner = nostr::PublicKey::from_hex(*args.owner);
    if (!owner) return std::unexpected(std::move(owner.error()));
    config.owner_ = *owner;
  }
  // The attestation is checked against this identity's own key, and the owner it proves replaces
  // one given by --agent-owner. An unset, empty or non-UTF-8 value is passed over and leaves the
  // owner as it was; a readable one that fails verification ends the start.
  const std::string* tag_text = env_value(env, "MIREL_AUTH_TAG");
  if (tag_text && !tag_text->empty() && base::text::is_valid_utf8(*tag_text)) {
    auto owner = relay::mirel_sdk::nip_oa::verify_auth_tag(*tag_text, config.own_key());
    if (!owner) return base::fail(owner.error().message());
    auto tag = relay::mirel_sdk::nip_oa::parse_auth_tag(*tag_text);
    if (!tag) return base::fail(tag.error().message());
    config.owner_ = *owner;
    // Kept in parsed form because send_auth attaches it to the answer to a relay challenge.
    config.auth_tag_ = std::move(*tag);
  }
  // Guards the chosen mode against a permitted set: respond-to "anyone" with
  // "owner-only,allowlist" allowed fails, while an empty set allows every mode.
  if (!args.allowed_respond_to.empty()) {
    bool allowed = false;
    for (auto value : args.allowed_respond_to) allowed = allowed || value == args.respond_to;
    if (!allowed) return base::fail("respond-to mode is not allowed");
  }
  // Parsed in every respond-to mode, so a bad key fails even where the mode is not "allowlist".
  // Duplicates collapse in the set, and allowed_author_count gives distinct keys.
  for (const auto& entry : args.allowlist) {
    auto key = nostr::PublicKey::from_hex(entry);
    if (!key) return std::unexpected(std::move(key.error()));
    config.allowed_authors_.insert(key->bytes());
  }
  // Moved last, since the checks above still read from args.
  config.args_ = std::move(args);
  return config;
}

// The channel id doubles as the subscription id, so there is one subscription per channel, and
// under NIP-01 a new REQ for the same channel replaces the earlier one. The kinds must stay in
// step with those in accepts, or events would be requested and then dropped, or not requested at
// all.
base::json::Value Config::subscription(const base::uuid::Uuid& channel, std::uint64_t since) {
  using base::json::Array;
  using base::json::Object;
  auto id = channel.to_string();
  Object filter;
  filter.set("#h", Array{id});
  filter.set("since", since);
  filter.set("kinds", Array{9, 40007, 46010});
  return Array{"REQ", id, std::move(filter)};
}

bool Config::channel_enabled(const base::uuid::Uuid& channel) const {
  if (!args_.channels) return true;
  for (const auto& id : *args_.channels)
    if (id == channel) return true;
  return false;
}

// Decides on channel, author identity and kind alone; the respond-to mode and the allow-list play
// no part here. The connector's own messages are refused, as it would otherwise take its own
// output as input.
bool Config::accepts(const nostr::Event& event, const base::uuid::Uuid& channel) const {
  if (!channel_enabled(channel)) return false;
  if (event.pubkey == own_key()) return false;
  return event.kind == 9 || event.kind == 40007 || event.kind == 46010;
}

}  // namespace adapters::mirel

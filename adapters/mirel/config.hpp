#pragma once
// The relay connector's command line (hosted relay mode) and the validated configuration built
// from it and the environment, with the questions the relay session asks of it: which channels
// are served, which events may be handled, how a channel's subscription reads.

#include <array>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "base/url/url.hpp"
#include "base/uuid/uuid.hpp"
#include "relay/nostr/event.hpp"

namespace adapters::mirel {

namespace nostr = ::relay::nostr;

enum class RespondTo { OwnerOnly, Allowlist, Anyone, Nobody };
// "owner-only", "allowlist", "anyone", "nobody".
std::string_view respond_to_name(RespondTo value);
std::optional<RespondTo> parse_respond_to(std::string_view text);

// A text that holds a secret: wiped when it goes.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText& operator=(const SecretText& other);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText();
  const std::string& expose() const { return text_; }

 private:
  void wipe();
  std::string text_;
};

// The parsed command line. Every option falls back to its environment variable.
struct Args {
  SecretText private_key;
  std::optional<std::string> owner;
  std::string agent_command = "goose";
  std::optional<std::vector<std::string>> agent_args;
  std::optional<std::vector<base::uuid::Uuid>> channels;
  RespondTo respond_to = RespondTo::OwnerOnly;
  std::vector<std::string> allowlist;
  std::vector<RespondTo> allowed_respond_to;
  std::optional<std::string> model;
  std::optional<std::string> effort_level;
  std::optional<std::string> native_mode;

  // Parses argv (argv[0] is the program) and the environment. A usage error or help yields the
  // exit status instead (2, 0) after the parser wrote its text to `err` or `out`.
  static std::variant<Args, int> try_parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err);
  // As try_parse on stdout and stderr; ends the process on anything but success.
  static Args parse(int argc, const char* const* argv);

  // ("model", model), ("thought_level", effort_level), ("mode", native_mode).
  std::array<std::pair<std::string_view, std::optional<std::string>>, 3> native_options() const;
};

// One environment entry, as raw bytes.
using Environment = std::vector<std::pair<std::string, std::string>>;
// The process's environment now.
Environment process_environment();

class Config {
 public:
  // Validates in a fixed order (retired variables, identity, relay URL, owner, attestation tag,
  // respond-to allowance, allow-list); the first failure is the error.
  static base::Result<Config> create(Args args, const Environment& env);
  static base::Result<Config> from_process(Args args) { return create(std::move(args), process_environment()); }

  const nostr::Keys& identity() const { return identity_; }
  const nostr::PublicKey& own_key() const { return identity_.public_key(); }
  const base::url::Url& relay() const { return relay_; }
  // The relay URL's serialisation, the form sent and compared everywhere.
  std::string relay_text() const { return relay_.href(); }
  const std::optional<nostr::PublicKey>& owner() const { return owner_; }
  const std::optional<nostr::Tag>& auth_tag() const { return auth_tag_; }
  bool allowed_author(const nostr::PublicKey& key) const { return allowed_authors_.contains(key.bytes()); }
  std::size_t allowed_author_count() const { return allowed_authors_.size(); }
  const Args& args() const { return args_; }

  // ["REQ", channel, {"#h": [channel], "since": since, "kinds": [9, 40007, 46010]}].
  static base::json::Value subscription(const base::uuid::Uuid& channel, std::uint64_t since);
  bool accepts(const nostr::Event& event, const base::uuid::Uuid& channel) const;
  bool channel_enabled(const base::uuid::Uuid& channel) const;

 private:
  Config(nostr::Keys identity, base::url::Url relay) : identity_(std::move(identity)), relay_(std::move(relay)) {}
  nostr::Keys identity_;
  base::url::Url relay_;
  std::optional<nostr::PublicKey> owner_;
  std::optional<nostr::Tag> auth_tag_;
  std::set<nostr::Bytes32> allowed_authors_;
  Args args_;
};

}  // namespace adapters::mirel

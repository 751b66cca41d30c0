// Admission of channel events: verification, the respond-to policy with owners and attested
// siblings, workflow messages, the input record and the reply to it; the write with a deadline and
// the size estimate of relay messages.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <set>
#include <variant>

#include "adapters/mirel/relay.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "relay/mirel_core/nip10.hpp"
#include "relay/mirel_core/verification.hpp"
#include "relay/mirel_sdk/builders.hpp"
#include "relay/mirel_sdk/nip_oa.hpp"

namespace adapters::mirel {

namespace json = base::json;

namespace relay {

namespace {

base::Result<nostr::EventId> event_id_from_hex(std::string_view text) {
  auto bytes = base::encode::hex_decode_array<32>(text);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return *bytes;
}

// The resolved thread root, else the event's own id.
base::Result<nostr::EventId> conversation_root(const nostr::Event& event) {
  auto markers = ::relay::mirel_core::parse_thread_markers(event.tags);
  // The resolved pair holds the root first and the message replied to second; admit() uses both.
  if (auto resolved = markers.resolve()) return event_id_from_hex(resolved->first);
  return event.id;
}

// Parsing and writing back accepts only the spelling to_hex() produces. That lets
// workflow_author() compare keys as plain text and notice duplicates.
bool canonical_key(std::string_view text) {
  auto key = nostr::PublicKey::from_hex(text);
  return key && key->to_hex() == text;
}

}  // namespace

// Returns a compact JSON array of relay, own key and conversation, in that order, so the same
// conversation text under another relay or key yields a different result.
std::string Input::external_url(const Config& config) const {
  json::Array items{config.relay_text(), config.own_key().to_hex(), conversation};
  return json::write_compact(json::Value(std::move(items)));
}

// The check runs through spawn_blocking so the coroutine's thread is not held up by it. The event
// is moved in and handed back only on success, so callers must go on with the returned one.
boost::asio::awaitable<base::Result<nostr::Event>> verified(nostr::Event event) {
  auto work = [event = std::move(event)]() mutable -> base::Result<nostr::Event> {
    auto ok = ::relay::mirel_core::verify_event(event);
    if (!ok) return base::fail(ok.error().message());
    return std::move(event);
  };
  auto op = base::async::spawn_blocking(std::move(work));
  auto checked = co_await std::move(op);
  co_return checked;
}

// Gives the owner a workflow message speaks for, or nothing when any condition fails. Nothing does
// not mean refusal: policy_of() then judges the message by the key that signed it.
std::optional<nostr::PublicKey> workflow_author(const nostr::Event& event, const nostr::PublicKey& relay_key,
                                                const nostr::PublicKey& own) {
  if (event.pubkey != relay_key || event.kind != 9) return std::nullopt;
  const nostr::Tag* workflow = nullptr;
  const nostr::Tag* owner = nullptr;
  int workflow_count = 0, owner_count = 0;
  std::set<std::string> mentions;
  bool mentions_ok = true;
  for (const auto& tag : event.tags) {
    if (tag.empty()) continue;
    if (tag[0] == "mirel:workflow") {
      ++workflow_count;
      workflow = &tag;
    } else if (tag[0] == "mirel:workflow-owner") {
      ++owner_count;
      owner = &tag;
    } else if (tag[0] == "mirel:workflow-mention") {
      // A malformed or repeated mention voids the whole set, even if this installation's key is
      // also listed properly.
      if (tag.size() != 2 || !canonical_key(tag[1]) || !mentions.insert(tag[1]).second) mentions_ok = false;
    }
  }
  // The count is tested first because the pointer is null when no such tag was seen; the same
  // holds for the owner below.
  if (workflow_count != 1 || workflow->size() != 2 || (*workflow)[1] != "true") return std::nullopt;
  if (owner_count != 1 || owner->size() != 2 || !canonical_key((*owner)[1])) return std::nullopt;
  if (!mentions_ok) return std::nullopt;
  if (!mentions.contains(own.to_hex())) return std::nullopt;
  // canonical_key() has already parsed this text, so the second parse has a value.
  return *nostr::PublicKey::from_hex((*owner)[1]);
}

std::optional<bool> AuthorMemory::recall(const nostr::PublicKey& author) {
  std::lock_guard lock(mutex_);
  auto it = answers_.find(author.bytes());
  if (it == answers_.end()) return std::nullopt;
  // Age runs from remember() and reading does not renew it, so even an author who writes
  // constantly is asked about again after the time to live.
  if (Clock::now() - it->second.second >= ttl_) {
    answers_.erase(it);
    return std::nullopt;
  }
  return it->second.first;
}

void AuthorMemory::remember(const nostr::PublicKey& author, bool accepted) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  // Only a new author needs room; replacing a known one does not grow the map. Expired answers go
  // first, and the scan for the oldest runs only if that freed nothing.
  if (answers_.size() >= capacity_ && !answers_.contains(author.bytes())) {
    std::erase_if(answers_, [&](const auto& entry) { return now - entry.second.second >= ttl_; });
    if (answers_.size() >= capacity_) {
      auto oldest = answers_.begin();
      for (auto it = answers_.begin(); it != answers_.end(); ++it)
        if (it->second.second < oldest->second.second) oldest = it;
      answers_.erase(oldest);
    }
  }
  answers_.insert_or_assign(author.bytes(), std::pair{accepted, now});
}

namespace {

boost::asio::awaitable<base::Result<bool>> query_owner_or_sibling(nostr::PublicKey author, const Config& config,
                                                                  const MirelAdapter& adapter);

// Steps 2 to 4 of admission short of the query: the author the message counts as coming from, and
// whether the policy alone decides (true: accepted, false: no input) or the owner-or-sibling test
// must.
struct Policy {
  // The signer of the event, or the workflow's owner when there is one.
  nostr::PublicKey author;
  // Set only for a workflow message; admit() also takes its presence as a mention.
  std::optional<nostr::PublicKey> owner;
  std::optional<bool> decided;
};

Policy policy_of(const nostr::Event& ev, const base::uuid::Uuid& channel, ChannelFlags flags,
                 const nostr::PublicKey& relay_key, const Config& config) {
  Policy p{ev.pubkey, workflow_author(ev, relay_key, config.own_key()), std::nullopt};
  if (p.owner) p.author = *p.owner;
  // This refusal comes before the respond-to policy, so no policy can let such an event in.
  if (!config.accepts(ev, channel)) {
    p.decided = false;
    return p;
  }
  const RespondTo policy = config.args().respond_to;
  // A restricted channel keeps Anyone and Allowlist from accepting outright and leaves the
  // decision to the owner-or-sibling test, while Nobody refuses everywhere. An author missing from
  // the allowlist is likewise left undecided, not refused, so the owner and siblings still get
  // through.
  if (policy == RespondTo::Nobody) p.decided = false;
  else if (!flags.restricted && policy == RespondTo::Anyone) p.decided = true;
  else if (!flags.restricted && policy == RespondTo::Allowlist && config.allowed_author(p.author)) p.decided = true;
  return p;
}

}  // namespace

// Names the author whose standing would need a query, or nothing when the answer is known without
// one. The shortcuts match those of owner_or_sibling() and must change with them. The event is not
// verified here, so the result admits nothing; admit() applies the policy again after
// verification.
std::optional<nostr::PublicKey> author_to_check(const nostr::Event& event, const base::uuid::Uuid& channel,
                                                ChannelFlags flags, const nostr::PublicKey& relay_key,
                                                const Config& config) {
  const Policy p = policy_of(event, channel, flags, relay_key, config);
  if (p.decided || !config.owner() || p.author == *config.owner()) return std::nullopt;
  return p.author;
}

boost::asio::awaitable<base::Result<bool>> owner_or_sibling(nostr::PublicKey author, const Config& config,
                                                            const MirelAdapter& adapter, AuthorMemory* authors) {
  if (!config.owner()) co_return false;
  if (author == *config.owner()) co_return true;
  if (authors) {
    if (auto known = authors->recall(author)) co_return *known;
  }
  auto asked = co_await query_owner_or_sibling(author, config, adapter);
  // Both yes and no are remembered, but a failed query is not, so the next message asks again. No
  // lock is held during the query, so two messages from one new author may both ask.
  if (asked && authors) authors->remember(author, *asked);
  co_return asked;
}

namespace {

// An author is a sibling when their own profile event, kind 0, carries an "auth" tag that verifies
// for them and names the configured owner. The caller must have made sure an owner is configured,
// since it is dereferenced below.
boost::asio::awaitable<base::Result<bool>> query_owner_or_sibling(nostr::PublicKey author, const Config& config,
                                                                  const MirelAdapter& adapter) {
  json::Object filter;
  filter.set("kinds", json::Array{0});
  filter.set("authors", json::Array{author.to_hex()});
  filter.set("limit", 1);
  auto query = adapter.query_hosted(json::Value(std::move(filter)));
  auto profiles = co_await std::move(query);
  if (!profiles) co_return std::unexpected(std::move(profiles.error()));
  for (auto& profile : *profiles) {
    auto checked = co_await verified(std::move(profile));
    // A profile that fails verification ends the query with an error rather than a no, which keeps
    // it out of the author memory.
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    // The filter is only a request to the relay, so the author and kind are checked again on what
    // came back.
    if (checked->pubkey != author || checked->kind != 0) continue;
    for (const auto& tag : checked->tags) {
      if (tag.empty() || tag[0] != "auth") continue;
      auto owner = ::relay::mirel_sdk::nip_oa::verify_auth_tag(tag_json(tag), author);
      // A tag that fails to verify or names another owner is passed over, and a later one may
      // still match.
      if (owner && *owner == *config.owner()) co_return true;
    }
  }
  co_return false;
}

}  // namespace

// Verifies first, so that policy, thread and mention are read only from a checked event. An empty
// optional means the message is no input; an error means a check, a query or the reading of an id
// failed and nothing was decided.
boost::asio::awaitable<base::Result<std::optional<Input>>> admit(nostr::Event event, base::uuid::Uuid channel,
                                                                 ChannelFlags flags, nostr::PublicKey relay_key,
                                                                 const Config& config, const MirelAdapter& adapter,
                                                                 AuthorMemory* authors) {
  auto checked = co_await verified(std::move(event));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  nostr::Event& ev = *checked;
  const Policy p = policy_of(ev, channel, flags, relay_key, config);
  const auto& owner = p.owner;
  const nostr::PublicKey author = p.author;
  // An undecided policy is an empty optional, which does not equal false, so it goes on to the
  // test below.
  if (p.decided == false) co_return std::nullopt;
  if (!p.decided) {
    auto sibling = co_await owner_or_sibling(author, config, adapter, authors);
    if (!sibling) co_return std::unexpected(std::move(sibling.error()));
    if (!*sibling) co_return std::nullopt;
  }

  const auto markers = ::relay::mirel_core::parse_thread_markers(ev.tags);
  const auto resolved = markers.resolve();
  // A message outside any thread is its own root and so starts a conversation.
  nostr::EventId root = ev.id;
  if (resolved) {
    auto parsed = event_id_from_hex(resolved->first);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    root = *parsed;
  }
  std::string conversation = channel.to_string();
  // A direct channel is one conversation, named by the channel alone; elsewhere each thread is its
  // own, as "channel:root".
  if (!flags.dm) conversation += ":" + base::encode::hex_encode(root);
  // workflow_author() has already required this installation's key among the mentions, so an owner
  // implies a mention.
  const bool mentioned = owner.has_value() || has(ev.tags, "p", config.own_key().to_hex());

  bool replied = false;
  // The parent is fetched only when it could matter, so `replied` also stays false for direct and
  // mentioning messages that do answer the bot.
  if (!flags.dm && !mentioned && resolved) {
    auto reply_id = event_id_from_hex(resolved->second);
    if (!reply_id) co_return std::unexpected(std::move(reply_id.error()));
    json::Object filter;
    filter.set("ids", json::Array{base::encode::hex_encode(*reply_id)});
    filter.set("kinds", json::Array{9});
    filter.set("#h", json::Array{channel.to_string()});
    filter.set("limit", 1);
    auto query = adapter.query_hosted(json::Value(std::move(filter)));
    auto found = co_await std::move(query);
    if (!found) co_return std::unexpected(std::move(found.error()));
    for (auto& candidate : *found) {
      auto parent = co_await verified(std::move(candidate));
      if (!parent) co_return std::unexpected(std::move(parent.error()));
      auto parent_channel = ::relay::mirel_sdk::extract_channel_id(parent->tags);
      auto parent_root = conversation_root(*parent);
      // The parent must be the event asked for, signed by this installation's key, and in the same
      // channel and thread. A bot message from another thread does not count.
      replied = parent->id == *reply_id && parent->pubkey == config.own_key() && parent_channel &&
                *parent_channel == channel && parent_root && *parent_root == root;
    }
  }

  Input input;
  // The event is moved out here, so everything derived from it has to be computed above.
  input.event = std::move(ev);
  input.conversation = std::move(conversation);
  input.channel = channel;
  input.root = root;
  input.author = author;
  input.dm = flags.dm;
  input.mentioned = mentioned;
  input.replied = replied;
  co_return input;
}

// Estimates by adding variable text to a fixed base. An event counts as its compact JSON: a 3-byte
// subscription id and 400 bytes of JSON give 56 + 3 + 400 = 459. A kind without a branch counts as
// the base alone.
base::Result<std::size_t> relay_message_bytes(const RelayMessage& message) {
  using namespace ::relay::mirel_ws_client;
  std::size_t size = 56;
  if (const auto* m = std::get_if<EventMessage>(&message)) {
    std::string text;
    text.reserve(128);
    json::write_compact(nostr::event_to_json(m->event), text);
    size += m->subscription_id.size() + text.size();
  } else if (const auto* m = std::get_if<OkMessage>(&message)) {
    size += m->event_id.size() + m->message.size();
  } else if (const auto* m = std::get_if<ClosedMessage>(&message)) {
    size += m->subscription_id.size() + m->message.size();
  } else if (const auto* m = std::get_if<EoseMessage>(&message)) {
    size += m->subscription_id.size();
  } else if (const auto* m = std::get_if<NoticeMessage>(&message)) {
    size += m->message.size();
  } else if (const auto* m = std::get_if<AuthMessage>(&message)) {
    size += m->challenge.size();
  } else if (const auto* m = std::get_if<CountMessage>(&message)) {
    size += m->subscription_id.size();
  }
  return size;
}

// The connection is held by reference and must outlive the wait. The result has two layers: the
// outer one fails when the deadline passes, and only when it holds a value can the inner one be
// read for the write's own error.
boost::asio::awaitable<base::Result<void>> send(NostrWsConnection& connection, json::Value message,
                                                std::chrono::milliseconds limit) {
  auto writing = base::async::timeout(limit, connection.send_raw(message));
  auto written = co_await std::move(writing);
  if (!written) co_return base::fail("relay write deadline elapsed");
  if (!*written) co_return std::unexpected(written->error().to_error());
  co_return base::Result<void>{};
}

}  // namespace relay

// The reply joins the input's thread with the input event as its parent, and mentions the author
// the message counted as coming from: for a workflow message that is the owner, not the relay key
// that signed it.
base::Result<nostr::Event> MirelAdapter::completed(const relay::Input& input, std::string text) const {
  auto built = build_message(input.channel, std::move(text), ::relay::mirel_sdk::Thread{input.root, input.event.id},
                             {input.author.to_hex()}, {});
  if (!built) return base::fail(built.error().display());
  return std::move(*built);
}

}  // namespace adapters::mirel

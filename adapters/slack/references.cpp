// Slack references (conversation, message, author) and the normalisation of message events.
#include "adapters/slack/adapter.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/json/json.hpp"

namespace adapters::slack {

namespace json = base::json;

namespace {

constexpr std::string_view kInvalidConversation = "Invalid Slack conversation reference";
constexpr std::string_view kInvalidMessage = "Invalid Slack message reference";

// An absent root is written as null instead of being left out; read_reference takes null and a
// missing member alike as no root.
json::Value reference_value(const Reference& r) {
  json::Object o;
  o.set("v", json::Value(r.v));
  o.set("team", r.team);
  o.set("bot", r.bot);
  o.set("channel", r.channel);
  o.set("root", r.root ? json::Value(*r.root) : json::Value());
  return o;
}

// Accepts the null pointer that find() gives for an absent member, so callers can chain the two
// without a check.
std::optional<std::string> string_of(const json::Value* v) {
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

// A Reference record from an object (any member order, extra members ignored) or an array in
// member order; nullopt when a member is missing or of the wrong type.
std::optional<Reference> read_reference(const json::Value& value) {
  // Both shapes only fill these pointers; the checks below then run once for either. A pointer
  // still null means the member was absent.
  const json::Value *v = nullptr, *team = nullptr, *bot = nullptr, *channel = nullptr, *root = nullptr;
  if (const auto* object = value.if_object()) {
    v = object->find("v");
    team = object->find("team");
    bot = object->find("bot");
    channel = object->find("channel");
    root = object->find("root");
  } else if (const auto* array = value.if_array()) {
    // Four elements are an array without a root, five carry one in last place.
    if (array->size() < 4 || array->size() > 5) return std::nullopt;
    v = &(*array)[0];
    team = &(*array)[1];
    bot = &(*array)[2];
    channel = &(*array)[3];
    if (array->size() == 5) root = &(*array)[4];
  } else {
    return std::nullopt;
  }
  // The last test asks whether the number fits an unsigned value, not whether it is nonzero. So v
  // 0 is read here and turned down later by parse_reference, while -1 and 1.5 are no reference at
  // all.
  if (!v || !v->is_number() || !v->as_number().is_integer() || !v->as_number().as_uint()) return std::nullopt;
  // v is held to the range 0 to 255; 256 fails the whole record.
  if (*v->as_number().as_uint() > 255) return std::nullopt;
  auto t = string_of(team), b = string_of(bot), c = string_of(channel);
  if (!t || !b || !c) return std::nullopt;
  Reference r{.v = *v->as_number().as_uint(), .team = *t, .bot = *b, .channel = *c, .root = std::nullopt};
  // A root that is neither null nor a string fails the record; dropping it would widen a thread
  // reference to the whole channel.
  if (root && !root->is_null()) {
    if (!root->is_string()) return std::nullopt;
    r.root = root->as_string();
  }
  return r;
}

// Duplicate members are refused, because a text naming two channels would have no single meaning.
// Every parse error becomes nullopt, and the callers supply their own message.
std::optional<json::Value> parse_strict(std::string_view text) {
  json::ParseOptions options;
  options.reject_duplicates = true;
  auto parsed = json::parse(text, options);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool is_string(const json::Value* v, std::string_view text) { return v && v->is_string() && v->as_string() == text; }

}  // namespace

// Writes the conversation text that parse_reference reads back. An empty root is an error and not
// the same as no root: nullopt stands for the whole channel, a value for one thread in it.
Result<std::string> SlackAdapter::reference(std::string_view channel, std::optional<std::string_view> root) const {
  if (channel.empty() || (root && root->empty())) return std::unexpected(failed(kInvalidConversation));
  Reference r{.v = 1, .team = team_id_, .bot = user_id_, .channel = std::string(channel),
              .root = root ? std::optional<std::string>(std::string(*root)) : std::nullopt};
  return json::write_compact(reference_value(r));
}

// Accepts only version 1 references whose team and bot are this adapter's own. Every cause of
// refusal gives the same error, so callers can't tell a malformed text from one made by another
// installation.
Result<Reference> SlackAdapter::parse_reference(std::string_view text) const {
  auto value = parse_strict(text);
  std::optional<Reference> r = value ? read_reference(*value) : std::nullopt;
  if (!r || r->v != 1 || r->team != team_id_ || r->bot != user_id_ || r->channel.empty() || (r->root && r->root->empty()))
    return std::unexpected(failed(kInvalidConversation));
  return *r;
}

// The conversation is parsed and written again, not copied as text. An array form or extra members
// in the input therefore end up as the plain five-member object, nested under "conversation"
// beside "ts".
Result<std::string> SlackAdapter::message_reference(std::string_view conversation, std::string_view ts) const {
  if (ts.empty()) return std::unexpected(failed(kInvalidMessage));
  auto r = parse_reference(conversation);
  if (!r) return std::unexpected(r.error());
  json::Object o;
  o.set("conversation", reference_value(*r));
  o.set("ts", std::string(ts));
  return json::write_compact(o);
}

// Reverses message_reference and checks that the message belongs to the given conversation. The
// object form and a two-element array of conversation and timestamp are both read.
Result<std::string> SlackAdapter::message_ts(std::string_view conversation, std::string_view message) const {
  auto value = parse_strict(message);
  std::optional<Reference> embedded;
  std::optional<std::string> ts;
  if (value) {
    const json::Value *c = nullptr, *t = nullptr;
    if (const auto* object = value->if_object()) {
      c = object->find("conversation");
      t = object->find("ts");
    } else if (const auto* array = value->if_array(); array && array->size() == 2) {
      c = &(*array)[0];
      t = &(*array)[1];
    }
    if (c) embedded = read_reference(*c);
    ts = string_of(t);
  }
  // Covers broken JSON, a wrong shape and a missing part. An array of another length leaves both
  // pointers null and ends up here too.
  if (!embedded || !ts) return std::unexpected(failed(kInvalidMessage));
  auto parsed = parse_reference(conversation);
  if (!parsed) return std::unexpected(parsed.error());
  // The embedded record has not been checked against this installation itself, but it must equal
  // one that has. Equality includes the root, so a message reference made in thread "10.1" doesn't
  // match the whole channel.
  if (*embedded != *parsed || ts->empty()) return std::unexpected(failed("Slack message conversation mismatch"));
  return *ts;
}

// Has "author" where a conversation has "channel", so read_reference won't take it for a
// conversation.
Result<core::text::ChatReference> SlackAdapter::author_reference(std::string_view user) const {
  json::Object o;
  o.set("v", json::Value(1));
  o.set("team", team_id_);
  o.set("bot", user_id_);
  o.set("author", std::string(user));
  return core::text::ChatReference::create("slack", json::write_compact(o));
}

// An absent list passes; SocketMode insists on its presence before it calls this. A list that is
// there must hold one entry with this bot's user id, this team and is_bot true, so an empty list
// or a value that is no array fails.
Result<void> SlackAdapter::validate_authorizations(const json::Value& payload) const {
  const json::Value* list = payload.find("authorizations");
  if (!list) return {};
  if (const auto* array = list->if_array()) {
    for (const auto& a : *array) {
      const json::Value* is_bot = a.find("is_bot");
      if (is_string(a.find("user_id"), user_id_) && is_bot && is_bot->is_bool() && is_bot->as_bool() &&
          is_string(a.find("team_id"), team_id_))
        return {};
    }
  }
  return std::unexpected(failed("Slack event bot authorization mismatch"));
}

// Reads most members leniently and falls back to defaults, but a message without a usable ts, or
// with a file lacking an id, fails as a whole. The conversation must be a reference this adapter
// accepts, since the message ids are built on it.
Result<core::Message> SlackAdapter::normalize_message(std::string_view conversation, const json::Value& event) const {
  auto ts = field(event, "ts");
  if (!ts) return std::unexpected(ts.error());
  const json::Value* bot_id = event.find("bot_id");
  // This word marks an author Slack did not identify; message_references leaves the author out
  // when it sees it.
  std::string author = "unknown";
  if (auto user = string_of(event.find("user"))) author = *user;
  else if (auto bot = string_of(bot_id)) author = *bot;
  std::string text = string_of(event.find("text")).value_or("");
  std::optional<std::string> thread = string_of(event.find("thread_ts"));
  if (thread && thread->empty()) thread.reset();

  core::Message m;
  // Slack writes a mention as <@U1> or <@U1|name>. Including the closing character keeps user U1
  // from matching a mention of U12.
  m.mentions_bot = text.find(fmt::format("<@{}>", user_id_)) != std::string::npos ||
                   text.find(fmt::format("<@{}|", user_id_)) != std::string::npos;
  auto id = message_reference(conversation, *ts);
  if (!id) return std::unexpected(id.error());
  m.id = std::move(*id);
  // Has to come before the next line, which moves author away.
  m.author.is_bot = author == user_id_ || (bot_id && bot_id->is_string()) || is_string(event.find("subtype"), "bot_message");
  m.author.id = std::move(author);
  m.text = std::move(text);
  // The message that starts a thread carries its own ts as thread_ts, so equal values mean it is
  // no reply. With ts "10.5" and thread_ts "10.1" it replies to "10.1", the thread's first
  // message, whichever message in the thread was meant.
  if (thread && *thread != *ts) {
    auto reply = message_reference(conversation, *thread);
    if (!reply) return std::unexpected(reply.error());
    m.reply_to = std::move(*reply);
    // Stays false when Slack sends no parent_user_id; resolve_reply can then find out by a
    // request.
    m.replies_to_bot = is_string(event.find("parent_user_id"), user_id_);
  }
  m.thread = thread;
  if (const auto* files = event.find("files"); files && files->is_array()) {
    for (const auto& f : files->as_array()) {
      auto fid = field(f, "id");
      if (!fid) return std::unexpected(fid.error());
      core::FileReference file;
      file.id = std::move(*fid);
      file.name = string_of(f.find("name")).value_or("file");
      file.mime_type = string_of(f.find("mimetype")).value_or("application/octet-stream");
      // The size stays unset unless Slack gives an integer, and download_file then depends on its
      // later checks.
      if (const auto* size = f.find("size"); size && size->is_number() && size->as_number().is_integer())
        file.size = size->as_number().as_uint();
      m.files.push_back(std::move(file));
    }
  }
  return m;
}

// Has three outcomes: an error, an empty optional for an event that is to be ignored, and a
// converted event. The type is checked before the authorizations, so an event of no interest is
// ignored and not reported as a mismatch.
Result<std::optional<core::IncomingEvent>> SlackAdapter::convert_event(const json::Value& payload) const {
  using Out = std::optional<core::IncomingEvent>;
  if (!is_string(payload.find("type"), "event_callback")) return Out();
  auto team = field(payload, "team_id");
  if (!team) return std::unexpected(team.error());
  if (*team != team_id_) return std::unexpected(failed("Slack event workspace mismatch"));
  const json::Value* event = payload.find("event");
  if (!event) return std::unexpected(failed("Slack event missing"));
  const bool app_mention = is_string(event->find("type"), "app_mention");
  if (!app_mention && !is_string(event->find("type"), "message")) return Out();
  if (auto valid = validate_authorizations(payload); !valid) return std::unexpected(valid.error());
  // Other subtypes, such as edits and deletions, are ignored. A null subtype counts as none.
  if (const json::Value* subtype = event->find("subtype");
      subtype && !subtype->is_null() && !is_string(subtype, "bot_message") && !is_string(subtype, "file_share"))
    return Out();

  std::optional<std::string> event_id;
  // The event id is optional, and null counts as absent, but one that is present must be well
  // formed or the event fails.
  if (const json::Value* id = payload.find("event_id"); id && !id->is_null()) {
    auto checked = field(payload, "event_id");
    if (!checked) return std::unexpected(checked.error());
    event_id = std::move(*checked);
  }
  std::optional<std::string> thread;
  if (event->find("thread_ts")) {
    auto t = field(*event, "thread_ts");
    if (!t) return std::unexpected(t.error());
    thread = std::move(*t);
  }
  auto channel = field(*event, "channel");
  if (!channel) return std::unexpected(channel.error());
  // "im" and "mpim" are direct; so is a "D" channel whatever else its type says.
  const json::Value* channel_type = event->find("channel_type");
  // Direct chats need no mention and get no root, so the whole channel is one conversation.
  const bool direct = is_string(channel_type, "im") || is_string(channel_type, "mpim") || channel->starts_with('D');
  core::IncomingEvent out;
  std::optional<std::string> root;
  if (direct) {
    out.mention_required = false;
  } else {
    auto ts = field(*event, "ts");
    if (!ts) return std::unexpected(ts.error());
    // In a shared channel each thread is a conversation of its own. A top-level message with ts
    // "10.1" gets root "10.1", and a later reply with thread_ts "10.1" gets the same root, so both
    // land in one conversation.
    root = thread ? *thread : *ts;
    out.mention_required = true;
  }
  auto conversation = reference(*channel, root ? std::optional<std::string_view>(*root) : std::nullopt);
  if (!conversation) return std::unexpected(conversation.error());
  auto message = normalize_message(*conversation, *event);
  if (!message) return std::unexpected(message.error());
  // The event type itself proves the mention, even where the text search found neither form.
  if (app_mention) message->mentions_bot = true;
  out.conversation = std::move(*conversation);
  out.message = std::move(*message);
  out.event_id = std::move(event_id);
  return Out(std::move(out));
}

// Finds out whether a thread reply answers the bot when Slack did not name the parent's author,
// and changes nothing but replies_to_bot. The incoming event is borrowed and must outlive the
// await.
boost::asio::awaitable<Result<void>> SlackAdapter::resolve_reply(const json::Value& event,
                                                                 core::IncomingEvent& incoming) const {
  const json::Value* parent = event.find("parent_user_id");
  // The request is spared when the parent's author was already given, when no mention is required,
  // when the author is a bot, when the bot is already addressed, or when there is no reply.
  if ((parent && parent->is_string()) || !incoming.mention_required || incoming.message.author.is_bot ||
      incoming.message.mentions_bot || incoming.message.replies_to_bot || !incoming.message.reply_to)
    co_return Result<void>();
  auto conversation = parse_reference(incoming.conversation);
  if (!conversation) co_return std::unexpected(conversation.error());
  auto thread = message_ts(incoming.conversation, *incoming.message.reply_to);
  if (!thread) co_return std::unexpected(thread.error());
  json::Object args;
  args.set("channel", conversation->channel);
  args.set("ts", *thread);
  // Slack lists a thread's first message first, so one message is enough.
  args.set("limit", json::Value(1));
  auto answer = co_await call("conversations.replies", std::move(args), false);
  // A failed lookup is not an error: the flag stays false and the event goes on. Only references
  // that don't decode are reported.
  if (!answer) co_return Result<void>();
  const json::Value* messages = answer->find("messages");
  if (!messages || !messages->is_array() || messages->as_array().empty()) co_return Result<void>();
  const json::Value& first = messages->as_array().front();
  // The timestamp is compared as well, so another message of the bot's in first place doesn't
  // count as the parent.
  if (is_string(first.find("ts"), *thread) && is_string(first.find("user"), user_id_))
    incoming.message.replies_to_bot = true;
  co_return Result<void>();
}

// Collects the references that go with a message's text. The message id must belong to the event's
// conversation, or nothing is produced.
Result<core::text::MessageReferences> SlackAdapter::message_references(const core::IncomingEvent& event) const {
  auto conversation = parse_reference(event.conversation);
  if (!conversation) return std::unexpected(conversation.error());
  if (auto ts = message_ts(event.conversation, event.message.id); !ts) return std::unexpected(ts.error());
  auto source = core::text::ChatReference::create("slack", event.conversation);
  if (!source) return std::unexpected(source.error());
  core::text::MessageReferences refs;
  refs.source = source->text();
  // Such a conversation is rooted in a thread, so the channel as a whole gets a reference without
  // a root. In a direct chat the source already names the whole channel.
  if (event.mention_required) {
    auto whole = reference(conversation->channel, std::nullopt);
    if (!whole) return std::unexpected(whole.error());
    auto channel = core::text::ChatReference::create("slack", *whole);
    if (!channel) return std::unexpected(channel.error());
    refs.channel = channel->text();
  }
  const auto& author = event.message.author.id;
  if (!author.empty() && author != "unknown") {
    auto a = author_reference(author);
    if (!a) return std::unexpected(a.error());
    refs.author = a->text();
  }
  return refs;
}

Result<std::string> SlackAdapter::materialize_text(const core::IncomingEvent& event) const {
  auto refs = message_references(event);
  if (!refs) return std::unexpected(refs.error());
  return refs->render_text(event.message.text);
}

}  // namespace adapters::slack

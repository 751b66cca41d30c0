// Telegram references ("v1:{bot}:{chat}:{thread}" and the message reference after it), the chat
// object of an update, and the prompt text of an incoming event with its chat references.
#include "adapters/telegram/adapter.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.hpp"

namespace adapters::telegram {

namespace json = base::json;

namespace {

// Empty parts are kept: "v1:7:-100:" gives four parts, the last one empty, which is how target()
// recognises a conversation without a thread. Empty text gives one empty part. The parts are views
// into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// No thread becomes empty text rather than a missing field, so the number of colons in a reference
// stays the same. Thread 0 would be written "0" and remains distinct from none.
std::string thread_text(std::optional<std::int64_t> thread) { return thread ? std::to_string(*thread) : std::string(); }

}  // namespace

// The sign is taken off first because std::from_chars accepts a minus but no plus. "+5" gives 5
// and "-5" gives -5; blanks, a second sign or a decimal point are refused by the digit check.
Result<std::int64_t> integer(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Catches both empty text and a sign with nothing after it.
  if (digits.empty()) return std::unexpected(invalid());
  for (char c : digits)
    if (c < '0' || c > '9') return std::unexpected(invalid());
  // Parsed with its sign so that the most negative value fits.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // The characters are known to be digits by now, so what is left to fail is the range:
  // 9223372036854775808 is one too many and is refused, not wrapped.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::unexpected(invalid());
  return value;
}

// Both accepted shapes are first reduced to the same five pointers, where null means absent. The
// type checks after that are shared, so a new member needs a place in each branch and one check.
Result<Chat> Chat::from_json(const json::Value& value) {
  const json::Value* id = nullptr;
  const json::Value* type = nullptr;
  const json::Value* title = nullptr;
  const json::Value* first_name = nullptr;
  const json::Value* direct = nullptr;
  if (const auto* object = value.if_object()) {
    id = object->find("id");
    type = object->find("type");
    title = object->find("title");
    first_name = object->find("first_name");
    direct = object->find("is_direct_messages");
  } else if (const auto* array = value.if_array()) {
    // The five values in order; the optional ones may be null or left off the end.
    if (array->size() < 2 || array->size() > 5) return std::unexpected(invalid());
    const json::Value* slots[5] = {};
    // A null in the first two places is kept as a value, so the checks below refuse it by its
    // type. Places beyond the end of a short array stay null pointers and count as absent.
    for (std::size_t i = 0; i < array->size(); ++i) slots[i] = (*array)[i].is_null() && i >= 2 ? nullptr : &(*array)[i];
    id = slots[0], type = slots[1], title = slots[2], first_name = slots[3], direct = slots[4];
  } else {
    return std::unexpected(invalid());
  }
  Chat chat;
  auto number = id && id->is_number() ? id->as_number().as_int() : std::nullopt;
  if (!number || !type || !type->is_string()) return std::unexpected(invalid());
  chat.id = *number;
  chat.type = type->as_string();
  // False means a wrong type only. An absent or null member is accepted and leaves `out` empty.
  auto optional_text = [](const json::Value* member, std::optional<std::string>& out) {
    if (!member || member->is_null()) return true;
    if (!member->is_string()) return false;
    out = member->as_string();
    return true;
  };
  if (!optional_text(title, chat.title) || !optional_text(first_name, chat.first_name)) return std::unexpected(invalid());
  if (direct && !direct->is_null()) {
    if (!direct->is_bool()) return std::unexpected(invalid());
    chat.is_direct_messages = direct->as_bool();
  }
  return chat;
}

// Duplicates are refused because with two "id" members the chat meant would be ambiguous.
Result<Chat> Chat::parse(std::string_view text) {
  json::ParseOptions options;
  options.reject_duplicates = true;
  auto value = json::parse(text, options);
  if (!value) return std::unexpected(invalid());
  return from_json(*value);
}

// For bot 7, chat -100 and thread 5 this is "v1:7:-100:5"; without a thread it is "v1:7:-100:",
// with the last colon kept. target() reads exactly these four fields, so the two must change
// together.
std::string TelegramAdapter::conversation_reference(std::int64_t chat, std::optional<std::int64_t> thread) const {
  return fmt::format("v1:{}:{}:{}", bot_id_, chat, thread_text(thread));
}

// The message number becomes a fifth field: message 42 of chat -100 without a thread is
// "v1:7:-100::42". message_target() takes it apart again at the last colon.
std::string TelegramAdapter::message_reference(std::int64_t chat, std::optional<std::int64_t> thread,
                                               std::int64_t message) const {
  return fmt::format("{}:{}", conversation_reference(chat, thread), message);
}

Result<Target> TelegramAdapter::target(std::string_view conversation) const {
  auto parts = split(conversation, ':');
  // The bot id is compared as text, so a reference made for another bot, or one with "07" in place
  // of "7", is refused. Exactly four parts also means that a message reference cannot pass for a
  // conversation.
  if (parts.size() != 4 || parts[0] != "v1" || parts[1] != std::to_string(bot_id_)) return std::unexpected(invalid());
  auto chat = integer(parts[2]);
  if (!chat) return std::unexpected(chat.error());
  Target t{*chat, std::nullopt};
  if (!parts[3].empty()) {
    auto thread = integer(parts[3]);
    if (!thread) return std::unexpected(thread.error());
    t.thread = *thread;
  }
  return t;
}

// Both references are resolved and must name the same chat and thread, so a message number is
// never used in a conversation it does not belong to. "v1:7:-100:5:42" within "v1:7:-100:5" gives
// 42; within "v1:7:-100:6" it is refused.
Result<std::int64_t> TelegramAdapter::message_target(std::string_view conversation, std::string_view message) const {
  auto colon = message.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(invalid());
  auto of_message = target(message.substr(0, colon));
  if (!of_message) return std::unexpected(of_message.error());
  auto of_conversation = target(conversation);
  if (!of_conversation) return std::unexpected(of_conversation.error());
  if (*of_message != *of_conversation) return std::unexpected(invalid());
  return integer(message.substr(colon + 1));
}

// In a private chat everything is meant for the bot, so no mention is required; in groups,
// supergroups and channels one is.
std::optional<ConversationData> TelegramAdapter::conversation_data(const Chat& chat,
                                                                   std::optional<std::int64_t> thread) const {
  if (chat.is_direct_messages) return std::nullopt;
  bool mention_required;
  if (chat.type == "private") mention_required = false;
  else if (chat.type == "group" || chat.type == "supergroup" || chat.type == "channel") mention_required = true;
  else return std::nullopt;
  // Private chats have no title in the Bot API, so the first name stands in. Both may be absent,
  // which leaves the title empty.
  return ConversationData{conversation_reference(chat.id, thread), chat.title ? chat.title : chat.first_name,
                          mention_required};
}

// The chat id is taken from the outer message, since the reply is treated as belonging to the same
// chat. Without a usable chat id or replied message id there is no reference.
std::optional<std::string> TelegramAdapter::reply_reference(const json::Value& message) const {
  const json::Value* replied = message.find("reply_to_message");
  const json::Value* chat = message.find("chat");
  const json::Value* chat_id = chat ? chat->find("id") : nullptr;
  if (!replied || !chat_id || !chat_id->is_number()) return std::nullopt;
  auto id_of = [](const json::Value* v) -> std::optional<std::int64_t> {
    return v && v->is_number() ? v->as_number().as_int() : std::nullopt;
  };
  auto id = id_of(replied->find("message_id"));
  auto chat_number = id_of(chat_id);
  if (!id || !chat_number) return std::nullopt;
  auto thread = id_of(replied->find("message_thread_id"));
  // The replied message's own thread comes first; the outer message's thread is the fallback.
  // incoming_event chooses in the same order.
  if (!thread) thread = id_of(message.find("message_thread_id"));
  return message_reference(*chat_number, thread, *id);
}

// Conversation, message and author ids are all checked before the first chat reference is built,
// and the first failure is returned as it is.
Result<core::text::MessageReferences> TelegramAdapter::message_references(const core::IncomingEvent& event) const {
  auto where = target(event.conversation);
  if (!where) return std::unexpected(where.error());
  // The message number itself is not needed; the call proves that the message belongs to the
  // event's conversation.
  if (auto checked = message_target(event.conversation, event.message.id); !checked)
    return std::unexpected(checked.error());
  const std::string& author = event.message.author.id;
  // Expects the "user:12" or "chat:-100" form that incoming_event writes. The length test comes
  // first because author[4] is read next; a bare "user:" gets through here and is refused by
  // integer(), which sees empty text.
  if (author.size() < 5 || author[4] != ':' || (author.compare(0, 4, "user") != 0 && author.compare(0, 4, "chat") != 0))
    return std::unexpected(invalid());
  auto author_id = integer(std::string_view(author).substr(5));
  if (!author_id) return std::unexpected(author_id.error());

  core::text::MessageReferences refs;
  auto source = core::text::ChatReference::create(kPlatform, event.conversation);
  if (!source) return std::unexpected(source.error());
  refs.source = source->text();
  // The channel is the same chat with the thread left out, so for a message in thread 5 source and
  // channel differ.
  if (event.mention_required) {
    auto channel = core::text::ChatReference::create(kPlatform, conversation_reference(where->chat, std::nullopt));
    if (!channel) return std::unexpected(channel.error());
    refs.channel = channel->text();
  }
  // For user 12 in chat -100 of bot 7 this gives "v1:7:-100:user:12". Its five fields keep
  // target() from taking an author for a conversation.
  auto who = core::text::ChatReference::create(
      kPlatform, fmt::format("v1:{}:{}:{}:{}", bot_id_, where->chat, author.substr(0, 4), *author_id));
  if (!who) return std::unexpected(who.error());
  refs.author = who->text();
  return refs;
}

// Text is rendered only once every reference has been built; a bad id gives an error, not text
// without references.
Result<std::string> TelegramAdapter::materialize_text(const core::IncomingEvent& event) const {
  auto refs = message_references(event);
  if (!refs) return std::unexpected(refs.error());
  return refs->render_text(event.message.text);
}

}  // namespace adapters::telegram

// An update of getUpdates as an IncomingEvent, and the mention test on its entities.
#include "adapters/telegram/updates.hpp"

#include <fmt/format.h>

#include "base/json/json.hpp"

namespace adapters::telegram {

namespace json = base::json;

namespace {

// An integer member written as one (no fraction, no exponent) that fits a signed 64-bit value.
std::optional<std::int64_t> integer_of(const json::Value* value) {
  // A null pointer is accepted, so a lookup with member() can be passed in unchecked.
  if (!value || !value->is_number() || !value->as_number().is_integer()) return std::nullopt;
  return value->as_number().as_int();
}

// Incoming JSON may have any shape, so a value that is not an object simply has no members here.
const json::Value* member(const json::Value& object, std::string_view name) {
  return object.is_object() ? object.find(name) : nullptr;
}

// The string is borrowed from the JSON value and must be copied if it is to outlive it.
const std::string* string_of(const json::Value* value) { return value ? value->if_string() : nullptr; }

// UTF-16 code units of UTF-8 text (valid UTF-8, as every JSON string is once read).
std::u16string utf16_units(std::string_view text) {
  std::u16string out;
  // The byte count is enough room: one to three bytes become one unit, four bytes become two.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t cp;
    std::size_t n;
    // The high bits of the first byte give the length of the sequence, and the remaining bits
    // start the code point. The last branch takes whatever is left as four bytes, which is why the
    // input has to be valid UTF-8.
    if (b < 0x80) cp = b, n = 1;
    else if (b >> 5 == 0x6) cp = b & 0x1F, n = 2;
    else if (b >> 4 == 0xE) cp = b & 0x0F, n = 3;
    else cp = b & 0x07, n = 4;
    // Each following byte adds six bits. The bound on i + k keeps a cut-off sequence from reading
    // past the end.
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += n;
    // Code points beyond 16 bits need a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper
    // ten bits give 0xD83D and its lower ten 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// The units as UTF-8, or nothing when they hold a lone surrogate.
std::optional<std::string> decode_units(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    // The low half of a valid pair is consumed together with its high half below, so one met here
    // has no partner.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      // Reverses the split in utf16_units: 0xD83D and 0xDE00 give U+1F600 again. The increment
      // steps over the low half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    // The size of the code point selects one to four bytes. U+00E9 takes two: 0xC0 | 3 is 0xC3 and
    // 0x80 | 0x29 is 0xA9.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, independent of the locale; bytes of non-ASCII characters must match
    // exactly.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The text of step two: `text` when the message has that member (empty unless a string), else the
// caption.
std::string message_text(const json::Value& message) {
  // The presence of "text" decides, not its type. mentions_bot picks the entity list by the same
  // test, so offsets are applied to the text they were counted in.
  if (const json::Value* text = member(message, "text")) {
    const std::string* s = text->if_string();
    return s ? *s : std::string();
  }
  const std::string* caption = string_of(member(message, "caption"));
  return caption ? *caption : std::string();
}

// The one file of a message: the first media member present, else the largest photo size. Nothing
// without media; an error (the update is dropped) when the item has no string file_id.
std::expected<std::optional<core::FileReference>, bool> media_item(const json::Value& message) {
  const json::Value* photo = member(message, "photo");
  // Requiring a non-empty array is what makes the back() below valid.
  const bool has_photo = photo && photo->is_array() && !photo->as_array().empty();
  const json::Value* item = nullptr;
  // The order matters when several are present: the Bot API sends an animation with "document" set
  // as well, and then the document is taken.
  for (std::string_view name : {"document", "audio", "voice", "video", "animation", "sticker"}) {
    if ((item = member(message, name))) break;
  }
  // The Bot API lists photo sizes in ascending order, so the last one is the largest.
  if (!item && has_photo) item = &photo->as_array().back();
  if (!item) return std::optional<core::FileReference>();
  const std::string* id = string_of(member(*item, "file_id"));
  // The bool carries no meaning; being an error at all is what separates a broken item from a
  // message without media.
  if (!id) return std::unexpected(false);
  core::FileReference file;
  file.id = *id;
  const std::string* name = string_of(member(*item, "file_name"));
  file.name = name ? *name : "file";
  const std::string* mime = string_of(member(*item, "mime_type"));
  // Photo sizes carry no type of their own in the Bot API, hence the JPEG fallback.
  file.mime_type = mime ? *mime : has_photo ? "image/jpeg" : "application/octet-stream";
  if (const json::Value* size = member(*item, "file_size"); size && size->is_number() && size->as_number().is_integer())
    file.size = size->as_number().as_uint();
  return std::optional<core::FileReference>(std::move(file));
}

}  // namespace

// Three kinds of entity can address the bot: a text_mention by user id, a mention by "@" and user
// name, and a command by the name after its "@". A malformed entity is passed over and the next
// one is still tried.
bool mentions_bot(const TelegramAdapter& adapter, const json::Value& message) {
  const json::Value* entities = member(message, member(message, "text") ? "entities" : "caption_entities");
  if (!entities || !entities->is_array()) return false;
  // Telegram counts entity offsets and lengths in UTF-16 units, not bytes. In "é @bot" the mention
  // starts at offset 2 but at byte 3, so slicing the UTF-8 text would cut in the wrong place.
  const std::u16string units = utf16_units(message_text(message));
  for (const json::Value& entity : entities->as_array()) {
    const std::string* type = string_of(member(entity, "type"));
    if (!type) continue;
    if (*type == "text_mention") {
      const json::Value* user = member(entity, "user");
      // An absent or unusable id is an empty optional, which never equals the bot's id.
      if (user && integer_of(member(*user, "id")) == adapter.bot_id()) return true;
      continue;
    }
    if (*type != "mention" && *type != "bot_command") continue;
    const json::Value* offset = member(entity, "offset");
    const json::Value* length = member(entity, "length");
    if (!offset || !length || !offset->is_number() || !length->is_number() || !offset->as_number().is_integer() ||
        !length->as_number().is_integer())
      continue;
    auto start = offset->as_number().as_uint();
    auto count = length->as_number().as_uint();
    // Negative values give no unsigned number and are skipped. The start is checked before it is
    // subtracted, so the difference cannot wrap, and start + count is never formed, so it cannot
    // overflow.
    if (!start || !count || *start > units.size() || *count > units.size() - *start) continue;
    auto decoded = decode_units(std::u16string_view(units).substr(*start, *count));
    if (!decoded) continue;
    if (*type == "mention") {
      // The whole span must match, so a longer name that merely begins with the bot's name does
      // not count.
      if (equal_ignoring_ascii_case(*decoded, "@" + adapter.username())) return true;
    } else if (auto at = decoded->rfind('@'); at != std::string::npos) {
      if (equal_ignoring_ascii_case(std::string_view(*decoded).substr(at + 1), adapter.username())) return true;
    }
  }
  return false;
}

// Nothing is returned for an update that is to be dropped. All checks come before the event is
// filled in, so a partly built event never leaves this function.
std::optional<core::IncomingEvent> incoming_event(const TelegramAdapter& adapter, const json::Value& update) {
  const json::Value* found = member(update, "message");
  if (!found) found = member(update, "channel_post");
  if (!found || !found->is_object()) return std::nullopt;
  const json::Value& message = *found;

  std::string text = message_text(message);
  auto media = media_item(message);
  if (!media) return std::nullopt;
  // A file without a caption is enough, and so is text alone; a message with neither, such as a
  // notice that someone joined, is dropped.
  if (text.empty() && !*media) return std::nullopt;
  if (member(message, "business_connection_id") || member(message, "direct_messages_topic")) return std::nullopt;

  const json::Value* chat_value = member(message, "chat");
  if (!chat_value) return std::nullopt;
  auto chat = Chat::from_json(*chat_value);
  if (!chat) return std::nullopt;
  std::optional<std::int64_t> thread;
  // A thread id that is present but not a positive integer drops the update. Treating it as absent
  // would place the message in the chat's main conversation.
  if (const json::Value* t = member(message, "message_thread_id")) {
    thread = integer_of(t);
    if (!thread || *thread <= 0) return std::nullopt;
  }
  auto data = adapter.conversation_data(*chat, thread);
  if (!data) return std::nullopt;

  core::User author;
  // The sending chat takes precedence because for messages sent on behalf of a chat the Bot API
  // may fill "from" with a placeholder user.
  if (const json::Value* sender = member(message, "sender_chat")) {
    auto id = integer_of(member(*sender, "id"));
    if (!id) return std::nullopt;
    // The four-letter prefix and the colon are the form message_references() checks and takes
    // apart. A missing title leaves the name at its default, while a missing id drops the update.
    author.id = fmt::format("chat:{}", *id);
    if (const std::string* title = string_of(member(*sender, "title"))) author.name = *title;
  } else if (const json::Value* from = member(message, "from")) {
    auto id = integer_of(member(*from, "id"));
    if (!id) return std::nullopt;
    author.id = fmt::format("user:{}", *id);
    if (const std::string* name = string_of(member(*from, "first_name"))) author.name = *name;
    const json::Value* bot = member(*from, "is_bot");
    author.is_bot = bot && bot->is_bool() && bot->as_bool();
  } else {
    return std::nullopt;
  }

  const bool mentioned = mentions_bot(adapter, message);
  auto update_id = integer_of(member(update, "update_id"));
  if (!update_id) return std::nullopt;
  auto message_id = integer_of(member(message, "message_id"));
  if (!message_id) return std::nullopt;

  core::IncomingEvent event;
  event.conversation = std::move(data->reference);
  event.conversation_title = std::move(data->title);
  event.mention_required = data->mention_required;
  // Telegram numbers updates per bot, so the bot id in front keeps events of two bots apart:
  // update 900 of bot 7 is "7:900".
  event.event_id = fmt::format("{}:{}", adapter.bot_id(), *update_id);
  core::Message& m = event.message;
  // Built from the same chat and thread as the conversation reference, which message_target()
  // later requires to agree.
  m.id = adapter.message_reference(chat->id, thread, *message_id);
  m.author = std::move(author);
  m.text = std::move(text);
  // The first star opens the expected, the second the optional inside it; the error case has
  // already returned above.
  if (*media) m.files.push_back(std::move(**media));
  if (const json::Value* replied = member(message, "reply_to_message")) {
    if (auto replied_id = integer_of(member(*replied, "message_id"))) {
      auto replied_thread = integer_of(member(*replied, "message_thread_id"));
      // The replied message's own thread is preferred, with the thread of this message as
      // fallback, as in reply_reference().
      m.reply_to = adapter.message_reference(chat->id, replied_thread ? replied_thread : thread, *replied_id);
    }
    // Does not depend on the replied message's id, so a reply to the bot is still recognised when
    // no reference could be made.
    if (const json::Value* from = member(*replied, "from")) m.replies_to_bot = integer_of(member(*from, "id")) == adapter.bot_id();
  }
  if (thread) m.thread = std::to_string(*thread);
  m.mentions_bot = mentioned;
  return event;
}

}  // namespace adapters::telegram

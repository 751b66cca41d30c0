#pragma once
// The normalised chat records every platform adapter produces or consumes: an incoming message
// with its conversation, and the outgoing message handed to an adapter. Plain values; copying one
// copies every text and list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace adapters::core {

struct User {
  std::string id;
  std::optional<std::string> name;
  // The platform marks the author as a bot, or it is this installation's own bot.
  bool is_bot = false;
  bool operator==(const User&) const = default;
};

// A file attached to an incoming message, still held by the platform.
struct FileReference {
  std::string id;
  std::string name;
  std::string mime_type;
  std::optional<std::uint64_t> size;
  bool operator==(const FileReference&) const = default;
};

struct Message {
  std::string id;  // message reference, made by the adapter
  User author;
  std::string text;
  std::vector<FileReference> files;
  std::optional<std::string> reply_to;
  std::optional<std::string> thread;  // the platform's own thread form (Slack: the thread timestamp)
  bool mentions_bot = false;
  bool replies_to_bot = false;
  bool operator==(const Message&) const = default;
};

struct IncomingEvent {
  std::string conversation;  // conversation reference, made by the adapter
  std::optional<std::string> conversation_title;
  // Several members: the bot answers only when addressed.
  bool mention_required = false;
  Message message;
  std::optional<std::string> event_id;  // the platform's delivery id
  bool operator==(const IncomingEvent&) const = default;
};

struct SendMessage {
  std::string conversation;
  std::string text;
  std::optional<std::string> reply_to;
  std::optional<std::string> thread;
  bool operator==(const SendMessage&) const = default;
};

}  // namespace adapters::core

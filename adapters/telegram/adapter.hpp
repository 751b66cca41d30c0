#pragma once
// The Telegram Bot API client of one bot: method calls, long polling, replies, documents, bounded
// downloads, and the "v1:" references through which Telegram conversations, messages and authors
// travel through the rest of the system. References are bound to this bot and checked exactly
// when they come back. The bot token is part of every Bot API URL, so no error text names a URL.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <expected>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/core/chat_adapter.hpp"
#include "adapters/core/error.hpp"
#include "adapters/core/records.hpp"
#include "adapters/core/text.hpp"
#include "base/json/value.hpp"
#include "base/net/http_client.hpp"

namespace adapters::telegram {

using core::Error;
using core::Result;

inline constexpr std::string_view kPublicApiBase = "https://api.telegram.org";
inline constexpr std::string_view kPlatform = "telegram";
inline constexpr std::string_view kInvalid = "invalid Telegram data or reference";

// Time limits, shrinkable for tests through VRELL_ACP_TEST_DURATIONS
// ("telegram_request_timeout=500,telegram_poll_timeout=300", milliseconds).
struct Durations {
  std::chrono::milliseconds request_timeout{30'000};  // every request but the long poll
  std::chrono::milliseconds poll_timeout{29'000};     // one getUpdates (the server holds it 20 s)

  static Durations from_env();
  static Durations parse(std::string_view text);
};

// Error::Failed "invalid Telegram data or reference".
Error invalid();
// Error::Transport "unconfirmed Telegram operation result", outcome Unknown.
Error unconfirmed();
// An optional sign and decimal digits within the signed 64-bit range.
Result<std::int64_t> integer(std::string_view text);

// The chat object of an update.
struct Chat {
  std::int64_t id = 0;
  std::string type;
  std::optional<std::string> title;
  std::optional<std::string> first_name;
  bool is_direct_messages = false;

  // From an object, or an array of the five values in this order. A missing required member or one
  // of the wrong type is refused.
  static Result<Chat> from_json(const base::json::Value& value);
  // From JSON text; a repeated member is refused as well.
  static Result<Chat> parse(std::string_view text);
  bool operator==(const Chat&) const = default;
};

// Why one poll produced no updates.
class PollError {
 public:
  struct Retry {
    std::chrono::seconds after;
  };
  struct Transient {};
  struct Stopped {
    std::uint16_t code;
  };
  struct InvalidResponse {};
  using Kind = std::variant<Retry, Transient, Stopped, InvalidResponse>;

  PollError(Kind kind) : kind_(kind) {}  // NOLINT: implicit from a variant
  const Kind& kind() const { return kind_; }
  std::string display() const;
  // Retry(5s), Transient, Stopped(409), InvalidResponse.
  std::string debug() const;

 private:
  Kind kind_;
};

struct ConversationData {
  std::string reference;
  std::optional<std::string> title;
  bool mention_required = false;
  bool operator==(const ConversationData&) const = default;
};

struct Target {
  std::int64_t chat = 0;
  std::optional<std::int64_t> thread;
  bool operator==(const Target&) const = default;
};

class TelegramAdapter : public core::ChatAdapter {
 public:
  // Proves the token with getMe; the bot's id and user name come from its result.
  static boost::asio::awaitable<Result<TelegramAdapter>> connect(std::string token,
                                                                 std::string api_base = std::string(kPublicApiBase),
                                                                 Durations durations = Durations::from_env());

  // An adapter for a bot whose identity is already known (no request is made).
  static Result<TelegramAdapter> known(std::string token, std::int64_t bot_id, std::string username,
                                       std::string api_base = std::string(kPublicApiBase),
                                       Durations durations = Durations::from_env());

  // One Bot API method with a JSON body; the "result" of a confirmed answer.
  boost::asio::awaitable<Result<base::json::Value>> call(std::string_view method, const base::json::Value& body) const;
  // One long poll from `offset`.
  boost::asio::awaitable<std::expected<std::vector<base::json::Value>, PollError>> updates(std::int64_t offset) const;

  boost::asio::awaitable<Result<std::string>> send(core::SendMessage message) const override;
  // A document into the message's conversation (its text as the caption), as a reply when the
  // message names one; the message reference of the posted document.
  boost::asio::awaitable<Result<std::string>> send_file(core::SendMessage message, std::string file_name,
                                                        std::string bytes) const;
  // The file's bytes through getFile and the file endpoint, refused beyond `limit`.
  boost::asio::awaitable<Result<std::string>> download_file(core::FileReference file, std::uint64_t limit) const;

  // References.
  Result<Target> target(std::string_view conversation) const;
  Result<std::int64_t> message_target(std::string_view conversation, std::string_view message) const;
  std::string conversation_reference(std::int64_t chat, std::optional<std::int64_t> thread) const;
  std::string message_reference(std::int64_t chat, std::optional<std::int64_t> thread, std::int64_t message) const;
  // Nothing for chats the bridge does not serve (direct-messages chats, unknown types).
  std::optional<ConversationData> conversation_data(const Chat& chat, std::optional<std::int64_t> thread) const;
  // The reference of the message an update's message replies to, when it names one.
  std::optional<std::string> reply_reference(const base::json::Value& message) const;
  Result<core::text::MessageReferences> message_references(const core::IncomingEvent& event) const;
  Result<std::string> materialize_text(const core::IncomingEvent& event) const;

  std::int64_t bot_id() const { return bot_id_; }
  const std::string& username() const { return username_; }
  const std::string& api_base() const { return api_base_; }

 private:
  struct Secret;
  // Shared by all copies: one client for requests, and one for the long poll, so that a poll
  // waiting on the server never holds a connection a reply could use.
  struct Clients;
  std::string method_url(std::string_view method) const;

  std::string api_base_;
  std::string username_;
  std::shared_ptr<const Secret> token_;
  std::shared_ptr<const Clients> http_;
  std::int64_t bot_id_ = 0;
  Durations durations_;
};

// Neither follows redirects or retries; proxies from the environment apply.
struct TelegramAdapter::Clients {
  base::net::HttpClient requests;
  base::net::HttpClient polls;

  static base::net::HttpOptions options(std::chrono::milliseconds timeout) {
    base::net::HttpOptions o;
    o.timeout = timeout;
    o.max_redirects = 0;
    return o;
  }
  explicit Clients(const Durations& d) : requests(options(d.request_timeout)), polls(options(d.poll_timeout), 1) {}
};

}  // namespace adapters::telegram

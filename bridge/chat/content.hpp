#pragma once
// The content of a chat turn: the prompt blocks of an incoming Slack or Telegram message (its text
// with its context, then each file downloaded and embedded in base64), the reply text of the
// agent's content, and the outgoing message that answers an event.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/core/records.hpp"
#include "base/json/value.hpp"
#include "bridge/chat/acp.hpp"
#include "bridge/chat/types.hpp"

namespace bridge::chat {

// The line budget the file budgets start from, and the room kept for the request around a prompt.
inline constexpr std::uint64_t kLineBudget = 10'000'000;
inline constexpr std::uint64_t kEnvelopeHeadroom = 4096;
// The largest file embedded (its base64 text is 9,995,904 characters).
inline constexpr std::uint64_t kLargestFile = 7'496'928;
// The largest serialized prompt list.
inline constexpr std::uint64_t kPromptLimit = 9'995'903;

// A prompt list that knows its compact serialized length as it grows.
class Prompt {
 public:
  void append(base::json::Value block);
  // An image or resource block still empty, filled with `bytes` in base64.
  void append_embedded(base::json::Value block, std::string_view bytes);
  std::uint64_t size() const { return blocks_.empty() ? 2 : size_; }
  const base::json::Array& blocks() const { return blocks_; }
  base::json::Array take() && { return std::move(blocks_); }

 private:
  base::json::Array blocks_;
  std::uint64_t size_ = 1;  // "[" plus each block and its separator or "]"
};

// "message context: " {"message","reply_to","thread"} "\n" text
std::string message_text(const adapters::core::IncomingEvent& event, std::string text);
// "urn:<platform>:file:" + the form-urlencoded id
std::string file_uri(std::string_view platform, std::string_view id);
// An image block (for "image/" types) or a resource block, empty; refused when the agent's prompt
// capabilities do not take it.
Result<base::json::Value> file_block(std::string_view mime, std::string_view uri, const base::json::Value& capabilities);
// Raw bytes whose base64 form fits into n characters, at most kLargestFile.
std::uint64_t byte_budget(std::uint64_t n);
// Encodes `bytes` into the block; the length of the base64 text.
std::size_t embed(base::json::Value& block, std::string_view bytes);

// {"type": "text", "text": text}
base::json::Value text_block(std::string text);

// The message text block, then each file's context and block; for a relay job the message context,
// then the blocks of content::incoming_mirel.
boost::asio::awaitable<Result<void>> incoming_blocks(const Input& input, Prompt& prompt,
                                                     const base::json::Value& capabilities);
// Only the file blocks of a Slack or Telegram job.
boost::asio::awaitable<Result<void>> incoming_files(const Input& input, Prompt& prompt,
                                                    const base::json::Value& capabilities);

// The reply text of the agent's content; `relay` applies the relay's size limit and trimmed test.
Result<std::string> completed_text(const std::vector<base::json::Value>& content, bool relay);
// The outgoing message answering `event`: its conversation, the text, a reply to the message and
// its thread.
adapters::core::SendMessage reply(const adapters::core::IncomingEvent& event, std::string text);

// Publishes one turn's reply to its platform.
boost::asio::awaitable<Result<void>> publish(TurnOutput output);

// --- relay (relay_content.cpp)

// "message context: " {"source","author","message","thread"}
std::string relay_context(const MirelInput& input);
// The context block, then content::incoming_mirel's blocks under what is left of the line budget.
boost::asio::awaitable<Result<void>> incoming_relay(const MirelInput& input, Prompt& prompt,
                                                    const base::json::Value& capabilities);
// The signed reply on the relay publication channel, awaited until the relay acknowledged it.
boost::asio::awaitable<Result<void>> publish_relay(TurnOutput output);

namespace content {
// The relay message's text block and one block per imeta media item, downloaded under `budget`.
boost::asio::awaitable<Result<std::vector<base::json::Value>>> incoming_mirel(
    const adapters::mirel::relay::Input& input, const adapters::mirel::MirelAdapter& adapter,
    const base::json::Value& capabilities, std::uint64_t budget);
}  // namespace content

}  // namespace bridge::chat

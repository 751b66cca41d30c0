// Incoming content blocks, reply text and reply publication of chat turns.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/chat/content.hpp"

#include <algorithm>
#include <stdexcept>

#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "base/url/url.hpp"

namespace bridge::chat {

namespace {

namespace asio = boost::asio;
using base::json::Object;
using base::json::Value;

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

bool is_true(const Value& capabilities, std::string_view name) {
  const Value* v = capabilities.find(name);
  return v && *v == Value(true);
}

template <class Adapter>
asio::awaitable<Result<void>> files_of(const Adapter& adapter, std::string_view platform,
                                       const adapters::core::IncomingEvent& event, Prompt& prompt,
                                       const Value& capabilities) {
  for (const auto& file : event.message.files) {
    auto block = file_block(file.mime_type, file_uri(platform, file.id), capabilities);
    if (!block) co_return std::unexpected(std::move(block.error()));
    Object context{{"name", file.name}, {"mime", file.mime_type}, {"message", event.message.id}};
    prompt.append(text_block("file context: " + base::json::write_compact(Value(std::move(context)))));
    // The prompt so far, the separator and the still empty block, and the request's envelope.
    const std::uint64_t used = prompt.size() + base::json::write_compact(*block).size() + kEnvelopeHeadroom;
    const std::uint64_t budget = byte_budget(used > kLineBudget ? 0 : kLineBudget - used);
    if (budget == 0) co_return fail("Incoming files exceed prompt limit");
    auto bytes = co_await adapter.download_file(file, budget);
    if (!bytes) co_return fail(bytes.error().display());
    prompt.append_embedded(std::move(*block), *bytes);
  }
  co_return Result<void>{};
}

}  // namespace

Value text_block(std::string text) { return Object{{"type", "text"}, {"text", std::move(text)}}; }

std::size_t platform_index(std::string_view tag) {
  for (std::size_t i = 0; i + 1 < kPlatformCount; ++i)
    if (kPlatforms[i] == tag) return i;
  return kPlatformCount - 1;
}

std::string_view platform_of(const Input& input) {
  if (std::holds_alternative<MirelInput>(input)) return kPlatforms[3];
  return kPlatforms[input.index()];
}

const adapters::core::IncomingEvent& event_of(const Input& input) {
  if (const auto* slack = std::get_if<SlackInput>(&input)) return slack->event;
  if (const auto* telegram = std::get_if<TelegramInput>(&input)) return telegram->event;
  throw std::logic_error("a relay input carries no platform event");
}

std::size_t KeyHash::operator()(const Key& key) const {
  return std::hash<std::string_view>()(key.platform) * 31 + std::hash<std::string>()(key.conversation);
}

void Prompt::append(Value block) {
  size_ += base::json::write_compact(block).size() + 1;
  blocks_.push_back(std::move(block));
}

void Prompt::append_embedded(Value block, std::string_view bytes) {
  // Base64 needs no escaping, so the filled block is the empty one plus the encoded length.
  size_ += base::json::write_compact(block).size() + 1;
  size_ += embed(block, bytes);
  blocks_.push_back(std::move(block));
}

std::string message_text(const adapters::core::IncomingEvent& event, std::string text) {
  Object context{{"message", event.message.id},
                 {"reply_to", optional_text(event.message.reply_to)},
                 {"thread", optional_text(event.message.thread)}};
  std::string out = "message context: ";
  base::json::write_compact(Value(std::move(context)), out);
  out.push_back('\n');
  out += text;
  return out;
}

std::string file_uri(std::string_view platform, std::string_view id) {
  return "urn:" + std::string(platform) + ":file:" + base::url::form_urlencode(id);
}

Result<Value> file_block(std::string_view mime, std::string_view uri, const Value& capabilities) {
  if (mime.starts_with("image/")) {
    if (is_true(capabilities, "image")) return Value(Object{{"type", "image"}, {"mimeType", mime}, {"data", ""}});
  } else if (is_true(capabilities, "embeddedContext")) {
    return Value(Object{{"type", "resource"},
                        {"resource", Object{{"uri", uri}, {"mimeType", mime}, {"blob", ""}}}});
  }
  return fail("Native peer does not support incoming file content");
}

std::uint64_t byte_budget(std::uint64_t n) { return std::min<std::uint64_t>(n / 4 * 3, kLargestFile); }

std::size_t embed(Value& block, std::string_view bytes) {
  std::string encoded = base::encode::base64_encode(base::encode::as_bytes(bytes));
  const std::size_t length = encoded.size();
  const std::string* type = block.find("type") ? block.find("type")->if_string() : nullptr;
  if (type && *type == "image") {
    block.as_object().set("data", std::move(encoded));
  } else {
    block.as_object()["resource"].as_object().set("blob", std::move(encoded));
  }
  return length;
}

asio::awaitable<Result<void>> incoming_files(const Input& input, Prompt& prompt, const Value& capabilities) {
  if (const auto* slack = std::get_if<SlackInput>(&input))
    co_return co_await files_of(slack->adapter, "slack", slack->event, prompt, capabilities);
  if (const auto* telegram = std::get_if<TelegramInput>(&input))
    co_return co_await files_of(telegram->adapter, "telegram", telegram->event, prompt, capabilities);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> incoming_blocks(const Input& input, Prompt& prompt, const Value& capabilities) {
  if (const auto* relay = std::get_if<MirelInput>(&input)) co_return co_await incoming_relay(*relay, prompt, capabilities);
  adapters::core::Result<std::string> text;
  if (const auto* slack = std::get_if<SlackInput>(&input)) text = slack->adapter.materialize_text(slack->event);
  else text = std::get<TelegramInput>(input).adapter.materialize_text(std::get<TelegramInput>(input).event);
  if (!text) co_return fail(text.error().display());
  prompt.append(text_block(message_text(event_of(input), std::move(*text))));
  co_return co_await incoming_files(input, prompt, capabilities);
}

Result<std::string> completed_text(const std::vector<Value>& content, bool relay) {
  std::string text;
  for (const Value& block : content) {
    const Value* type = block.find("type");
    if (!type || *type != Value("text")) return fail("Unsupported chat reply content");
    const Value* piece = block.find("text");
    if (!piece || !piece->is_string()) return fail("Native text missing");
    text += piece->as_string();
    if (relay && text.size() > 32'768) return fail("completed response exceeds publication limit");
  }
  const bool empty = relay ? base::text::trim(text).empty() : text.empty();
  if (empty) return fail("Native reply empty");
  return text;
}

adapters::core::SendMessage reply(const adapters::core::IncomingEvent& event, std::string text) {
  adapters::core::SendMessage out;
  out.conversation = event.conversation;
  out.text = std::move(text);
  out.reply_to = event.message.id;
  out.thread = event.message.thread;
  return out;
}

asio::awaitable<Result<void>> publish(TurnOutput output) {
  if (std::holds_alternative<MirelInput>(output.input)) {
    auto publishing = publish_relay(std::move(output));
    co_return co_await std::move(publishing);
  }
  auto text = completed_text(output.content, false);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto message = reply(event_of(output.input), std::move(*text));
  adapters::core::Result<std::string> sent;
  if (auto* slack = std::get_if<SlackInput>(&output.input)) {
    sent = co_await slack->adapter.send(std::move(message));
  } else if (auto* telegram = std::get_if<TelegramInput>(&output.input)) {
    sent = co_await telegram->adapter.send(std::move(message));
  }
  if (!sent) co_return fail(sent.error().display());
  co_return Result<void>{};
}

}  // namespace bridge::chat

#include "adapters/telegram/adapter.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdlib>

#include <fmt/format.h>

#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "base/net/http_client.hpp"
#include "base/net/multipart.hpp"
#include "base/text/duration_overrides.hpp"
#include "base/url/url.hpp"

namespace adapters::telegram {

namespace json = base::json;

// The token, wiped when the last copy of the adapter goes.
struct TelegramAdapter::Secret {
  std::string text;
  explicit Secret(std::string t) : text(std::move(t)) {}
  ~Secret() { base::encode::secure_wipe(text); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
};

namespace {

// Answers of Bot API methods are small; a body past this is not a Telegram answer.
constexpr std::size_t kAnswerLimit = 8 * 1024 * 1024;

// The token as one path segment: bytes outside the token alphabet are escaped, so no token can
// reach another path or the query.
std::string path_token(std::string_view token) {
  std::string out;
  for (unsigned char c : token) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_' || c == '-' ||
        c == '.' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::optional<std::int64_t> int_member(const json::Value& value, std::string_view name) {
  const json::Value* member = value.find(name);
  if (!member || !member->is_number()) return std::nullopt;
  return member->as_number().as_int();
}

std::optional<std::uint64_t> uint_member(const json::Value* value, std::string_view name) {
  const json::Value* member = value ? value->find(name) : nullptr;
  if (!member || !member->is_number()) return std::nullopt;
  return member->as_number().as_uint();
}

// The answer of a method call, in the order the Bot API's answers are judged.
Result<json::Value> evaluate(unsigned status, std::optional<json::Value> body) {
  if (!body) return std::unexpected(Error::transport("invalid Telegram HTTP response", core::TransportOutcome::Unknown));
  auto code = uint_member(&*body, "error_code");
  if (status == 429 || code == 429u) {
    std::optional<std::chrono::nanoseconds> wait;
    if (auto seconds = uint_member(body->find("parameters"), "retry_after");
        seconds && *seconds <= static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count()))
      wait = std::chrono::seconds(static_cast<std::int64_t>(*seconds));
    return std::unexpected(Error::rate_limited(wait));
  }
  const json::Value* ok = body->find("ok");
  if (ok && ok->is_bool() && !ok->as_bool())
    return std::unexpected(Error::failed(fmt::format("Telegram API refused request (code {})", code ? *code : status)));
  const json::Value* result = body->find("result");
  if (status >= 200 && status <= 299 && ok && ok->is_bool() && ok->as_bool() && result) return *result;
  return std::unexpected(Error::transport("unconfirmed Telegram response", core::TransportOutcome::Unknown));
}

bool valid_file_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == '\0' || c == '\n' || c == '\r' || c == '/' || c == '\\') return false;
  return true;
}

// A file path Telegram handed out: plain names joined by single slashes, nothing that could leave
// the file endpoint or change the request.
bool safe_file_path(std::string_view path) {
  if (path.empty()) return false;
  for (char c : path)
    if (c == '#' || c == '%' || c == ':' || c == '?' || c == '\\') return false;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

Durations Durations::from_env() {
  const char* text = std::getenv("VRELL_ACP_TEST_DURATIONS");
  return text ? parse(text) : Durations{};
}

Durations Durations::parse(std::string_view text) {
  Durations d;
  base::text::for_each_duration_override(text, [&](std::string_view name, std::chrono::milliseconds value) {
    if (name == "telegram_request_timeout") d.request_timeout = value;
    else if (name == "telegram_poll_timeout") d.poll_timeout = value;
  });
  return d;
}

Error invalid() { return Error::failed(std::string(kInvalid)); }
Error unconfirmed() { return Error::transport("unconfirmed Telegram operation result", core::TransportOutcome::Unknown); }

std::string TelegramAdapter::method_url(std::string_view method) const {
  return fmt::format("{}/bot{}/{}", api_base_, path_token(token_->text), method);
}

Result<TelegramAdapter> TelegramAdapter::known(std::string token, std::int64_t bot_id, std::string username,
                                               std::string api_base, Durations durations) {
  if (token.empty()) return std::unexpected(Error::failed("empty Telegram token"));
  auto base = base::url::Url::parse(api_base);
  if (!base || (base->scheme() != "http" && base->scheme() != "https") || !base->has_host() ||
      base->has_credentials() || base->query() || base->fragment())
    return std::unexpected(Error::failed("Telegram HTTP client initialization failed"));
  std::string text = base->href();
  while (!text.empty() && text.back() == '/') text.pop_back();
  TelegramAdapter adapter;
  adapter.api_base_ = std::move(text);
  adapter.token_ = std::make_shared<const Secret>(std::move(token));
  adapter.bot_id_ = bot_id;
  adapter.username_ = std::move(username);
  adapter.durations_ = durations;
  adapter.http_ = std::make_shared<const Clients>(durations);
  return adapter;
}

boost::asio::awaitable<Result<TelegramAdapter>> TelegramAdapter::connect(std::string token, std::string api_base,
                                                                         Durations durations) {
  auto made = known(std::move(token), 0, {}, std::move(api_base), durations);
  if (!made) co_return std::unexpected(made.error());
  TelegramAdapter adapter = std::move(*made);
  auto me = co_await adapter.call("getMe", json::Value(json::Object{}));
  if (!me) co_return std::unexpected(me.error());
  auto id = int_member(*me, "id");
  const json::Value* username = me->find("username");
  if (!id || !username || !username->is_string()) co_return std::unexpected(invalid());
  adapter.bot_id_ = *id;
  adapter.username_ = username->as_string();
  co_return adapter;
}

boost::asio::awaitable<Result<json::Value>> TelegramAdapter::call(std::string_view method, const json::Value& body) const {
  base::net::HttpRequest request;
  request.method = "POST";
  request.url = method_url(method);
  request.headers.add("Content-Type", "application/json");
  request.body = json::write_compact(body);
  auto sent = co_await http_->requests.open(std::move(request));
  if (!sent)
    co_return std::unexpected(Error::transport(
        "Telegram HTTP request failed",
        sent.error().request_sent ? core::TransportOutcome::Unknown : core::TransportOutcome::NotSent));
  auto text = co_await sent->read_to_end(kAnswerLimit);
  std::optional<json::Value> answer;
  if (text)
    if (auto parsed = json::parse(*text)) answer = std::move(*parsed);
  co_return evaluate(sent->status(), std::move(answer));
}

boost::asio::awaitable<Result<std::string>> TelegramAdapter::send(core::SendMessage message) const {
  auto where = target(message.conversation);
  if (!where) co_return std::unexpected(where.error());
  if (message.thread) {
    auto thread = integer(*message.thread);
    if (!thread || !where->thread || *thread != *where->thread) co_return std::unexpected(invalid());
  }
  json::Object body;
  body.set("chat_id", where->chat);
  body.set("text", message.text);
  if (where->thread) body.set("message_thread_id", *where->thread);
  if (message.reply_to) {
    auto replied = message_target(message.conversation, *message.reply_to);
    if (!replied) co_return std::unexpected(replied.error());
    json::Object reply;
    reply.set("message_id", *replied);
    reply.set("allow_sending_without_reply", false);
    body.set("reply_parameters", std::move(reply));
  }
  auto result = co_await call("sendMessage", json::Value(std::move(body)));
  if (!result) co_return std::unexpected(result.error());
  auto id = int_member(*result, "message_id");
  if (!id)
    co_return std::unexpected(Error::transport("Telegram sent message identity missing", core::TransportOutcome::Unknown));
  co_return message_reference(where->chat, where->thread, *id);
}

boost::asio::awaitable<Result<std::string>> TelegramAdapter::send_file(core::SendMessage message, std::string file_name,
                                                                       std::string bytes) const {
  if (!valid_file_name(file_name)) co_return std::unexpected(invalid());
  auto where = target(message.conversation);
  if (!where) co_return std::unexpected(where.error());
  if (message.thread) {
    auto thread = integer(*message.thread);
    if (!thread || !where->thread || *thread != *where->thread) co_return std::unexpected(invalid());
  }
  std::optional<std::int64_t> replied;
  if (message.reply_to) {
    auto id = message_target(message.conversation, *message.reply_to);
    if (!id) co_return std::unexpected(id.error());
    replied = *id;
  }

  base::net::MultipartForm form;
  form.add_text("chat_id", std::to_string(where->chat));
  form.add_text("caption", message.text);
  form.add_file("document", file_name, "application/octet-stream", std::move(bytes));
  if (where->thread) form.add_text("message_thread_id", std::to_string(*where->thread));
  if (replied) {
    json::Object reply;
    reply.set("message_id", *replied);
    reply.set("allow_sending_without_reply", false);
    form.add_text("reply_parameters", json::write_compact(json::Value(std::move(reply))));
  }
  base::net::HttpRequest request;
  request.method = "POST";
  request.url = method_url("sendDocument");
  request.headers.add("Content-Type", form.content_type());
  request.body_pieces = form.finish_pieces();
  auto sent = co_await http_->requests.open(std::move(request));
  if (!sent)
    co_return std::unexpected(Error::transport(
        "Telegram HTTP request failed",
        sent.error().request_sent ? core::TransportOutcome::Unknown : core::TransportOutcome::NotSent));
  auto text = co_await sent->read_to_end(kAnswerLimit);
  std::optional<json::Value> answer;
  if (text)
    if (auto parsed = json::parse(*text)) answer = std::move(*parsed);
  auto result = evaluate(sent->status(), std::move(answer));
  if (!result) co_return std::unexpected(result.error());

  const json::Value* chat = result->find("chat");
  auto chat_id = chat ? int_member(*chat, "id") : std::nullopt;
  auto thread = int_member(*result, "message_thread_id");
  auto id = int_member(*result, "message_id");
  if (chat_id != where->chat || thread != where->thread || !id) co_return std::unexpected(unconfirmed());
  co_return message_reference(where->chat, where->thread, *id);
}

boost::asio::awaitable<Result<std::string>> TelegramAdapter::download_file(core::FileReference file,
                                                                           std::uint64_t limit) const {
  constexpr std::string_view kDownloadFailed = "Telegram file download failed";
  if (file.size && *file.size > limit) co_return std::unexpected(invalid());
  json::Object ask;
  ask.set("file_id", file.id);
  auto result = co_await call("getFile", json::Value(std::move(ask)));
  if (!result) co_return std::unexpected(result.error());
  const json::Value* path = result->find("file_path");
  if (!path || !path->is_string() || !safe_file_path(path->as_string())) co_return std::unexpected(invalid());

  base::net::HttpRequest request;
  request.url = fmt::format("{}/file/bot{}/{}", api_base_, path_token(token_->text), path->as_string());
  auto sent = co_await http_->requests.open(std::move(request));
  if (!sent) co_return std::unexpected(Error::failed(std::string(kDownloadFailed)));
  auto stated = sent->content_length();
  if (sent->status() < 200 || sent->status() > 299 || (stated && *stated > limit)) co_return std::unexpected(invalid());
  std::string bytes;
  for (;;) {
    auto chunk = co_await sent->read_chunk();
    if (!chunk) co_return std::unexpected(Error::failed(std::string(kDownloadFailed)));
    if (chunk->empty()) co_return bytes;
    if (chunk->size() > limit - bytes.size()) co_return std::unexpected(invalid());
    bytes += *chunk;
  }
}

}  // namespace adapters::telegram

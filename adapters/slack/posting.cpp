// Posting replies and files to Slack and fetching files of incoming messages. Only references this
// installation made are accepted, uploads and downloads go only to URLs Slack handed out that
// point at Slack (or the API origin), and a write without confirmation is reported as uncertain.
#include "adapters/slack/adapter.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/json/json.hpp"
#include "base/net/http_client.hpp"

namespace adapters::slack {

namespace json = base::json;

namespace {

// Refuses an empty name, and one holding NUL, a line break or either path separator, so an
// accepted name is a single path component: "notes.txt" passes, "a/notes.txt" does not.
bool valid_file_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == '\0' || c == '\n' || c == '\r' || c == '/' || c == '\\') return false;
  return true;
}

}  // namespace

// Both upload and download pass their URL through here before opening a request. Credentials or a
// fragment rule a URL out first, even one on the API origin.
bool SlackAdapter::trusted_file_url(const base::url::Url& url) const {
  if (url.has_credentials() || url.fragment()) return false;
  // The API origin is compared as a whole, so an installation configured with a plain http base
  // also accepts http file URLs on that same origin.
  if (url.origin() == api_base_.origin()) return true;
  // The host must match exactly; a subdomain of kFileHost is refused. An https URL without a port
  // counts as 443.
  return url.scheme() == "https" && url.host() == kFileHost && url.port_or_known_default() == 443;
}

// Works out where a message goes without contacting Slack. The conversation's own root wins, then
// message.thread, then the timestamp of the replied-to message; with none of them the post is top
// level. For example root "10.1" with a reply to "10.5" still gives "10.1".
Result<std::pair<Reference, std::optional<std::string>>> SlackAdapter::choose_thread(const core::SendMessage& message) const {
  auto conversation = parse_reference(message.conversation);
  if (!conversation) return std::unexpected(conversation.error());
  if (conversation->root && message.thread && *conversation->root != *message.thread)
    return std::unexpected(failed("Slack thread target mismatch"));
  std::optional<std::string> replied;
  // The reply reference is decoded even when the root or thread will decide the target, so a reply
  // to a message of another conversation fails the send and is not silently ignored.
  if (message.reply_to) {
    auto ts = message_ts(message.conversation, *message.reply_to);
    if (!ts) return std::unexpected(ts.error());
    replied = std::move(*ts);
  }
  std::optional<std::string> thread = conversation->root ? conversation->root : message.thread ? message.thread : replied;
  return std::pair{std::move(*conversation), std::move(thread)};
}

boost::asio::awaitable<Result<std::string>> SlackAdapter::send(core::SendMessage message) const {
  auto target = choose_thread(message);
  if (!target) co_return std::unexpected(target.error());
  const auto& [conversation, thread] = *target;
  json::Object args;
  args.set("channel", conversation.channel);
  args.set("text", message.text);
  if (thread) args.set("thread_ts", *thread);
  // The calls in this file that post something pass true here; those that look something up or
  // prepare an upload pass false.
  auto answer = co_await call("chat.postMessage", std::move(args), true);
  if (!answer) co_return std::unexpected(answer.error());
  const json::Value* channel = answer->find("channel");
  const json::Value* ts = answer->find("ts");
  // The answer has to name the same channel and a non-empty timestamp. Anything else is uncertain
  // and not failed, since the message may already be posted and a plain retry could double it.
  if (!channel || !channel->is_string() || channel->as_string() != conversation.channel || !ts || !ts->is_string() ||
      ts->as_string().empty())
    co_return std::unexpected(uncertain());
  // Built on the caller's conversation text, root included, so message_ts accepts the result later
  // together with that same conversation.
  co_return message_reference(message.conversation, ts->as_string());
}

// Runs in three steps: ask for an upload URL, post the bytes there, then complete the upload,
// which is what shares the file in the channel. The result is Slack's file id, not a message
// reference as from send.
boost::asio::awaitable<Result<std::string>> SlackAdapter::send_file(core::SendMessage message, std::string file_name,
                                                                    std::string bytes) const {
  if (!valid_file_name(file_name)) co_return std::unexpected(failed("Invalid file name"));
  auto target = choose_thread(message);
  if (!target) co_return std::unexpected(target.error());
  const auto& [conversation, thread] = *target;

  json::Object ask;
  ask.set("filename", file_name);
  // The length has to be read here, because the bytes are moved into the request body further
  // down.
  ask.set("length", json::Value(bytes.size()));
  auto answer = co_await call("files.getUploadURLExternal", std::move(ask), false);
  if (!answer) co_return std::unexpected(answer.error());
  auto file_id = field(*answer, "file_id");
  if (!file_id) co_return std::unexpected(file_id.error());
  auto upload_text = field(*answer, "upload_url");
  if (!upload_text) co_return std::unexpected(upload_text.error());
  auto upload = base::url::Url::parse(*upload_text);
  if (!upload) co_return std::unexpected(failed("Invalid Slack upload URL"));
  if (!trusted_file_url(*upload)) co_return std::unexpected(failed("Untrusted Slack upload URL"));

  base::net::HttpRequest request;
  request.method = "POST";
  request.url = upload->href();
  request.headers.add("Content-Type", "application/octet-stream");
  request.body = std::move(bytes);
  // A transport error and a status outside 200 to 299, redirects included, both end as uncertain,
  // and the completing call is then not made.
  auto sent = co_await client_->open(std::move(request));
  // The answer body is not read.
  if (!sent || sent->status() < 200 || sent->status() > 299) co_return std::unexpected(uncertain());

  json::Object file;
  file.set("id", *file_id);
  file.set("title", file_name);
  json::Object complete;
  complete.set("files", json::Array{json::Value(std::move(file))});
  complete.set("channel_id", conversation.channel);
  complete.set("initial_comment", message.text);
  if (thread) complete.set("thread_ts", *thread);
  auto done = co_await call("files.completeUploadExternal", std::move(complete), true);
  if (!done) co_return std::unexpected(done.error());
  const json::Value* files = done->find("files");
  if (files && files->is_array()) {
    // Success needs the uploaded id among the files of the answer; an answer without it falls
    // through to uncertain.
    for (const auto& f : files->as_array()) {
      const json::Value* id = f.find("id");
      if (id && id->is_string() && id->as_string() == *file_id) co_return *file_id;
    }
  }
  co_return std::unexpected(uncertain());
}

// Looks the file up by id, checks the URL, then reads the body in chunks. The limit is applied to
// the known size, to the stated length and to the bytes received, since either of the first two
// may be absent.
boost::asio::awaitable<Result<std::string>> SlackAdapter::download_file(core::FileReference file,
                                                                        std::uint64_t limit) const {
  constexpr std::string_view kTooLarge = "Slack file exceeds prompt limit";
  constexpr std::string_view kFailedDownload = "Slack file download failed";
  if (file.size && *file.size > limit) co_return std::unexpected(failed(kTooLarge));
  json::Object args;
  args.set("file", file.id);
  auto answer = co_await call("files.info", std::move(args), false);
  if (!answer) co_return std::unexpected(answer.error());
  const json::Value* info = answer->find("file");
  const json::Value* id = info ? info->find("id") : nullptr;
  if (!id || !id->is_string() || id->as_string() != file.id) co_return std::unexpected(failed("Slack file identity mismatch"));
  auto location = field(*info, "url_private_download");
  // When neither member is usable, the error reported is the one for url_private.
  if (!location) location = field(*info, "url_private");
  if (!location) co_return std::unexpected(location.error());
  auto url = base::url::Url::parse(*location);
  if (!url) co_return std::unexpected(failed("Invalid Slack file URL"));
  if (!trusted_file_url(*url)) co_return std::unexpected(failed("Untrusted Slack file URL"));

  base::net::HttpRequest request;
  request.method = "GET";
  request.url = url->href();
  // The token is added only after the URL passed trusted_file_url, so it is not sent to another
  // host.
  request.headers.add("Authorization", "Bearer " + token_);
  auto sent = co_await client_->open(std::move(request));
  if (!sent) co_return std::unexpected(failed(kFailedDownload));
  auto stated = sent->content_length();
  if (sent->status() < 200 || sent->status() > 299 || (stated && *stated > limit))
    co_return std::unexpected(failed("Slack file download refused or oversized"));
  std::string bytes;
  for (;;) {
    auto chunk = co_await sent->read_chunk();
    if (!chunk) co_return std::unexpected(failed(kFailedDownload));
    // An empty chunk marks the end of the body.
    if (chunk->empty()) co_return bytes;
    // bytes never grows past limit, so the subtraction cannot wrap. With limit 10 and 8 bytes
    // held, a chunk of 2 is taken and a chunk of 3 is refused before it is appended.
    if (chunk->size() > limit - bytes.size()) co_return std::unexpected(failed(kTooLarge));
    bytes += *chunk;
  }
}

}  // namespace adapters::slack

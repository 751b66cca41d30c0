// The chat ACP client: one request at a time on a conversation's pipe to the local hub.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/chat/acp.hpp"

#include <array>
#include <set>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/json/json.hpp"
#include "bridge/local/routing.hpp"

namespace bridge::chat {

namespace {

namespace asio = boost::asio;
using base::json::Object;
using base::json::Value;

// Gives a pointer into `v`, valid only while `v` lives unchanged. A missing member and one that
// isn't a string both give null, so callers have a single failure case to test.
const std::string* str(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m ? m->if_string() : nullptr;
}

// Null text matches nothing, so the result of `str` can be passed straight in: an absent or
// non-string member counts as an unknown word.
bool one_of(const std::string* text, std::initializer_list<std::string_view> words) {
  if (!text) return false;
  for (std::string_view w : words)
    if (*text == w) return true;
  return false;
}

constexpr std::size_t kReadChunk = 65536;

}  // namespace

// The text for Rpc and Completed is fixed, and the JSON-RPC code stays out of it;
// `failure_diagnostic` reports that code. For Configuration `message` is only the option name, so
// "mode" gives "native peer does not advertise requested mode configuration".
std::string AcpError::display() const {
  switch (kind) {
    case Kind::Protocol:
    case Kind::Startup:
      return message;
    case Kind::Rpc:
      return "native ACP request refused or failed";
    case Kind::Completed:
      return "native turn settled but its output or client operation was unsupported";
    case Kind::Configuration:
      return "native peer does not advertise requested " + message + " configuration";
  }
  return message;
}

// Maps a failure to fixed class names, so no message text reaches the log. An Acp failure must
// carry `acp`, which is dereferenced unchecked; `Failure::of` sets both together.
Diagnostic failure_diagnostic(const Failure& failure) {
  switch (failure.kind) {
    case Failure::Kind::Io:
      return {"io", std::nullopt};
    case Failure::Kind::Json:
      return {"invalid_json", std::nullopt};
    case Failure::Kind::Other:
      return {"other", std::nullopt};
    case Failure::Kind::Acp:
      break;
  }
  const AcpError& e = *failure.acp;
  switch (e.kind) {
    case AcpError::Kind::Protocol:
      return {"protocol", std::nullopt};
    case AcpError::Kind::Rpc:
      return {"native_rpc", e.code};
    case AcpError::Kind::Completed:
      return {"unsupported_output", std::nullopt};
    case AcpError::Kind::Startup:
      return {"startup_unavailable", std::nullopt};
    case AcpError::Kind::Configuration:
      // `message` holds the option name here. Note that "thought_level" is reported as effort,
      // while an unlisted option falls back to "configuration".
      if (e.message == "mode") return {"mode_not_advertised", std::nullopt};
      if (e.message == "model") return {"model_not_advertised", std::nullopt};
      if (e.message == "thought_level") return {"effort_not_advertised", std::nullopt};
      return {"configuration", std::nullopt};
  }
  return {"other", std::nullopt};
}

asio::awaitable<Result<void>> Client::send(const Value& value) {
  std::string text = base::json::write_compact(value);
  // One byte is kept for the line feed: 9,999,999 bytes of JSON still pass, one more is refused
  // before anything is written.
  if (text.size() > kPipeLineLimit - 1) co_return fail("ACP request exceeds pipe limit");
  static const char newline = '\n';
  // The buffers only point at `text` and `newline`; both outlive the write because `text` stays in
  // the coroutine frame until it completes.
  std::array<asio::const_buffer, 2> pieces{asio::buffer(text), asio::buffer(&newline, 1)};
  boost::system::error_code ec;
  co_await asio::async_write(stream_, pieces, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(Failure::io(ec.message()));
  co_return Result<void>{};
}

// Looks for a line feed in what is already buffered and reads more only when there is none. Bytes
// after the returned line stay in `buffer_` for the next call, since one read may bring several
// frames.
asio::awaitable<Result<std::optional<std::string>>> Client::read_line() {
  for (;;) {
    if (skipping_) {
      // The rest of a line that failed an earlier call, up to its line feed.
      const auto nl = buffer_.find('\n');
      // Without a line feed the whole buffer belongs to the over-long line, so all of it goes and
      // skipping continues after the next read.
      buffer_.erase(0, nl == std::string::npos ? buffer_.size() : nl + 1);
      skipping_ = nl == std::string::npos;
      scanned_ = 0;
    }
    // Starting at `scanned_` keeps a long line from being searched again from its beginning after
    // each chunk.
    if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
      // The over-long line is complete here, so it can be cut out at once and `skipping_` stays
      // off.
      if (nl > kPipeLineLimit) {
        // What follows the line feed is the next frames, which later calls read.
        buffer_ = buffer_.substr(nl + 1);
        scanned_ = 0;
        co_return fail("max line length exceeded");
      }
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return std::optional<std::string>(std::move(line));
    }
    scanned_ = buffer_.size();
    // No line feed yet and already past the limit: memory use is capped by dropping the part read
    // so far. `skipping_` makes the next call discard the remainder instead of parsing it as a
    // frame.
    if (buffer_.size() > kPipeLineLimit) {
      drop_buffer();
      skipping_ = true;
      co_return fail("max line length exceeded");
    }
    const std::size_t before = buffer_.size();
    // Grows the buffer to read directly behind the bytes held, then cuts it back to what arrived.
    // If 100 bytes are held and 40 arrive, the size goes 100, 65636, 140.
    buffer_.resize(before + kReadChunk);
    boost::system::error_code ec;
    std::size_t n = co_await stream_.async_read_some(asio::buffer(buffer_.data() + before, kReadChunk),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    buffer_.resize(before + n);
    if (ec == asio::error::eof) {
      // The end of the pipe inside a skipped line yields no line, as its tail is no frame.
      if (skipping_ || buffer_.empty()) {
        drop_buffer();
        co_return std::optional<std::string>();
      }
      // A last line without a line feed is still delivered; the call after it finds the buffer
      // empty and reports the end.
      std::string line = std::move(buffer_);
      drop_buffer();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return std::optional<std::string>(std::move(line));
    }
    if (ec) {
      drop_buffer();
      co_return std::unexpected(Failure::io(ec.message()));
    }
  }
}

void Client::drop_buffer() {
  // Swapping with a temporary frees the capacity, which `clear()` would keep. `skipping_` is left
  // for the caller to set.
  std::string().swap(buffer_);
  scanned_ = 0;
}

// Sends one request, then reads frames until the response with its id arrives. On the way it
// answers the agent's requests and, for a prompt, collects message chunks. An early failure leaves
// later frames unread on the pipe.
asio::awaitable<Result<Reply>> Client::call_with_allocation(std::string_view method, Value params,
                                                            std::optional<Allocation> allocation) {
  // Each call takes a new id, the first being 1, so a late response to an earlier failed call
  // doesn't match and is passed over.
  ++next_id_;
  const Value id(next_id_);
  std::optional<Value> watched;
  if (method == "session/prompt") {
    // Copied before `params` is moved into the frame below.
    if (const Value* s = params.find("sessionId")) watched = *s;
  }
  Value frame = allocation ? local::session_allocation(id, allocation->source, allocation->external_url,
                                                       std::move(params))
                           : Value(Object{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::string(method)}, {"params", std::move(params)}});
  if (auto sent = co_await send(frame); !sent) co_return std::unexpected(std::move(sent.error()));

  std::vector<Value> content;
  std::size_t size = 0;
  bool unsupported = false;
  bool client_operation = false;
  std::set<std::string> answered;

  for (;;) {
    auto line = co_await read_line();
    if (!line) co_return std::unexpected(std::move(line.error()));
    if (!*line) co_return fail("native pipe closed; request outcome uncertain");
    auto parsed = base::json::parse(**line);
    if (!parsed) co_return std::unexpected(Failure::json(parsed.error().message));
    // A single message is treated as a batch of one, so the loop below handles both forms.
    base::json::Array entries;
    if (parsed->is_array()) {
      entries = std::move(parsed->as_array());
    } else {
      entries.push_back(std::move(*parsed));
    }
    for (Value& entry : entries) {
      if (!entry.is_object()) continue;
      const Value* entry_id = entry.find("id");
      const Value* entry_method = entry.find("method");
      // The hub's refusal to start a session for this request.
      if (const std::string* type = str(entry, "type"); type && *type == "sessionStartupError") {
        const Value* request = entry.find("requestId");
        if (request && *request == id) {
          const Value* error = entry.find("error");
          const std::string* code = error ? str(*error, "code") : nullptr;
          if (!code || *code != "unavailable") co_return fail("invalid product startup error code");
          const std::string* message = str(*error, "message");
          if (!message) co_return fail("product startup error lacks message");
          co_return fail(AcpError::startup(*message));
        }
      }
      // Tested before the response match: the agent numbers its own requests, and one of them may
      // carry the same id as this call.
      if (entry_id && entry_method) {
        std::string key = local::id_text(*entry_id);
        // A repeated id gets no second answer. Only distinct ids count toward the limit, so the
        // 1025th fails the call unanswered.
        if (answered.contains(key)) continue;
        answered.insert(std::move(key));
        if (answered.size() > kCallbackLimit) co_return fail("native callback limit exceeded");
        // Even an answered request marks the turn, which makes a successful response end as
        // Completed below.
        client_operation = true;
        const std::string* m = entry_method->if_string();
        Value answer;
        if (m && *m == "session/request_permission") {
          answer = Object{{"jsonrpc", "2.0"},
                          {"id", *entry_id},
                          {"result", Object{{"outcome", Object{{"outcome", "cancelled"}}}}}};
        } else {
          answer = Object{{"jsonrpc", "2.0"},
                          {"id", *entry_id},
                          {"error", Object{{"code", -32601}, {"message", "Client operation not supported"}}}};
        }
        if (auto sent = co_await send(answer); !sent) co_return std::unexpected(std::move(sent.error()));
        continue;
      }
      if (entry_method) {
        const std::string* m = entry_method->if_string();
        // Updates matter only during a prompt, and only those of the prompt's own session are
        // collected.
        if (!m || *m != "session/update" || !watched) continue;
        const Value* p = entry.find("params");
        if (!p) continue;
        const Value* session = p->find("sessionId");
        if (!session || *session != *watched) continue;
        const Value* update = p->find("update");
        if (!update || !one_of(str(*update, "sessionUpdate"), {"agent_message_chunk"})) continue;
        const Value* chunk = update->find("content");
        const Value block = chunk ? *chunk : Value();
        // Counts the compact JSON size of all chunks together. Once the total passes the limit, or
        // a block has an unknown or missing type, nothing more is collected, but reading goes on
        // until the response.
        size += base::json::write_compact(block).size();
        if (size > kPipeLineLimit - 1) unsupported = true;
        if (!unsupported && !one_of(str(block, "type"), {"text", "image", "audio", "resource", "resource_link"}))
          unsupported = true;
        if (!unsupported) content.push_back(block);
        continue;
      }
      if (!entry_id || *entry_id != id) continue;
      if (const Value* error = entry.find("error")) {
        std::optional<std::int64_t> code;
        // A missing or non-integer code still gives an Rpc failure, just without a code.
        if (const Value* c = error->find("code"); c && c->is_number() && c->as_number().is_integer())
          code = c->as_number().as_int();
        co_return fail(AcpError::rpc(code));
      }
      const Value* result = entry.find("result");
      if (!result) co_return fail("native response lacks result");
      // Only a prompt's result must have a known `stopReason`; a missing one fails like an unknown
      // one.
      if (watched) {
        if (!one_of(str(*result, "stopReason"), {"end_turn", "max_tokens", "max_turn_requests", "refusal", "cancelled"}))
          co_return fail("invalid native prompt terminal");
      }
      // Checked last, so an error response or a malformed result is reported in preference. The
      // collected content is discarded rather than returned incomplete.
      if (unsupported || client_operation) co_return fail(AcpError::completed());
      co_return Reply{*result, std::move(content)};
    }
  }
}

}  // namespace bridge::chat

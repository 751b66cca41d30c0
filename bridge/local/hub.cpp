// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/local/hub.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/select.hpp"
#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "base/uuid/uuid.hpp"
#include "bridge/capabilities/history.hpp"

namespace bridge::local {

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using Stream = boost::asio::posix::stream_descriptor;

// Null both for an absent member and for one that is not a string, so callers treat a wrong type
// as absent. The pointer leads into the value and dies when that value is replaced.
const std::string* str(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m ? m->if_string() : nullptr;
}

// Settles the connection's permission requests, then announces its departure.
class ConnectionOwner {
 public:
  // The number is read from the member, not the parameter, which has been moved from by then. This
  // relies on owner_ being declared before number_.
  ConnectionOwner(permission::Owner owner, base::async::mpsc::Sender<std::uint64_t> departed)
      : owner_(std::move(owner)), departed_(std::move(departed)), number_(owner_->number()) {}
  ConnectionOwner(ConnectionOwner&& other) noexcept
      : owner_(std::move(other.owner_)), departed_(std::move(other.departed_)), number_(other.number_) {
    // A moved-from optional still holds a value, so without this reset the emptied object's
    // destructor would announce a departure while the connection is still running.
    other.owner_.reset();
  }
  ConnectionOwner& operator=(ConnectionOwner&&) = delete;
  ~ConnectionOwner() {
    if (!owner_) return;
    // The owner goes first, so whoever receives the number finds the permission side already
    // settled. A destructor cannot wait, hence try_send.
    owner_.reset();
    (void)departed_.try_send(number_);
  }

 private:
  std::optional<permission::Owner> owner_;
  base::async::mpsc::Sender<std::uint64_t> departed_;
  std::uint64_t number_;
};

// The one reader of the caller's pipe; ends (closing `lines`) at end of input, on a read error, an
// over-long line or text that is not UTF-8.
boost::asio::awaitable<void> read_lines(std::shared_ptr<Stream> stream, base::async::mpsc::Sender<std::string> lines) {
  std::string buffer;
  char chunk[8192];
  for (;;) {
    // Hands on each complete line before reading more. The send waits while the channel is full,
    // so a slow consumer holds back the reading and, in the end, the writer at the other end of
    // the pipe.
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > kMaxLine || !base::text::is_valid_utf8(line)) co_return;
      auto sent = co_await lines.send(std::move(line));
      if (!sent) co_return;
    }
    // No line feed is left in the buffer here, so this bounds a line that has not ended yet
    // instead of gathering it without limit.
    if (buffer.size() > kMaxLine) co_return;
    boost::system::error_code ec;
    std::size_t n = co_await stream->async_read_some(boost::asio::buffer(chunk),
                                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // End of input arrives as an error too; an unfinished last line is dropped with the buffer.
    if (ec) co_return;
    buffer.append(chunk, n);
  }
}

struct ConnectionState {
  std::shared_ptr<LocalRouting> routing;
  std::shared_ptr<Stream> stream;
  base::async::mpsc::Sender<LocalRequest> requests;
  ReplySender reply;
  std::uint64_t number = 0;
  // Set from the caller's initialize request; while false, reply holds back compaction
  // notifications.
  bool compaction = false;
};

// The line is copied into the coroutine's own frame because the buffer must stay alive until the
// write completes. Calls come from run's loop one after another, so two lines cannot interleave.
boost::asio::awaitable<bool> write_line(ConnectionState& c, std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  boost::system::error_code ec;
  co_await boost::asio::async_write(*c.stream, boost::asio::buffer(text),
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace

// Friend of LocalRouting: the caller side of the routing tables.
class Connection {
 public:
  // False when the connection must end.
  static boost::asio::awaitable<bool> caller_line(ConnectionState& c, const std::string& line);
  static boost::asio::awaitable<bool> reply(ConnectionState& c, const std::string& text);
  static boost::asio::awaitable<void> run(ConnectionState c, ConnectionOwner owner,
                                          base::async::mpsc::Receiver<std::string> retirements,
                                          ReplyReceiver replies);
};

// Translates a caller's line into a routed frame: request ids are replaced by unique local ones,
// and answers get back the id their callback was asked under. Entries that belong to nobody are
// dropped quietly; false is for text that is not JSON, a full request table or a closed request
// channel.
boost::asio::awaitable<bool> Connection::caller_line(ConnectionState& c, const std::string& line) {
  auto parsed = base::json::parse(line);
  if (!parsed) co_return false;
  const bool batch = parsed->is_array();
  Array entries = batch ? std::move(parsed->as_array()) : Array{std::move(*parsed)};
  Array out;
  LocalRouting& routing = *c.routing;
  for (Value& entry : entries) {
    const std::string* method = str(entry, "method");
    if (method && *method == "initialize") c.compaction = capabilities::supports_compaction(entry);
    std::optional<SessionIdentity> identity;
    if (const std::string* type = str(entry, "type"); type && *type == "sessionAllocate") {
      SessionIdentity id;
      if (const std::string* s = str(entry, "source")) id.source = *s;
      if (const std::string* u = str(entry, "external_url")) id.external_url = *u;
      identity = id;
      const Value* rid = entry.find("id");
      const Value* params = entry.find("params");
      // The source and URL are not forwarded; they travel in identity to the pending request. A
      // missing id still yields an id member, so the entry takes the request path below. The
      // assignment destroys what method pointed into, so it is looked up again.
      entry = Object{{"jsonrpc", "2.0"},
                     {"id", rid ? *rid : Value()},
                     {"method", "session/new"},
                     {"params", params ? *params : Value()}};
      method = str(entry, "method");
    }
    if (method && *method == "$/cancel_request") {
      const Value* params = entry.find("params");
      const Value* target = params ? params->find("requestId") : nullptr;
      std::optional<std::string> local;
      int matches = 0;
      {
        std::lock_guard lock(routing.routes_mutex_);
        for (const auto& [key, p] : routing.routes_.requests) {
          if (p.connection == c.number && target && p.caller_id == *target) {
            ++matches;
            local = key;
          }
        }
      }
      // The caller cancels by its own id, but the request was forwarded under a local one. If its
      // request 5 went out as mirel-local:X, requestId 5 becomes mirel-local:X. No match, or two
      // requests sharing the id, leaves no clear target, and the cancel is dropped.
      if (matches != 1) continue;
      entry.as_object()["params"].as_object().set("requestId", *local);
      out.push_back(std::move(entry));
      continue;
    }
    if (!entry.find("method")) {
      const std::string* id = str(entry, "id");
      if (id && id->starts_with(routing.permissions()->prefix())) {
        routing.permissions()->ingress(entry, c.number);
        continue;
      }
      const Value* raw = entry.find("id");
      const std::string text = id_text(raw ? *raw : Value());
      bool owned = false;
      {
        std::lock_guard lock(routing.routes_mutex_);
        auto it = routing.routes_.callbacks.find(text);
        // Just the connection the callback was sent to may answer it. Erasing the entry makes a
        // second answer with the same id fall through and be dropped.
        if (it != routing.routes_.callbacks.end() && it->second.queue == c.number) {
          entry.as_object().set("id", it->second.caller_id);
          routing.routes_.callbacks.erase(it);
          owned = true;
        }
      }
      if (owned) out.push_back(std::move(entry));
      continue;
    }
    if (const Value* id = entry.find("id")) {
      std::string local = "mirel-local:" + base::uuid::Uuid::v4().to_string();
      // Held to the end of this block, so the size check and the insertion are one step for all
      // connections sharing the table. Nothing in the block suspends, which a held mutex requires.
      std::lock_guard lock(routing.routes_mutex_);
      auto& routes = routing.routes_;
      if (routes.requests.size() >= kMaxLocalRequests) co_return false;
      LocalRouting::Pending p;
      const std::string* s = entry.find("params") ? str(*entry.find("params"), "sessionId") : nullptr;
      if (method && *method == "session/prompt" && s) {
        p.session = *s;
        p.submitted = base::async::watch::make<bool>(false).first;
        bool superseded = routing.remote_turn_on(routes, *s);
        // Overlapping prompts on one session mark each other. If A is pending when B arrives, both
        // end up superseded; a remote turn alone marks just B.
        for (auto& [key, other] : routes.requests) {
          if (other.session == *s) {
            other.superseded = true;
            superseded = true;
          }
        }
        p.superseded = superseded;
      }
      p.identity = identity;
      // Copied before the entry's id is overwritten below, as the pointer leads into the entry.
      // The route is stored before the frame is sent, so a quick reply finds it.
      p.caller_id = *id;
      p.reply = c.reply;
      p.queue = c.number;
      p.connection = c.number;
      routes.requests.emplace(local, std::move(p));
      entry.as_object().set("id", local);
    }
    out.push_back(std::move(entry));
  }
  // Everything in the line was consumed or dropped here, which is no reason to end the connection.
  if (out.empty()) co_return true;
  Value frame = batch ? Value(std::move(out)) : std::move(out.front());
  std::string text = base::json::write_compact(frame);
  LocalRequest request{std::move(text), std::move(frame), c.number};
  auto sent = co_await c.requests.send(std::move(request));
  co_return sent.has_value();
}

boost::asio::awaitable<bool> Connection::reply(ConnectionState& c, const std::string& text) {
  auto parsed = base::json::parse(text);
  // These frames come from the routing side, not from the caller, so unparsable text is a
  // programming error and not bad input.
  if (!parsed) throw std::logic_error("local routed frame");
  Value frame = std::move(*parsed);
  if (!c.compaction) {
    if (Array* a = frame.if_array()) {
      std::erase_if(*a, [](const Value& e) { return capabilities::compaction_notification(e); });
      // A batch emptied by the filter is skipped, since an empty batch is not a valid frame.
      if (a->empty()) co_return true;
    } else if (capabilities::compaction_notification(frame)) {
      co_return true;
    }
  }
  if (!c.routing->permissions()->queued(frame)) co_return true;
  const std::string out = base::json::write_compact(frame);
  co_return co_await write_line(c, out);
}

// Caller lines, replies and retirements are handled one at a time in this loop, so the connection
// state needs no lock. It ends when a source closes or a handler returns false.
boost::asio::awaitable<void> Connection::run(ConnectionState c, ConnectionOwner owner,
                                             base::async::mpsc::Receiver<std::string> retirements,
                                             ReplyReceiver replies) {
  auto [lines_tx, lines] = base::async::mpsc::channel<std::string>(1);
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, read_lines(c.stream, std::move(lines_tx)), boost::asio::detached);
  base::async::Rotation fair;  // the branches take turns
  for (;;) {
    auto branch = co_await base::async::select(fair, retirements, lines, replies);
    bool keep = true;
    if (branch.index() == 0) {
      auto relay = std::get<0>(std::move(branch));
      if (!relay) break;
      Value notice = Object{{"jsonrpc", "2.0"}, {"method", "$/cancel_request"}, {"params", Object{{"requestId", *relay}}}};
      const std::string out = base::json::write_compact(notice);
      keep = co_await write_line(c, out);
    } else if (branch.index() == 1) {
      auto line = std::get<1>(std::move(branch));
      if (!line) break;
      const std::string text = std::move(*line);
      keep = co_await caller_line(c, text);
    } else {
      auto item = std::get<2>(std::move(branch));
      // Replies end in two ways: the queue closes, or an empty optional is sent through it as an
      // end mark.
      if (!item || !*item) break;
      const std::string text = std::move(**item);
      keep = co_await reply(c, text);
    }
    if (!keep) break;
  }
  boost::system::error_code ignored;
  // Closing also ends the read pending in read_lines, which shares the stream. The owner lives
  // until the coroutine's frame is destroyed, so the departure is announced after the pipe and the
  // reply queue are closed.
  c.stream->close(ignored);
  replies.close();
  (void)owner;
}

std::pair<LocalConnector, LocalHost> LocalConnector::pair() {
  auto [requests_tx, requests_rx] = base::async::mpsc::channel<LocalRequest>(kRequestChannel);
  // Unbounded, so the try_send in ConnectionOwner's destructor cannot fail for lack of room.
  auto [departed_tx, departed_rx] = base::async::mpsc::unbounded_channel<std::uint64_t>();
  auto routing = std::make_shared<LocalRouting>();
  return {LocalConnector(std::move(requests_tx), std::move(departed_tx), routing),
          LocalHost{std::move(requests_rx), std::move(departed_rx), routing}};
}

LocalConnection LocalConnector::connect_with_control(const boost::asio::any_io_executor& executor) const {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::system_error(errno, std::generic_category(), "local ACP pipe");
  }
  int size = static_cast<int>(kPipeBuffer);
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // run and the reader it spawns share this strand, so they never touch the stream at the same
  // time, even on an executor with several threads.
  auto strand = boost::asio::make_strand(executor);
  auto [reply_tx, reply_rx] = base::async::mpsc::channel<std::optional<std::string>>(kReplyQueue);
  permission::Owner owner = routing_->permissions()->owner(false);
  // The number and the retirements are taken out before the owner is moved into the coroutine
  // below.
  const std::uint64_t number = owner.number();
  auto retirements = owner.take_retirements();
  ConnectionState state{routing_, std::make_shared<Stream>(strand, fds[1]), requests_, std::move(reply_tx), number, false};
  boost::asio::co_spawn(strand,
                        Connection::run(std::move(state), ConnectionOwner(std::move(owner), departed_),
                                        std::move(retirements), std::move(reply_rx)),
                        boost::asio::detached);
  // The caller gets the other end of the pair, on the plain executor and not on the connection's
  // strand.
  return LocalConnection{Stream(executor, fds[0]), routing_, number};
}

}  // namespace bridge::local

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// A room session's agent: the worker bound to the room, the native session opened or resumed in
// it, and the requests the room flow sends to it through its interposer.

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/uuid/uuid.hpp"
#include "bridge/capabilities/pod_capabilities.hpp"
#include "bridge/rooms/rooms.hpp"
#include "bridge/rooms/turn.hpp"

namespace bridge::rooms {

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

const Value* member(const Value* v, std::string_view key) { return v && v->is_object() ? v->find(key) : nullptr; }

}  // namespace

// Sends one JSON-RPC request to the worker and suspends until a one-shot waiter delivers the
// reply. The returned RoomFailure's flag is true in one case, a native error answer; local
// refusals, write failures and lost workers carry false.
boost::asio::awaitable<std::expected<Value, RoomFailure>> room_request(std::shared_ptr<pool::Workers> pool,
                                                                      pool::WorkerPtr worker, std::string method,
                                                                      Value params) {
  auto fail = [](std::string text) { return std::unexpected(RoomFailure{base::Error(std::move(text)), false}); };
  // Kept for the whole coroutine; empty means the worker is retiring, with nothing registered yet.
  auto work = worker->slot()->work();
  if (!work) co_return fail("native worker retiring");
  const std::string id = fmt::format("vrell-acp-room:{}:{}", worker->ordinal(), base::uuid::Uuid::v4().to_string());
  Value request = Object{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
  const std::string text = base::json::write_compact(request);
  auto offered = capabilities::PodCapabilities::handle_client_value(worker->capabilities(), text, request);
  auto action = co_await std::move(offered);
  // Other interposer actions, such as a reply or a wait, end the call before any waiter exists.
  auto* forward = std::get_if<capabilities::ClientFrameAction::Forward>(&action.value);
  if (!forward) co_return fail("room request was not forwardable to native ACP");
  std::string frame = std::move(forward->text);

  auto [reply_tx, reply_rx] = base::async::oneshot::make<base::Result<Value>>();
  const std::string key = base::json::write_compact(Value(id));
  // Both registrations precede the write, because the reply can arrive while the write is still
  // suspended. The key is the id as JSON text, so it includes the surrounding quotes.
  pool->register_request(worker, request, false);
  pool->requests().add_waiter(key, pool::RoomWaiter{worker, std::move(reply_tx)});
  auto written = co_await worker->write(std::move(frame));
  if (!written) {
    (void)pool->take_failure(worker, request, "native worker stdin unavailable");
    // No reply is expected after a failed write, so the waiter is removed under the same key.
    pool->requests().forget_waiter(key);
    co_return std::unexpected(RoomFailure{written.error().context("native worker stdin unavailable"), false});
  }
  auto waiting = reply_rx.recv();
  auto reply = co_await std::move(waiting);
  // The outer failure means the sender vanished without a value; the inner one below is a failure
  // delivered in place of a reply.
  if (!reply) co_return fail("native worker ended before room request completed");
  if (!*reply) co_return std::unexpected(RoomFailure{reply->error(), false});
  const Value& answer = **reply;
  if (answer.find("error")) co_return std::unexpected(RoomFailure{base::Error("native room request failed"), true});
  const Value* result = answer.find("result");
  if (!result) co_return fail("native room response omitted result");
  co_return *result;
}

// Picks the native session for the room and passes it to the pool's setup. `message` is held by
// reference and is read only before the first suspension.
boost::asio::awaitable<base::Result<pool::WorkerPtr>> room_worker(std::shared_ptr<pool::Workers> pool,
                                                                  const Value& message) {
  const Value* session_value = member(&message, "sessionId");
  const std::string session_text = session_value && session_value->is_string() ? session_value->as_string() : "";
  auto session = base::uuid::Uuid::parse(session_text);
  if (!session) co_return std::unexpected(session.error().context("invalid room session identity"));
  const Value* requested_value = member(&message, "nativeSessionId");
  std::optional<std::string> requested;
  if (requested_value && requested_value->is_string()) requested = requested_value->as_string();
  const Value room_source("vrell");
  std::optional<std::string> native = requested;
  if (pool::WorkerPtr bound = pool->bound_worker(session->to_string())) {
    if (!(bound->source() == room_source)) co_return base::fail("session source conflict");
    auto current = bound->native();
    // A bound worker without a native id also counts as different: requesting B conflicts with
    // bound A and with none. Without a request, bound A is carried into the setup.
    if (requested && current != requested) co_return base::fail("native binding conflict");
    if (!native) native = current;
  }
  pool::SessionSetup setup;
  setup.request_id = Value("room-setup:" + base::uuid::Uuid::v4().to_string());
  setup.session_id = *session;
  setup.source = room_source;
  setup.native_session_id = native;
  setup.session_mode = "MULTI";
  auto set_up = pool->setup(std::move(setup));
  co_return co_await std::move(set_up);
}

// Returns the native session id by one of three paths: a ready session returns it without a
// request, a known id that is not ready is resumed, and no id creates a session.
boost::asio::awaitable<base::Result<std::string>> open_room_session(std::shared_ptr<pool::Workers> pool,
                                                                    pool::WorkerPtr worker, Value negotiated) {
  const bool ready = pool->with_rooms([&](pool::RoomTables& t) { return t.ready.contains(worker->session_id()); });
  auto native = worker->native();
  const bool open = native && ready;
  // The protocol version is checked on all three paths; resume support is demanded just for the
  // one that resumes.
  if (auto checked = check_room_negotiation(negotiated, native && !open); !checked) co_return std::unexpected(checked.error());
  if (open) co_return *native;
  if (native) {
    Value params = Object{{"sessionId", *native}, {"cwd", room_cwd()}, {"mcpServers", Array{}}};
    auto resuming = room_request(pool, worker, "session/resume", std::move(params));
    auto resumed = co_await std::move(resuming);
    if (!resumed) co_return std::unexpected(resumed.error().error);
    const Value* id = member(&*resumed, "sessionId");
    // A resume reply may leave out the id; only a string that differs from the requested one is
    // rejected.
    if (id && id->is_string() && id->as_string() != *native) co_return base::fail("native resume returned a different session id");
  } else {
    Value params = Object{{"cwd", room_cwd()}, {"mcpServers", Array{}}};
    auto creating = room_request(pool, worker, "session/new", std::move(params));
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(created.error().error);
    const Value* id = member(&*created, "sessionId");
    if (!id || !id->is_string()) co_return base::fail("native creation returned no session id");
    native = id->as_string();
  }
  // Marked only after success: a failed resume or creation returns earlier and leaves the session
  // unready, so a later call does not take the shortcut.
  pool->with_rooms([&](pool::RoomTables& t) { t.ready.insert(worker->session_id()); });
  co_return *native;
}

}  // namespace bridge::rooms

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// One room turn: prompt, worker and native session, the gate's decision, the backend's admission,
// the prompt to the agent, its reply text and the completion handed back for publication.

#include "base/log/log.hpp"
#include "base/uuid/uuid.hpp"
#include "bridge/pool/initialize_peer.hpp"
#include "bridge/room_gate/gate.hpp"
#include "bridge/rooms/prompt.hpp"
#include "bridge/rooms/rooms.hpp"
#include "bridge/rooms/turn.hpp"

namespace bridge::rooms {

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

// Plays one room message from prompt to publication as a single coroutine. The worker and its
// native session are prepared first, then the optional gate decides, the backend admits the turn,
// the agent is prompted, and the collected text goes back in a completion. Held messages and
// update channels live in the pool's room tables, which are touched only in short with_rooms calls
// between the waits. An error return ends the turn at that step, while a turn held back by an
// enforcing gate returns success.
constexpr std::string_view kWorkersTarget = "vrell_acp::transport::workers";

const Value* member(const Value* v, std::string_view key) { return v && v->is_object() ? v->find(key) : nullptr; }

// Null, and values other than JSON true, count as false.
bool is_true(const Value* v) { return v && *v == Value(true); }

// The "turn_outcome" record of the room admission log.
void log_outcome(const room_gate::Gate& gate, const Value& message, std::string_view agent, std::string_view outcome,
                 std::optional<bool> accepted, std::vector<base::log::Field> tail) {
  std::vector<base::log::Field> fields{{"event", "turn_outcome"},
                                       {"mode", room_gate::mode_name(gate.mode())},
                                       {"session", member(&message, "sessionId")->as_string()},
                                       {"agent", agent}};
  if (const Value* id = member(&message, "messageId"); id && id->is_string()) fields.emplace_back("message_id", id->as_string());
  fields.emplace_back("outcome", outcome);
  // Left out when unknown, so that a missing field can be told from an explicit false.
  if (accepted) fields.emplace_back("accepted", *accepted);
  for (auto& f : tail) fields.push_back(std::move(f));
  base::log::emit(base::log::Level::info, room_gate::kTarget, "room admission", fields);
}

}  // namespace

// The message and its earlier lines are taken by value because they must outlive the suspensions
// of this coroutine.
boost::asio::awaitable<base::Result<void>> drive_room_message(std::shared_ptr<pool::Workers> pool, Value message,
                                                              room_gate::Lines earlier) {
  const Value* recipient = member(&message, "recipientAgentId");
  if (!recipient || !recipient->is_string()) co_return base::fail("room message lacks recipient identity");
  const std::string agent = recipient->as_string();
  const Value* session_value = member(&message, "sessionId");
  const std::string session = session_value && session_value->is_string() ? session_value->as_string() : "";
  // Built before a worker is requested, so a message that cannot give a prompt fails early. This
  // version without held messages is also the one sent when there is no gate or the gate does not
  // enforce.
  auto prompt = room_prompt(message, nullptr);
  if (!prompt) co_return std::unexpected(prompt.error());

  auto getting = room_worker(pool, message);
  auto worker = co_await std::move(getting);
  if (!worker) co_return std::unexpected(worker.error());
  (*worker)->capabilities()->use_room_guidance();
  auto initializing = pool::initialize_peer(pool, *worker, pool::host_initialize_request());
  auto initialized = co_await std::move(initializing);
  if (!initialized) co_return initialized;
  auto negotiated = (*worker)->capabilities()->negotiated_result();
  if (!negotiated) co_return base::fail("missing native initialize result");
  auto opening = open_room_session(pool, *worker, std::move(*negotiated));
  auto native = co_await std::move(opening);
  if (!native) co_return std::unexpected(native.error());

  const std::shared_ptr<room_gate::Gate>& gate = pool->gate();
  bool admit = true;
  if (gate) {
    auto asking = gate->ask(message, earlier);
    room_gate::Asked asked = co_await std::move(asking);
    room_gate::Decision decision;
    std::size_t held = 0;
    // The answer was awaited outside the tables, so the list is looked up only now and settled as
    // it stands after the wait. The count is taken in the same call and therefore matches the list
    // that the decision left behind.
    pool->with_rooms([&](pool::RoomTables& t) {
      room_gate::Held& list = t.held[session];
      decision = room_gate::settle(asked, list, message);
      held = list.size();
    });
    gate->log_decision(asked, decision.reason, message, session, held, decision.admit);
    // Outside Enforce mode a negative decision does not stop the turn. It only keeps the held list
    // from being changed after admission.
    admit = decision.admit;
    if (gate->mode() == room_gate::Mode::Enforce) {
      // Holding a message back is a normal outcome, so the caller sees no error.
      if (!admit) co_return base::Result<void>{};
      // Starts as the plain prompt and is replaced only if the session has held messages.
      // Rendering happens inside with_rooms because it reads the shared list.
      base::Result<std::string> rebuilt = std::move(*prompt);
      pool->with_rooms([&](pool::RoomTables& t) {
        auto it = t.held.find(session);
        if (it != t.held.end() && !it->second.empty()) rebuilt = room_prompt(message, &it->second);
      });
      if (!rebuilt) co_return std::unexpected(rebuilt.error());
      prompt = std::move(rebuilt);
    }
  }

  // One id per turn, given to both the admission and the completion request.
  const std::string attempt = base::uuid::Uuid::v4().to_string();
  auto admitting = pool->backend().product_call(admit_request(message, agent, attempt, *native));
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::unexpected(admitted.error());
  const Value* ok = member(&*admitted, "ok");
  // Only an explicit false is a refusal. A reply without ok leaves the held list alone, yet still
  // fails the turn below.
  const bool refused = ok && *ok == Value(false);
  std::size_t dropped = 0;
  // The held list is cleared only once the backend has admitted the turn, so an earlier failure
  // leaves the messages for a later prompt. On a refusal the message is handed to the list
  // instead, except for a kickoff, and the returned count goes into the log.
  if (gate && admit) {
    pool->with_rooms([&](pool::RoomTables& t) {
      if (is_true(ok)) {
        t.held.erase(session);
      } else if (refused && !is_true(member(&message, "kickoff"))) {
        dropped = t.held[session].refused(message);
      }
    });
  }
  if (gate && refused) log_outcome(*gate, message, agent, "refused", false, {{"dropped", dropped}});
  if (!is_true(ok)) co_return base::fail("Backend refused room turn admission");

  auto [updates_tx, updates_rx] = base::async::mpsc::unbounded_channel<Value>();
  // Registered before the prompt is sent, so that updates arriving during the turn find their
  // channel. An entry left under the same native session is replaced.
  pool->with_rooms([&](pool::RoomTables& t) { t.updates.insert_or_assign(*native, std::move(updates_tx)); });
  Value params = Object{{"sessionId", *native}, {"prompt", Array{Object{{"type", "text"}, {"text", std::move(*prompt)}}}}};
  auto prompting = room_request(pool, *worker, "session/prompt", std::move(params));
  auto prompted = co_await std::move(prompting);
  // Removed whether or not the prompt succeeded. The frames already queued stay readable through
  // the receiver.
  pool->with_rooms([&](pool::RoomTables& t) { t.updates.erase(*native); });

  Value result;
  std::string body;
  if (prompted) {
    result = std::move(*prompted);
    std::vector<Value> frames;
    while (auto frame = updates_rx.try_recv()) frames.push_back(std::move(*frame));
    auto text = room_text(frames);
    if (text) {
      body = std::move(*text);
    } else {
      // The body stays empty here, and the completion is still sent.
      base::log::warn(kWorkersTarget, "Native room response exceeds publication limit", {{"session", (*worker)->session_id()}});
    }
  } else if (prompted.error().native) {
    // The agent did answer, though with an error, so the turn goes on to a completion with an
    // empty body and a default result.
    base::log::warn(kWorkersTarget, "Native room prompt failed", {{"session", (*worker)->session_id()}});
  } else {
    // Without an answer from the agent the turn ends here and no completion is sent.
    co_return std::unexpected(prompted.error().error);
  }

  auto completing = pool->backend().product_call(complete_request(message, agent, attempt, body, result));
  auto completed = co_await std::move(completing);
  if (!completed) co_return std::unexpected(completed.error());
  const Value* done = member(&*completed, "ok");
  if (gate) {
    const Value* accepted_value = member(member(&*completed, "outcome"), "accepted");
    std::optional<bool> accepted;
    // An ok of false outranks the outcome member. If neither gives a boolean, accepted stays unset
    // and is left out of the record.
    if (done && *done == Value(false)) {
      accepted = false;
    } else if (accepted_value && accepted_value->is_bool()) {
      accepted = accepted_value->as_bool();
    }
    std::vector<base::log::Field> tail;
    const Value* total = member(member(&result, "usage"), "totalTokens");
    if (total && total->is_number() && total->as_number().is_integer()) {
      if (auto n = total->as_number().as_uint()) tail.emplace_back("usage_total_tokens", *n);
    }
    // Logged before the check below so that a refused publication also leaves a record.
    log_outcome(*gate, message, agent, turn_outcome(*completed, prompted.has_value(), body.empty()), accepted,
                std::move(tail));
  }
  if (!is_true(done)) co_return base::fail("Backend refused room response publication");
  co_return base::Result<void>{};
}

}  // namespace bridge::rooms

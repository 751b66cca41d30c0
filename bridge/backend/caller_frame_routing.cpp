// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/backend/caller_frame_routing.hpp"

#include <vector>

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "bridge/capabilities/pod_capabilities.hpp"
#include "bridge/backend/caller_frames.hpp"
#include "bridge/backend/host_error.hpp"

namespace bridge::backend {

namespace {

using base::json::Array;
using base::json::Value;
using pool::WorkerPtr;

constexpr std::string_view kTarget = "vrell_acp::transport::outbound_ws::socket_era";
constexpr std::string_view kStdinClosed = "native worker stdin closed";
constexpr const char* kOutcomeUncertain = "Native worker exited; request outcome uncertain";

const std::string* method_of(const Value& entry) {
  const Value* m = entry.is_object() ? entry.find("method") : nullptr;
  return m ? m->if_string() : nullptr;
}

bool has(const Value& entry, std::string_view key) { return entry.is_object() && entry.find(key); }

// The broker of the worker's interposer (the worker's own broker until the interposer has one).
const std::shared_ptr<permission::Permissions>& broker_of(const WorkerPtr& worker) {
  const auto& caps = worker->capabilities();
  if (caps && caps->permissions) return caps->permissions;
  return worker->permissions();
}

// The part of a frame that goes on: an array when the frame was one, else its one entry. Entries
// keep their order, and only a caller's answer to an agent callback is changed on the way (it takes
// back the agent's id): a part that holds all `total` entries, none of them `changed`, is the frame
// as received and reuses its text.
std::pair<Value, std::string> part_of(const CallerFrame& input, bool batch, std::size_t total,
                                      std::vector<Value> entries, bool changed) {
  const bool whole = entries.size() == total && !changed;
  Value part;
  if (batch) {
    part = Value(Array(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end())));
  } else {
    if (entries.size() != 1) throw std::logic_error("one scalar entry");
    part = std::move(entries.front());
  }
  std::string text = whole ? input.text : base::json::write_compact(part);
  return {std::move(part), std::move(text)};
}

// One reply as one compact text message, waiting for room; false when the queue is closed.
boost::asio::awaitable<bool> send_reply(EraSender outgoing, Value reply) {
  auto op = outgoing.send(WsMessage::text(base::json::write_compact(reply)));
  auto sent = co_await std::move(op);
  co_return sent.has_value();
}

// Passes the worker's turn on however the routed part ends.
struct Turn {
  base::async::oneshot::Sender<bool> next;
  ~Turn() { (void)next.send(true); }
};

}  // namespace

boost::asio::awaitable<EraResult> route_caller_frame(CallerFrame input) {
  // The entries are taken out of the frame: only its shape and size are needed afterwards.
  const bool batch = input.frame.is_array();
  std::vector<Value> entries;
  if (Array* members = input.frame.if_array()) {
    entries.assign(std::make_move_iterator(members->begin()), std::make_move_iterator(members->end()));
  } else {
    entries.push_back(std::move(input.frame));
  }
  const std::size_t total = entries.size();

  std::vector<Value> immediate;
  WorkerPtr immediate_recipient;
  bool renamed = false;  // an answer to an agent callback carries the agent's id again
  std::vector<Value> routed;
  WorkerPtr routed_worker;  // the worker of the first routed entry

  for (Value& entry : entries) {
    const std::string* method = method_of(entry);
    if (!has(entry, "method") && has(entry, "id")) {
      // A caller answer to an agent callback.
      if (WorkerPtr target = input.pool->callback_target(entry)) {
        if (!broker_of(target)->ingress(entry, target->owner_number())) continue;
        immediate_recipient = target;
        renamed = true;
      }
      immediate.push_back(std::move(entry));
      continue;
    }
    if (method && (*method == "$/cancel_request" || *method == "session/cancel")) {
      auto op = input.pool->route(entry, true);
      auto chosen = co_await std::move(op);
      if (!chosen) continue;
      (void)broker_of(*chosen)->ingress(entry, (*chosen)->owner_number());
      immediate_recipient = *chosen;
      immediate.push_back(std::move(entry));
      continue;
    }
    if (input.at_capacity) {
      if (has(entry, "id")) {
        auto op = send_reply(input.outgoing, host_error(entry, "Host pending-request capacity exceeded"));
        bool sent = co_await std::move(op);
        if (!sent) {
          input.pool->discard_setup(entry);
          co_return std::unexpected(EraError::closed());
        }
      } else {
        base::log::warn(kTarget, "remote notification exceeded pending-request capacity");
      }
      input.pool->discard_setup(entry);
      continue;
    }
    auto op = input.pool->route(entry, true);
    auto chosen = co_await std::move(op);
    if (chosen) {
      if (!routed_worker) routed_worker = *chosen;
      routed.push_back(std::move(entry));
      continue;
    }
    if (!has(entry, "id")) continue;
    auto reply_op = send_reply(input.outgoing, admission_error(entry, chosen.error()));
    bool sent = co_await std::move(reply_op);
    if (!sent) co_return std::unexpected(EraError::closed());
  }

  if (!immediate.empty()) {
    WorkerPtr recipient = immediate_recipient ? immediate_recipient : routed_worker;
    if (recipient) {
      auto [part, text] = part_of(input, batch, total, std::move(immediate), renamed);
      if (input.observer) {
        auto seen = co_await input.observer->observe(text, agent::AcpFrameDirection::ToAgent);
        if (!seen) co_return std::unexpected(EraError::failure(seen.error()));
      }
      auto written = co_await recipient->write(std::move(text));
      if (!written) base::log::warn(kTarget, "native immediate recipient unavailable");
    }
  }

  if (routed.empty()) co_return EraResult{};

  WorkerPtr worker = routed_worker;
  auto [frame, text] = part_of(input, batch, total, std::move(routed), false);
  auto guard = input.pool->unsent(worker, frame);
  auto [previous, next] = worker->sequence();
  Turn turn{std::move(next)};
  if (previous) (void)co_await previous->recv();

  std::optional<base::Result<void>> initialized = pool::host_peer_initialized(worker);
  if (!initialized) {
    auto init_op = initialize_peer(input.pool, worker);
    initialized = co_await std::move(init_op);
  }
  if (!*initialized) {
    if (auto reply = input.pool->take_failure(worker, frame, initialized->error().message())) {
      auto reply_op = send_reply(input.outgoing, std::move(*reply));
      bool sent = co_await std::move(reply_op);
      if (!sent) co_return std::unexpected(EraError::closed());
    }
    co_return EraResult{};
  }

  auto forward_op = forward(worker, std::move(text), frame, guard, input.observer, input.live);
  auto answer = co_await std::move(forward_op);
  if (!answer && answer.error().message() == kStdinClosed) {
    // A dead agent fails its own requests only; the link and the other workers go on. Whoever
    // takes a request out of the table first answers it, so it is never answered twice.
    if (auto reply = input.pool->take_failure(worker, frame, kOutcomeUncertain)) {
      auto reply_op = send_reply(input.outgoing, std::move(*reply));
      bool sent = co_await std::move(reply_op);
      if (!sent) co_return std::unexpected(EraError::closed());
    }
    co_return EraResult{};
  }
  if (!answer) co_return std::unexpected(EraError::failure(answer.error()));
  if (!*answer) co_return EraResult{};

  auto parsed = base::json::parse(**answer);
  if (!parsed) {
    co_return std::unexpected(
        EraError::failure(base::Error("native answer is not JSON", base::Error(parsed.error().message))));
  }
  if (Array* batch = parsed->if_array()) {
    for (Value& member : *batch) (void)co_await input.pool->complete_request(worker, member);
  } else {
    (void)co_await input.pool->complete_request(worker, *parsed);
  }
  auto reply_op = send_reply(input.outgoing, std::move(*parsed));
  bool sent = co_await std::move(reply_op);
  if (!sent) co_return std::unexpected(EraError::closed());
  co_return EraResult{};
}

}  // namespace bridge::backend

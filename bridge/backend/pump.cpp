// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/backend/pump.hpp"

#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "bridge/frame/frame.hpp"
#include "bridge/permission/broker.hpp"
#include "bridge/backend/caller_frame_routing.hpp"
#include "bridge/backend/envelope.hpp"
#include "bridge/backend/era_link.hpp"
#include "bridge/backend/host_answer.hpp"
#include "bridge/backend/host_error.hpp"
#include "bridge/backend/pump_tasks.hpp"
#include "bridge/rooms/rooms.hpp"

namespace bridge::backend {

namespace {

namespace asio = boost::asio;
using base::json::Array;
using base::json::Value;
using base::net::WsEvent;

constexpr std::string_view kTarget = "vrell_acp::transport::outbound_ws::socket_era";
// Pending tasks at which the era stops taking new host work.
constexpr std::size_t kPendingLimit = 256;

bool host_answered(const Value& frame) {
  auto answered = [](const Value& entry) {
    const Value* m = entry.is_object() ? entry.find("method") : nullptr;
    const std::string* method = m ? m->if_string() : nullptr;
    return method && (*method == "initialize" || *method == "session/list");
  };
  if (const Array* batch = frame.if_array()) {
    if (batch->empty()) return false;
    for (const Value& e : *batch) {
      if (!answered(e)) return false;
    }
    return true;
  }
  return answered(frame);
}

const std::shared_ptr<permission::Permissions>& broker_of(const pool::WorkerPtr& worker) {
  const auto& caps = worker->capabilities();
  if (caps && caps->permissions) return caps->permissions;
  return worker->permissions();
}

boost::asio::awaitable<bool> send_text(EraSender outgoing, std::string text) {
  auto op = outgoing.send(WsMessage::text(std::move(text)));
  auto sent = co_await std::move(op);
  co_return sent.has_value();
}

class Pump {
 public:
  Pump(PumpInputs inputs, std::shared_ptr<local::LocalRouting> hub, asio::any_io_executor executor)
      : in_(std::move(inputs)),
        hub_(std::move(hub)),
        executor_(executor),
        tasks_(executor),
        discovery_(std::make_shared<EraDiscovery>()) {}

  boost::asio::awaitable<EraResult> run();

 private:
  boost::asio::awaitable<std::optional<EraResult>> on_text(std::string text);
  boost::asio::awaitable<void> on_envelope(InboundEnvelope kind, Value envelope);
  boost::asio::awaitable<std::optional<EraResult>> on_frame(std::string text, Value frame);
  // Whether the era holds its limit of pending requests: tasks still running and routed requests
  // still unanswered, since a routing ends once its frame is written to the worker.
  bool at_capacity() const { return tasks_.size() + in_.pool->requests().remote_size() >= kPendingLimit; }

  PumpInputs in_;
  std::shared_ptr<local::LocalRouting> hub_;
  asio::any_io_executor executor_;
  PendingTasks tasks_;
  std::shared_ptr<EraDiscovery> discovery_;
  bool socket_first_ = false;
};

boost::asio::awaitable<EraResult> Pump::run() {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    std::optional<WsEvent> event;
    std::optional<EraResult> finished;
    if (tasks_.size() == 0) {
      event = co_await in_.socket->next();
    } else {
      // Both may be ready: they take turns at going first, so neither side starves the other and
      // the order does not depend on which thread ran what.
      socket_first_ = !socket_first_;
      if (socket_first_) {
        event = in_.socket->try_next();
        if (!event) finished = tasks_.try_finished();
      } else {
        finished = tasks_.try_finished();
        if (!finished) event = in_.socket->try_next();
      }
      if (!event && !finished) {
        auto race = in_.socket->next() || tasks_.next_finished();
        auto either = co_await std::move(race);
        if (either.index() == 0) {
          event = std::move(std::get<0>(either));
        } else {
          // The set keeps a sender of its own, so its channel never closes while tasks are counted.
          std::optional<EraResult> got = std::move(std::get<1>(either));
          if (!got) throw std::logic_error("pending reply task");
          finished = std::move(got);
        }
      }
    }

    if (finished) {
      if (!*finished) co_return std::move(*finished);
      continue;
    }

    switch (event->kind) {
      case WsEvent::Kind::Text: {
        auto op = on_text(std::move(event->data));
        auto handled = co_await std::move(op);
        if (handled) co_return std::move(*handled);
        break;
      }
      case WsEvent::Kind::Binary:
        base::log::warn(kTarget, "binary ACP WebSocket ingress; frame rejected");
        break;
      case WsEvent::Kind::Ping:
        break;
      case WsEvent::Kind::Pong:
        in_.last_pong.send(std::chrono::steady_clock::now());
        break;
      case WsEvent::Kind::Close:
        base::log::info(kTarget, "ACP WebSocket closed; reconnecting", {{"code", event->close_code}});
        co_return EraResult{};
      case WsEvent::Kind::Dropped:
        co_return std::unexpected(EraError::closed());
    }
  }
}

boost::asio::awaitable<std::optional<EraResult>> Pump::on_text(std::string text) {
  auto parsed = base::json::parse(text);
  if (!parsed) {
    base::log::warn(kTarget, "invalid JSON WebSocket text; frame rejected");
    co_return std::nullopt;
  }
  if (auto kind = inbound_envelope(*parsed)) {
    if (*kind == InboundEnvelope::SessionSetup) {
      // A set-up record is read strictly: a repeated key makes it ambiguous.
      if (auto strict = base::json::parse(text, {.reject_duplicates = true}); !strict) {
        base::log::warn(kTarget, "invalid Backend session context", {{"error", strict.error().message}});
        co_return std::nullopt;
      }
    }
    auto op = on_envelope(*kind, std::move(*parsed));
    co_await std::move(op);
    co_return std::nullopt;
  }
  auto op = on_frame(std::move(text), std::move(*parsed));
  co_return co_await std::move(op);
}

boost::asio::awaitable<void> Pump::on_envelope(InboundEnvelope kind, Value envelope) {
  switch (kind) {
    case InboundEnvelope::AttachmentReply:
      in_.pool->attachments()->reply(std::move(envelope));
      break;
    case InboundEnvelope::SetMode: {
      auto mode = read_set_mode(envelope);
      if (!mode) {
        base::log::warn(kTarget, "Ignoring invalid setMode envelope");
        break;
      }
      pool::WorkerPtr worker = in_.pool->by_native(mode->session_id);
      if (!worker) break;
      (void)broker_of(worker)->apply(mode->session_id, mode->policy);
      if (hub_) (void)hub_->permissions()->apply(mode->session_id, mode->policy);
      break;
    }
    case InboundEnvelope::SessionSetup:
      if (auto recorded = in_.pool->receive_setup(envelope); !recorded) {
        base::log::warn(kTarget, "invalid Backend session context", {{"error", recorded.error()}});
      }
      break;
    case InboundEnvelope::SessionDetached:
      if (auto detached = in_.pool->receive_detached(envelope); !detached) {
        base::log::warn(kTarget, "invalid Backend connection detachment", {{"error", detached.error()}});
      }
      break;
    case InboundEnvelope::GetSessionFingerprint: {
      const Value* session = envelope.find("sessionId");
      std::optional<std::string> fingerprint;
      if (session && session->is_string()) fingerprint = in_.pool->sessions().digest(session->as_string());
      // A closed queue drops the reply; the era's end is noticed elsewhere.
      auto op = send_text(in_.outgoing, base::json::write_compact(fingerprint_result(envelope, fingerprint)));
      (void)co_await std::move(op);
      break;
    }
    case InboundEnvelope::RoomMessage:
      rooms::receive_room_message(in_.pool, std::move(envelope));
      break;
    case InboundEnvelope::ProductResult:
      if (auto link = EraLink::of(*in_.pool)) link->product_reply(envelope);
      break;
  }
}

boost::asio::awaitable<std::optional<EraResult>> Pump::on_frame(std::string text, Value frame) {
  if (!frame::validate_value(frame)) {
    base::log::warn(kTarget, "unsupported product or invalid ACP frame; frame rejected");
    co_return std::nullopt;
  }
  if (auto checked = in_.pool->check_batch(frame); !checked) {
    auto replies = batch_rejection_replies(frame, checked.error());
    if (replies.empty()) co_return std::nullopt;
    Array batch(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
    auto op = send_text(in_.outgoing, base::json::write_compact(Value(std::move(batch))));
    bool sent = co_await std::move(op);
    if (!sent) co_return EraResult(std::unexpected(EraError::closed()));
    co_return std::nullopt;
  }

  const std::size_t before = frame.is_array() ? frame.as_array().size() : 1;
  if (hub_ && in_.owner_id) {
    const auto& broker = hub_->permissions();
    const std::uint64_t owner = *in_.owner_id;
    if (!permission::retain(frame, [&](const Value& entry) { return broker->ingress(entry, owner); })) {
      co_return std::nullopt;
    }
  }
  // Caller answers to callbacks the hub never forwarded to the backend go no further.
  if (hub_ && !hub_->remote_frame(frame)) co_return std::nullopt;
  if (frame.is_array() && frame.as_array().size() != before) text = base::json::write_compact(frame);

  if (host_answered(frame)) {
    if (at_capacity()) {
      auto op = send_text(in_.outgoing, base::json::write_compact(host_error(frame, "Host pending-request capacity exceeded")));
      bool sent = co_await std::move(op);
      if (!sent) co_return EraResult(std::unexpected(EraError::closed()));
      co_return std::nullopt;
    }
    const bool batch = frame.is_array();
    std::vector<Value> frames;
    if (batch) {
      for (Value& e : frame.as_array()) frames.push_back(std::move(e));
    } else {
      frames.push_back(std::move(frame));
    }
    tasks_.spawn(answer_host_requests(std::move(frames), batch, discovery_, in_.pool, in_.outgoing));
    co_return std::nullopt;
  }

  CallerFrame routing{std::move(text), std::move(frame), in_.pool,     in_.outgoing,
                      in_.live,        in_.observer,     at_capacity()};
  // start() runs the routing up to its first real wait before it returns, so a routing takes its
  // worker's turn (the worker's first-in-first-out queue of frames) before the next message is
  // read: frames reach each worker in the order they arrived.
  auto handle = tasks_.start(route_caller_frame(std::move(routing)));
  if (auto done = tasks_.settle(handle)) {
    if (!*done) co_return std::move(*done);
  }
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<EraResult> pump_socket_with_hub(PumpInputs inputs, std::shared_ptr<local::LocalRouting> hub) {
  auto executor = co_await asio::this_coro::executor;
  Pump pump(std::move(inputs), std::move(hub), executor);
  auto op = pump.run();
  co_return co_await std::move(op);
}

boost::asio::awaitable<EraResult> pump_socket_with_routing(PumpInputs inputs) {
  auto hub = inputs.pool->local_routing();
  auto op = pump_socket_with_hub(std::move(inputs), std::move(hub));
  co_return co_await std::move(op);
}

}  // namespace bridge::backend

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/backend/local_request.hpp"

#include <optional>
#include <string>
#include <utility>

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/uuid/uuid.hpp"
#include "bridge/capabilities/initialize.hpp"
#include "bridge/frame/frame.hpp"
#include "bridge/backend/caller_frames.hpp"
#include "bridge/backend/host_error.hpp"

namespace bridge::backend {

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

constexpr std::string_view kWorkerGone = "Native worker exited; request outcome uncertain";

const std::string* method_of(const Value& frame) {
  const Value* m = frame.is_object() ? frame.find("method") : nullptr;
  return m ? m->if_string() : nullptr;
}

// Hands a frame the seam built to the hub. A frame that belongs to no local caller comes back
// and is dropped; only a failing delivery is an error.
base::Result<void> deliver(local::LocalRouting& routing, const Value& frame) {
  const std::string text = base::json::write_compact(frame);
  auto delivered = routing.child_frame(text);
  if (!delivered) return std::unexpected(delivered.error());
  return {};
}

// The refusal of a caller's frame. A batch has no id of its own, so each of its requests gets its
// own refusal, sent together; a refusal under a null id would reach no one and leave the caller
// waiting.
base::Result<void> reply_error(local::LocalRouting& routing, const Value& frame, const base::Error& error) {
  if (const Array* batch = frame.if_array()) {
    Array answers;
    for (const Value& entry : *batch) {
      if (entry.is_object() && entry.find("method") && entry.find("id")) {
        answers.push_back(admission_error(entry, error));
      }
    }
    if (answers.empty()) return {};
    return deliver(routing, Value(std::move(answers)));
  }
  return deliver(routing, admission_error(frame, error));
}

base::Result<void> reply_error(local::LocalRouting& routing, const Value& frame, std::string message) {
  return reply_error(routing, frame, base::Error(std::move(message)));
}

// The broker's pass: a caller's answer to a relayed permission request is consumed by it. False
// when nothing is left of the frame.
bool pass_broker(local::LocalRouting& routing, std::uint64_t connection, Value& frame, std::string& text) {
  const auto& broker = routing.permissions();
  if (Array* batch = frame.if_array()) {
    Array kept;
    for (Value& entry : *batch) {
      if (broker->ingress(entry, connection)) kept.push_back(std::move(entry));
    }
    if (kept.empty()) return false;
    const bool changed = kept.size() != batch->size();
    frame = Value(std::move(kept));
    if (changed) text = base::json::write_compact(frame);
    return true;
  }
  return broker->ingress(frame, connection);
}

// The writes that failed because the agent child is gone: the worker's own failure answers its
// requests; what it has not reached yet is answered here, with the same text, so that each
// request is answered exactly once.
bool worker_gone(const pool::WorkerPtr& worker, const base::Error& error) {
  return !worker->live() || error.message() == "native worker stdin closed";
}

}  // namespace

pool::Discovery local_discovery() {
  return pool::Discovery([](const Value& request) { return capabilities::rewrite_initialize(request); });
}

boost::asio::awaitable<base::Result<void>> allocate_local(std::shared_ptr<pool::Workers> pool,
                                                          std::shared_ptr<local::LocalRouting> routing, Value frame) {
  const std::string allocation = base::uuid::Uuid::v4().to_string();
  const Value* id = frame.find("id");
  const Value request_id = id ? *id : Value();
  std::optional<local::SessionIdentity> identity;
  if (routing) identity = routing->session_identity(request_id);
  const std::string source = identity ? identity->source : std::string("mirel");
  std::optional<std::string> external_url;
  if (identity && !identity->external_url.empty()) external_url = identity->external_url;
  const Value* params = frame.find("params");
  Value envelope = local::session_allocation(Value(allocation), source, external_url, params ? *params : Value());
  auto result = co_await pool->backend().product_call(std::move(envelope));
  if (!result) co_return std::unexpected(result.error());
  const Value* session = result->is_object() ? result->find("sessionId") : nullptr;
  if (!session || !session->is_string()) co_return base::fail("allocation omitted sessionId");
  Value record = Object{{"type", "sessionSetup"},
                        {"requestId", request_id},
                        {"sessionId", *session},
                        {"nativeSessionId", Value()},
                        {"source", source}};
  auto recorded = pool->record_setup(record, false);
  if (!recorded) co_return std::unexpected(recorded.error());
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> handle_local_request(local::LocalRequest request,
                                                                std::shared_ptr<local::LocalRouting> routing,
                                                                std::shared_ptr<pool::Workers> pool,
                                                                pool::Discovery& discovery, bool trusted) {
  Value frame = std::move(request.frame);
  std::string text = std::move(request.text);
  const std::uint64_t connection = request.connection;

  // A frame that breaks the frame rule is this caller's fault alone: it is refused to the caller
  // and the seam goes on serving everyone else.
  if (auto valid = bridge::frame::validate_value(frame); !valid) {
    base::log::warn(kLocalClientTarget, "local caller frame refused",
                    {{"connection", connection}, {"error", valid.error()}});
    co_return reply_error(*routing, frame, valid.error());
  }

  const std::string* method = method_of(frame);
  if (method && (*method == "initialize" || *method == "session/list")) {
    auto answer = co_await discovery.request(pool, frame);
    if (!answer) co_return reply_error(*routing, frame, answer.error());
    co_return deliver(*routing, *answer);
  }

  if (!pass_broker(*routing, connection, frame, text)) co_return base::Result<void>{};
  method = method_of(frame);

  auto negotiation = discovery.negotiation();
  if (!negotiation) co_return reply_error(*routing, frame, negotiation.error());
  const Value caller_request = *negotiation->first;
  const Value caller_result = *negotiation->second;

  if (method && *method == "session/new") {
    if (!trusted) co_return reply_error(*routing, frame, "trusted local source required");
    auto allocated = co_await allocate_local(pool, routing, frame);
    if (!allocated) co_return reply_error(*routing, frame, allocated.error());
  }

  pool::WorkerPtr worker;
  if (!frame.is_object() || !frame.find("method")) {
    // The caller's answer to an agent callback goes back to the worker that asked.
    worker = pool->callback_target(frame);
    if (!worker) co_return reply_error(*routing, frame, "stale local callback");
    text = base::json::write_compact(frame);
  } else {
    auto selected = co_await pool->select(frame, false);
    if (!selected) co_return reply_error(*routing, frame, selected.error());
    worker = std::move(*selected);
    auto work = worker->slot()->work();
    if (!work) co_return reply_error(*routing, frame, pool->capacity().full().error());
    pool->register_request(worker, frame, true);
  }

  // The worker's order: frames reach it in the order their handlers took its turn. Declared so
  // that the turn is passed on first, then the guard fails what it still holds.
  auto guard = pool->unsent(worker, frame);
  auto sequence = worker->sequence();
  auto turn = std::move(sequence.second);
  if (sequence.first) co_await sequence.first->recv();

  Value contract_request = caller_request;
  Value contract_result = caller_result;
  auto initialized =
      co_await ensure_initialized_for(pool, worker, std::move(contract_request), std::move(contract_result));
  if (!initialized) {
    if (auto failed = pool->take_failure(worker, frame, initialized.error().message())) {
      co_return deliver(*routing, *failed);
    }
    co_return base::Result<void>{};
  }

  // The local road has no frame observer and no era to tie replayed history to.
  std::optional<agent::AcpFrameObserver> observer;
  std::optional<Liveness> era;
  std::string forward_text = text;
  Value forward_frame = frame;
  auto answer = co_await forward(worker, std::move(forward_text), std::move(forward_frame), guard, std::move(observer),
                                 std::move(era));
  if (!answer) {
    if (!worker_gone(worker, answer.error())) co_return std::unexpected(answer.error());
    base::log::warn(kLocalClientTarget, "local frame not written; native worker gone",
                    {{"worker", worker->session_id()}, {"error", answer.error()}});
    if (auto failed = pool->take_failure(worker, frame, std::string(kWorkerGone))) {
      co_return deliver(*routing, *failed);
    }
    co_return base::Result<void>{};
  }
  if (!*answer) co_return base::Result<void>{};

  auto parsed = base::json::parse(**answer);
  if (!parsed) co_return base::fail("local interposer answer is not JSON", base::Error(parsed.error().message));
  Value reply = std::move(*parsed);
  if (Array* batch = reply.if_array()) {
    for (Value& entry : *batch) co_await pool->complete_request(worker, entry);
  } else {
    co_await pool->complete_request(worker, reply);
  }
  co_return deliver(*routing, reply);
}

}  // namespace bridge::backend

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/pool/initialize_peer.hpp"

#include <stdexcept>
#include <variant>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "bridge/capabilities/initialize.hpp"
#include "bridge/capabilities/pod_capabilities.hpp"

namespace bridge::pool {

namespace {

using base::json::Object;
using base::json::Value;
using capabilities::ClientFrameAction;
using capabilities::PodCapabilities;

// A member of an object, null when absent (or when the value is no object).
const Value& member_or_null(const Value& value, std::string_view key) {
  static const Value null;
  const Value* found = value.is_object() ? value.find(key) : nullptr;
  return found ? *found : null;
}

// The `result` of the initialize response the interposer recorded, if any.
std::optional<Value> recorded_result(const std::shared_ptr<PodCapabilities>& caps) {
  return caps->with_state([](capabilities::PodState& state) -> std::optional<Value> {
    const auto& replay = state.initialize.replay();
    if (!replay) return std::nullopt;
    const Value* result = replay->response.find("result");
    if (!result) return std::nullopt;
    return *result;
  });
}

}  // namespace

Value host_initialize_request() {
  return Object{{"jsonrpc", "2.0"},
                {"method", "initialize"},
                {"params", Object{{"protocolVersion", 1},
                                  {"clientCapabilities", Object{}},
                                  {"clientInfo", Object{{"name", "vrell-acp"}, {"version", "0.14.0"}}}}}};
}

namespace {

// The checks an exchange starts with, and its outcome once the worker is negotiated: from then on
// the interposer would only replay the recorded answer and the slot would be given the negotiation
// it already holds. Nothing when the exchange must run.
std::optional<base::Result<void>> settled_before_exchange(const WorkerPtr& worker,
                                                          const std::optional<Value>& rewritten) {
  if (!worker->slot()->work()) return base::Result<void>(base::fail("native worker retiring"));
  if (!rewritten) return base::Result<void>(base::fail("invalid caller initialization"));
  if (!worker->adopt_initialize_contract(member_or_null(*rewritten, "params"))) {
    return base::Result<void>(base::fail("native peer has a different caller initialization contract"));
  }
  // Only an initialize request is answered from the record; anything else still goes the whole way.
  const Value* method = rewritten->find("method");
  const bool initialize = method && method->is_string() && method->as_string() == "initialize";
  if (initialize && worker->peer_negotiated() && worker->capabilities() && worker->live()) {
    return base::Result<void>{};
  }
  return std::nullopt;
}

// The exchange itself, after settled_before_exchange found it needed.
boost::asio::awaitable<base::Result<void>> exchange(std::shared_ptr<Workers> pool, WorkerPtr worker,
                                                    std::optional<Value> rewritten) {
  auto work = worker->slot()->work();
  if (!work) co_return base::fail("native worker retiring");

  rewritten->as_object().set("id", fmt::format("vrell-acp-worker-init:{}", worker->ordinal()));
  const std::string text = base::json::write_compact(*rewritten);

  const std::shared_ptr<PodCapabilities>& caps = worker->capabilities();
  if (!caps) co_return base::fail("native worker initialization failed");

  // The first offer decides whether the agent must see the request at all; when it must, the
  // second offer of the same request is the one whose answer waits for the agent's response.
  auto first_op = PodCapabilities::handle_client_value(caps, text, *rewritten);
  ClientFrameAction counting = co_await std::move(first_op);
  if (auto* plain = std::get_if<ClientFrameAction::Forward>(&counting.value)) {
    std::string kept = std::move(plain->text);
    auto second_op = PodCapabilities::handle_client_value(caps, text, *rewritten);
    counting = co_await std::move(second_op);
    if (worker->live()) {
      pool->register_request(worker, *rewritten, false);
      auto written = co_await worker->write(std::move(kept));
      if (!written) {
        // Never reached the agent: forget the registration rather than leave it outstanding.
        (void)pool->take_failure(worker, *rewritten, "native worker stdin unavailable");
        caps->retire_pending_calls();
        co_return base::fail("native worker stdin unavailable");
      }
    } else {
      caps->retire_pending_calls();
    }
  }

  if (auto* wait = std::get_if<ClientFrameAction::Wait>(&counting.value)) {
    auto resolving = capabilities::PendingClientResponse::resolve(std::move(wait->pending));
    (void)co_await std::move(resolving);
  } else if (!std::holds_alternative<ClientFrameAction::Reply>(counting.value)) {
    co_return base::fail("invalid native initialization exchange");
  }

  auto result = recorded_result(caps);
  if (!result || !worker->live()) co_return base::fail("native worker initialization failed");
  auto contract = worker->initialize_contract();
  if (!contract) throw std::logic_error("initialized params");
  worker->slot()->set_negotiation({std::move(*contract), std::move(*result)});
  worker->mark_peer_negotiated();
  co_return base::Result<void>{};
}

const std::optional<Value>& host_rewritten() {
  // The rewrite depends on the request alone: the host's own is rewritten once.
  static const std::optional<Value> rewritten = capabilities::rewrite_initialize(host_initialize_request());
  return rewritten;
}

}  // namespace

boost::asio::awaitable<base::Result<void>> initialize_peer(std::shared_ptr<Workers> pool,
                                                           WorkerPtr worker, Value request) {
  std::optional<Value> rewritten = capabilities::rewrite_initialize(std::move(request));
  if (auto settled = settled_before_exchange(worker, rewritten)) co_return std::move(*settled);
  auto op = exchange(std::move(pool), std::move(worker), std::move(rewritten));
  co_return co_await std::move(op);
}

std::optional<base::Result<void>> host_peer_initialized(const WorkerPtr& worker) {
  return settled_before_exchange(worker, host_rewritten());
}

boost::asio::awaitable<base::Result<void>> initialize_peer(std::shared_ptr<Workers> pool, WorkerPtr worker) {
  if (auto settled = host_peer_initialized(worker)) co_return std::move(*settled);
  auto op = exchange(std::move(pool), std::move(worker), host_rewritten());
  co_return co_await std::move(op);
}

}  // namespace bridge::pool

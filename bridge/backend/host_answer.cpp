// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/backend/host_answer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json/json.hpp"
#include "bridge/capabilities/initialize.hpp"
#include "bridge/backend/host_error.hpp"
#include "bridge/pool/capacity.hpp"

namespace bridge::backend {

namespace {

using base::json::Array;
using base::json::Value;

std::optional<Value> host_rewrite(const Value& request) { return capabilities::rewrite_initialize(request); }

}  // namespace

EraDiscovery::EraDiscovery() : discovery(host_rewrite) {}

boost::asio::awaitable<EraResult> answer_host_requests(std::vector<Value> frames, bool batch,
                                                       std::shared_ptr<EraDiscovery> state,
                                                       std::shared_ptr<pool::Workers> pool,
                                                       EraSender outgoing) {
  Array replies;
  auto executor = co_await boost::asio::this_coro::executor;
  bool first = true;
  for (const Value& frame : frames) {
    const Value* id = frame.is_object() ? frame.find("id") : nullptr;
    // JSON-RPC gives a notification no answer, and one asks discovery for nothing.
    if (!id) continue;
    // A batch takes the discovery state one entry at a time, and lets the tasks that waited for it
    // meanwhile go first: a long batch does not hold every other initialize behind it.
    if (!first) {
      auto yield = boost::asio::post(executor, boost::asio::use_awaitable);
      co_await std::move(yield);
    }
    first = false;
    auto guard = co_await state->lock.lock();
    auto op = state->discovery.request(pool, frame);
    auto answer = co_await std::move(op);
    guard.unlock();
    if (answer) {
      replies.push_back(std::move(*answer));
      continue;
    }
    if (auto full = pool::capacity_full(answer.error())) {
      auto op = outgoing.send(WsMessage::text(base::json::write_compact(full->frame(*id))));
      auto sent = co_await std::move(op);
      if (!sent) co_return std::unexpected(EraError::closed());
      continue;
    }
    replies.push_back(host_error(frame, answer.error().message()));
  }
  if (replies.empty()) co_return EraResult{};
  const std::string text =
      batch ? base::json::write_compact(Value(std::move(replies))) : base::json::write_compact(replies.front());
  auto op = outgoing.send(WsMessage::text(text));
  auto sent = co_await std::move(op);
  if (!sent) co_return std::unexpected(EraError::closed());
  co_return EraResult{};
}

std::vector<Value> batch_rejection_replies(const Value& batch, const base::Error& error) {
  std::vector<Value> out;
  const Array* members = batch.if_array();
  if (!members) return out;
  for (const Value& member : *members) {
    if (member.is_object() && member.find("method") && member.find("id")) out.push_back(host_error(member, error.message()));
  }
  return out;
}

}  // namespace bridge::backend

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/backend/caller_frames.hpp"

#include <stdexcept>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "bridge/capabilities/pod_capabilities.hpp"

namespace bridge::backend {

namespace {

using base::json::Object;
using base::json::Value;
using capabilities::ClientFrameAction;
using capabilities::PodCapabilities;

// A member of an object, null when absent (or when the value is no object).
const Value& member_or_null(const Value& value, std::string_view key) {
  // The static null outlives the call, so the absent case can return a reference too. A found
  // member is a reference into `value` and is valid only as long as that is.
  static const Value null;
  const Value* found = value.is_object() ? value.find(key) : nullptr;
  return found ? *found : null;
}

}  // namespace

boost::asio::awaitable<base::Result<void>> ensure_initialized_for(std::shared_ptr<pool::Workers> pool,
                                                                  pool::WorkerPtr worker, Value caller_request,
                                                                  Value caller_result) {
  auto initialized = co_await initialize_peer(std::move(pool), worker, std::move(caller_request));
  if (!initialized) co_return initialized;
  const std::shared_ptr<PodCapabilities>& caps = worker->capabilities();
  // A worker without capabilities and one without a negotiated result both end up as nullopt and
  // fail with the same message.
  std::optional<Value> negotiated = caps ? caps->negotiated_result() : std::nullopt;
  if (!negotiated) co_return base::fail("native initialization produced no negotiated result");
  // Only these two members are compared; differences elsewhere in the results pass. A member
  // missing on one side equals an explicit null on the other, because both lookups give null. A
  // protocolVersion of 1 against 2 fails.
  for (std::string_view key : {"protocolVersion", "agentCapabilities"}) {
    if (!(member_or_null(*negotiated, key) == member_or_null(caller_result, key))) {
      co_return base::fail("native execution negotiation differs from caller contract");
    }
  }
  co_return base::Result<void>{};
}

// The interposer turns the frame into one of four actions, which are reduced to at most one text
// for the agent and one answer, ready or pending. The order is then fixed: observe and write the
// agent's text, wait for a pending answer, observe the answer. Success with an empty optional
// means there is nothing to tell the caller. `guard` is a reference and must outlive the
// coroutine.
boost::asio::awaitable<base::Result<std::optional<std::string>>> forward(pool::WorkerPtr worker, std::string text,
                                                                         Value frame, pool::UnsentRequests& guard,
                                                                         std::optional<agent::AcpFrameObserver> observer,
                                                                         std::optional<Liveness> live) {
  std::vector<Value> loads;
  // Gathers the ids of session/load requests and has to run before the frame is moved into the
  // interposer. Entries without a number or string id are skipped. A batch of session/load with id
  // 7, session/prompt with id 8 and session/load with id "a" gives 7 and "a".
  auto collect = [&](const Value& entry) {
    const Value* method = entry.is_object() ? entry.find("method") : nullptr;
    if (method && method->is_string() && method->as_string() == "session/load") {
      const Value& id = member_or_null(entry, "id");
      if (id.is_number() || id.is_string()) loads.push_back(id);
    }
  };
  if (const base::json::Array* batch = frame.if_array()) {
    for (const Value& e : *batch) collect(e);
  } else {
    collect(frame);
  }

  const std::shared_ptr<PodCapabilities>& caps = worker->capabilities();
  // route_caller_frame recognises a dead worker by exactly this message and then fails only that
  // worker's requests.
  if (!caps) co_return base::fail("native worker stdin closed");
  auto op = PodCapabilities::handle_client_value(caps, text, std::move(frame));
  ClientFrameAction action = co_await std::move(op);

  // The history the agent replays for these loads belongs to this era only.
  if (live && *live && !loads.empty()) caps->bind_replay_delivery(loads, *live);

  std::optional<std::string> to_agent;
  std::optional<std::string> answer;
  // Set only by the Wait action, which leaves `answer` empty until the pending response resolves
  // further down.
  std::optional<capabilities::PendingClientResponse> pending;
  if (auto* f = std::get_if<ClientFrameAction::Forward>(&action.value)) {
    to_agent = std::move(f->text);
  } else if (auto* r = std::get_if<ClientFrameAction::Reply>(&action.value)) {
    answer = std::move(r->text);
  } else if (auto* fr = std::get_if<ClientFrameAction::ForwardAndReply>(&action.value)) {
    to_agent = std::move(fr->forward);
    answer = std::move(fr->reply);
  } else {
    // std::get throws when the variant holds something other than Wait, so a new kind of action
    // needs its own branch above.
    auto& w = std::get<ClientFrameAction::Wait>(action.value);
    to_agent = std::move(w.forward);
    pending = std::move(w.pending);
  }

  if (to_agent) {
    // The observer runs before the write, so a frame it fails on is not passed to the agent.
    if (observer) {
      auto seen = co_await observer->observe(*to_agent, agent::AcpFrameDirection::ToAgent);
      if (!seen) co_return std::unexpected(seen.error());
    }
    auto written = co_await guard.write(std::move(*to_agent));
    if (!written) co_return std::unexpected(written.error());
  }
  // This comes after the write, because a response that depends on the agent seeing the forwarded
  // text could not settle before it.
  if (pending) {
    auto resolving = capabilities::PendingClientResponse::resolve(std::move(*pending));
    answer = co_await std::move(resolving);
  }
  // By now the agent's text, if there was one, has been written. A failing observer therefore
  // replaces the answer with an error but does not take the frame back.
  if (answer && observer) {
    auto seen = co_await observer->observe(*answer, agent::AcpFrameDirection::ToCaller);
    if (!seen) co_return std::unexpected(seen.error());
  }
  co_return answer;
}

}  // namespace bridge::backend

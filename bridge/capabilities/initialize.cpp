/*
 * Lets many callers share one initialize exchange with the child. InitializeState::request answers
 * from the stored replay, forwards the first keyed request, absorbs a repeat in the same frame, or
 * hands out a receiver; observe_response later closes the exchange and feeds each of these
 * parties. PendingClientResponse::resolve then turns the receivers into the caller's text.
 * InitializeState takes no lock of its own, so its users must serialize the calls.
 */
#include "bridge/capabilities/initialize.hpp"

#include "base/json/json.hpp"
#include "bridge/capabilities/history.hpp"

namespace bridge::capabilities {

using base::json::Object;
using base::json::Value;

std::string error_response(const Value& id, std::int64_t code, std::string_view message) {
  Object error{{"code", Value(code)}, {"message", Value(message)}};
  Object out{{"jsonrpc", Value("2.0")}, {"id", id}, {"error", Value(std::move(error))}};
  return base::json::write_compact(Value(std::move(out)));
}

bool rewrite_initialize_services(Value& request, bool form_elicitation) {
  Value* params = request.find("params");
  if (!params || !params->is_object()) return false;
  Object& p = params->as_object();
  Value* caps = p.find("clientCapabilities");
  if (!caps) caps = &p.set("clientCapabilities", Value(Object{}));
  if (!caps->is_object()) return false;

  // Built apart from the old capabilities because `meta` points into them. Whatever else the
  // caller declared is dropped.
  Object rewritten;
  if (const Value* meta = caps->find("_meta")) rewritten.set("_meta", *meta);
  rewritten.set("session", Value(Object{{"compaction", Value(Object{})}}));
  if (form_elicitation) rewritten.set("elicitation", Value(Object{{"form", Value(Object{})}}));
  rewritten.set("fs", Value(Object{{"readTextFile", Value(true)}, {"writeTextFile", Value(true)}}));
  *caps = Value(std::move(rewritten));
  return true;
}

std::optional<Value> rewrite_initialize(Value request) {
  if (!rewrite_initialize_services(request, false)) return std::nullopt;
  return request;
}

std::string InitializeReplay::response_for(const Value& id) const {
  if (auto k = id_key(id); k && *k == key) return text;
  Value copy = response;
  if (Object* o = copy.if_object()) o->set("id", id);
  return base::json::write_compact(copy);
}

InitializeDecision InitializeState::request(const Value& entry, std::optional<std::string>& forwarded_key) {
  const Value* id = entry.find("id");
  if (replay_ && id) return {InitializeDecision::Kind::ReplyNow, replay_->response_for(*id), std::nullopt};
  auto key = id ? id_key(*id) : std::nullopt;
  if (!key) return {InitializeDecision::Kind::ForwardToChild, {}, std::nullopt};
  if (pending_) {
    // `forwarded_key` is the key this same frame forwarded. For a batch with initialize ids 1 and
    // 2, id 1 goes to the child and id 2 is absorbed, to be answered beside it in the child's
    // output; a request from another frame gets a receiver instead.
    if (forwarded_key && *forwarded_key == pending_->key) {
      pending_->extra_ids.push_back(*id);
      return {InitializeDecision::Kind::Absorbed, {}, std::nullopt};
    }
    auto [sender, receiver] = base::async::oneshot::make<InitializeReplay>();
    pending_->waiters.push_back(std::move(sender));
    return {InitializeDecision::Kind::AwaitChild, {}, std::move(receiver)};
  }
  forwarded_key = *key;
  pending_ = PendingInitialize{*key, {}, {}};
  return {InitializeDecision::Kind::ForwardToChild, {}, std::nullopt};
}

std::optional<Value> InitializeState::observe_response(const std::string& key, const Value& response) {
  if (!pending_ || pending_->key != key) return std::nullopt;
  // With initialize and one session/new both under id 1, shadowing is 1. A result without
  // `protocolVersion` lowers it to 0 and leaves the exchange open for the next answer.
  if (pending_->shadowing > 0) {
    const Value* result = response.find("result");
    if (!result || !result->is_object() || !result->find("protocolVersion")) {
      --pending_->shadowing;
      return std::nullopt;
    }
  }
  // The exchange ends on an error answer too, so the next initialize is forwarded afresh.
  PendingInitialize pending = std::move(*pending_);
  pending_.reset();

  InitializeReplay replay{key, base::json::write_compact(response), response};
  const Value* result = response.find("result");
  // Only a success is kept for later callers; an error reaches just those already waiting.
  if (!response.find("error") && result && result->is_object()) replay_ = replay;
  for (auto& waiter : pending.waiters) (void)waiter.send(replay);

  if (pending.extra_ids.empty()) return response;
  base::json::Array out;
  out.reserve(pending.extra_ids.size() + 1);
  out.push_back(response);
  for (Value& id : pending.extra_ids) {
    Value copy = response;
    if (Object* o = copy.if_object()) o->set("id", std::move(id));
    out.push_back(std::move(copy));
  }
  return Value(std::move(out));
}

boost::asio::awaitable<std::string> PendingClientResponse::resolve(PendingClientResponse pending) {
  // Waits run in order, and a single frame returns at its first reply. A sender destroyed without
  // sending yields no replay, hence the error text.
  for (auto& [id, receiver] : pending.waiting) {
    auto op = receiver.recv();
    std::optional<InitializeReplay> replay = co_await std::move(op);
    std::string reply = replay ? replay->response_for(id)
                               : error_response(id, -32603, "Initialize response unavailable");
    if (!pending.batch) co_return reply;
    pending.replies.push_back(std::move(reply));
  }
  std::string out = "[";
  for (std::size_t i = 0; i < pending.replies.size(); ++i) {
    if (i) out += ',';
    out += pending.replies[i];
  }
  out += ']';
  co_return out;
}

}  // namespace bridge::capabilities

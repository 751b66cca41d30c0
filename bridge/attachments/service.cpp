// The attachment service's request/reply call over the backend link.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/attachments/service.hpp"

#include <cstdlib>
#include <random>

#include "base/async/select.hpp"
#include "base/async/time.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/text/duration_overrides.hpp"
#include "base/uuid/uuid.hpp"
#include "bridge/mcp/setup.hpp"

namespace bridge::attachments {

namespace asio = boost::asio;
using base::json::Value;

namespace {

// Sends a request over the current socket era's queue and waits for the reply that carries its id.
// connected() swaps the queue, reply() broadcasts incoming envelopes to all waiting calls, and
// each call picks out its own. A semaphore of one permit covers choosing the queue and sending,
// not the wait for the answer, so several calls can be waiting together. One time limit spans all
// of these stages, and a change of era ends the wait early.
constexpr std::string_view kTarget = "vrell_acp::attachments";
constexpr std::chrono::milliseconds kCallLimit{30'000};

// `publication_timeout=<ms>` of VRELL_ACP_TEST_DURATIONS, else 30 s.
std::chrono::milliseconds call_limit_from_env() {
  std::chrono::milliseconds limit = kCallLimit;
  if (const char* text = std::getenv("VRELL_ACP_TEST_DURATIONS"))
    base::text::for_each_duration_override(text, [&](std::string_view name, std::chrono::milliseconds value) {
      // A repeated entry overwrites the earlier value, so the last one passed in wins.
      if (name == "publication_timeout") limit = value;
    });
  return limit;
}

base::async::watch::Sender<std::shared_ptr<pool::EraTexts>> socket_cell() {
  // The cell starts out null, so a call made before the first connected() fails as disconnected.
  return base::async::watch::make<std::shared_ptr<pool::EraTexts>>(nullptr).first;
}

base::async::broadcast::Sender<Value> reply_channel() {
  // The first receiver goes at once: the service keeps no subscriber of its own.
  return base::async::broadcast::channel<Value>(kReplySlots).first;
}

void set_id(Value& request, std::string id) {
  if (auto* fields = request.if_object()) fields->set("id", Value(std::move(id)));
}

}  // namespace

Attachments::Attachments() : socket_(socket_cell()), replies_(reply_channel()), call_limit_(call_limit_from_env()) {}

std::shared_ptr<Attachments> Attachments::with_local(std::shared_ptr<local::LocalRouting> local) {
  auto service = std::make_shared<Attachments>();
  service->local_ = std::move(local);
  return service;
}

std::optional<Value> Attachments::setup_server() const {
  // The flag is tested first, so nothing is looked up while the listener is down.
  if (!serving.load()) return std::nullopt;
  auto token = mcp::outbound_auth_token();
  if (!token) return std::nullopt;
  auto endpoint = mcp::LocalEndpoint::from_env();
  if (!endpoint) return std::nullopt;
  return endpoint->server(*token);
}

void Attachments::reply(Value envelope) { replies_.send(std::move(envelope)); }

void Attachments::connected(std::shared_ptr<pool::EraTexts> era) {
  // The previous queue is dropped by the swap, after every waiter has been woken.
  socket_.send(std::move(era));
}

asio::awaitable<base::Result<Value>> Attachments::call(Value request) {
  auto bounded = call_bounded(std::move(request));
  // The limit includes waiting for the permit and for room in the queue. When it expires the
  // request may already have been sent, which is why the message warns against an automatic retry.
  auto limited = base::async::timeout(call_limit_, std::move(bounded));
  auto outcome = co_await std::move(limited);
  if (!outcome) co_return base::fail("Publication timed out; do not automatically retry");
  co_return std::move(*outcome);
}

asio::awaitable<base::Result<Value>> Attachments::call_bounded(Value request) {
  auto acquiring = calls_.acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return base::fail("Runtime socket is unavailable");
  // The same receiver that supplies the queue is watched for a change later on, which ties the
  // wait to the era the request was sent in.
  auto era = socket_.subscribe();
  std::shared_ptr<pool::EraTexts> sender = era.borrow();
  if (!sender) co_return base::fail("Runtime socket is disconnected");
  // Subscribed before sending: a broadcast reaches only those already subscribed, so a quick reply
  // could otherwise be missed.
  auto replies = replies_.subscribe();
  const std::string id = base::uuid::Uuid::v4().to_string();
  set_id(request, id);
  auto sending = sender->send(base::json::write_compact(request));
  auto queued = co_await std::move(sending);
  if (!queued) co_return base::fail("Runtime socket is unavailable", base::Error("channel closed"));
  // From here on just the answer matters. Dropping the queue keeps a waiting call from holding an
  // ended era's queue alive, and giving up the permit lets the next call send.
  sender.reset();
  *permit = base::async::Permit();

  thread_local std::minstd_rand random{std::random_device{}()};
  for (;;) {
    base::async::Rotation turn{random() % 2};
    auto selecting = base::async::select(turn, replies, era);
    auto got = co_await std::move(selecting);
    // Index 1 is `era`, the second source of the select. A new connection ends the wait just as a
    // disconnect does. The request was already queued, so whether it took effect is unknown.
    if (got.index() == 1) co_return base::fail("Runtime disconnected; publication outcome uncertain");
    auto& received = std::get<0>(got);
    if (!received) {
      // The skipped envelopes may have included this call's own reply; in that case the wait goes
      // on until the era changes or the time limit expires.
      if (received.error().lagged()) {
        base::log::warn(kTarget, "attachment reply subscriber lagged; still awaiting own reply",
                        {{"skipped", received.error().skipped}});
        continue;
      }
      co_return base::fail("Publication response unavailable");
    }
    const Value& answer = *received;
    const Value* answered = answer.find("id");
    // Replies to other calls arrive here too, so an envelope with a different, missing or
    // non-string id is passed over, not treated as an error.
    if (!answered || !answered->is_string() || answered->as_string() != id) continue;
    const Value* ok = answer.find("ok");
    // Only a boolean true counts as success, and then the whole envelope is returned. Anything
    // else is a refusal, with the backend's own text when `error` is a string.
    if (ok && ok->is_bool() && ok->as_bool()) co_return std::move(*received);
    const Value* error = answer.find("error");
    if (error && error->is_string()) co_return base::fail(error->as_string());
    co_return base::fail("Publication refused");
  }
}

}  // namespace bridge::attachments

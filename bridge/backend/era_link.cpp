// The pool's link to the backend: the current era's outgoing queue, what an era's end clears, and
// product calls waiting for their result envelopes.
// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/backend/era_link.hpp"

#include <fmt/format.h>

#include "base/async/time.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "bridge/local/routing.hpp"

namespace bridge::backend {

namespace {

using base::json::Value;

constexpr std::string_view kLifecycle = "vrell_acp::lifecycle";

const std::string* str(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m ? m->if_string() : nullptr;
}

// The result type that answers each product request type.
std::optional<std::string_view> expected_result(const Value& request) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"sessionAllocate", "sessionAllocateResult"},
      {"sessionBind", "sessionBindResult"},
      {"roomTurnAdmit", "roomTurnAdmitResult"},
      {"roomTurnComplete", "roomTurnCompleteResult"},
      {"roomCatchUp", "roomCatchUpResult"},
  };
  const std::string* type = str(request, "type");
  if (!type) return std::nullopt;
  for (const auto& [from, to] : kTypes) {
    if (*type == from) return to;
  }
  return std::nullopt;
}

// An era's queue as the pool sees it.
class QueueTexts final : public pool::EraTexts {
 public:
  explicit QueueTexts(EraSender sender) : sender_(std::move(sender)) {}
  boost::asio::awaitable<bool> send(std::string text) override {
    WsMessage message = WsMessage::text(std::move(text));
    auto sent = co_await sender_.send(std::move(message));
    co_return sent.has_value();
  }

 private:
  EraSender sender_;
};

}  // namespace

std::shared_ptr<pool::EraTexts> era_texts(EraSender sender) { return std::make_shared<QueueTexts>(std::move(sender)); }

EraLink::EraLink(const std::shared_ptr<pool::Workers>& pool, std::chrono::milliseconds call_timeout)
    : pool_(pool), call_timeout_(call_timeout), gated_(pool->gate() != nullptr) {}

std::shared_ptr<EraLink> EraLink::attach(const std::shared_ptr<pool::Workers>& pool, const LinkDurations& durations) {
  std::shared_ptr<EraLink> link(new EraLink(pool, durations.product_call_timeout));
  pool->link_backend(link);
  return link;
}

std::shared_ptr<EraLink> EraLink::of(const pool::Workers& pool) {
  return std::dynamic_pointer_cast<EraLink>(pool.backend_link());
}

void EraLink::note_era_socket(std::optional<EraSender> sender) {
  if (sender) {
    auto texts = era_texts(*sender);
    std::lock_guard lock(era_mutex_);
    era_socket_ = std::move(sender);
    era_texts_ = std::move(texts);
    return;
  }
  // The era ended. Its queue is withdrawn before the waiting calls are failed, so that no call can
  // slip in between and wait on an era that will never answer.
  {
    std::lock_guard lock(era_mutex_);
    era_socket_.reset();
    era_texts_.reset();
    era_generation_.fetch_add(1);
  }
  std::unordered_map<std::string, ProductCall> waiting;
  {
    std::lock_guard lock(product_mutex_);
    waiting.swap(product_calls_);
  }
  waiting.clear();  // every waiter now fails as disconnected
  auto pool = pool_.lock();
  if (!pool) return;
  const auto [setups, connections] = pool->sessions().clear_era();
  if (setups > 0 || connections > 0) {
    base::log::info(kLifecycle, "era end cleared pending session setups and connections",
                    {{"setups", setups}, {"connections", connections}});
  } else {
    base::log::debug(kLifecycle, "era end had no pending session setups or connections");
  }
  // Callbacks shown to the ended era will never be answered by it.
  if (const auto& local = pool->local_routing()) local->end_remote_era();
}

void EraLink::retire_era_pending() {
  auto pool = pool_.lock();
  if (!pool) return;
  std::uint64_t asks = 0;
  std::uint64_t workers = 0;
  for (const pool::WorkerPtr& w : pool->live_workers()) {
    const std::uint64_t settled = w->permissions()->retire_remote_pending(w->owner_number());
    asks += settled;
    if (settled > 0) ++workers;
  }
  if (asks > 0) {
    base::log::info(kLifecycle, "era end retired remote permission asks", {{"workers", workers}, {"asks", asks}});
  } else {
    base::log::debug(kLifecycle, "era end had no remote permission asks to retire");
  }
}

std::optional<EraSender> EraLink::era_socket() const {
  std::lock_guard lock(era_mutex_);
  return era_socket_;
}

std::shared_ptr<pool::EraTexts> EraLink::era() const {
  std::lock_guard lock(era_mutex_);
  return era_texts_;
}

void EraLink::product_reply(const Value& envelope) {
  const std::string* id = str(envelope, "id");
  if (!id) return;
  const std::string* type = str(envelope, "type");
  std::lock_guard lock(product_mutex_);
  auto it = product_calls_.find(*id);
  // A result of another type leaves the call waiting for its own.
  if (it == product_calls_.end() || !type || *type != it->second.expected) return;
  auto reply = std::move(it->second.reply);
  product_calls_.erase(it);
  (void)reply.send(envelope);
}

std::size_t EraLink::pending_product_calls() const {
  std::lock_guard lock(product_mutex_);
  return product_calls_.size();
}

boost::asio::awaitable<base::Result<Value>> EraLink::product_call(Value request) {
  using pool::product_warning;
  const std::string* id_text = str(request, "id");
  if (!id_text) co_return base::fail("product correlation required");
  const std::string id = *id_text;
  const std::string* type_text = str(request, "type");
  const std::string operation = type_text ? *type_text : "unknown";
  std::optional<EraSender> era;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(era_mutex_);
    era = era_socket_;
    generation = era_generation_.load();
  }
  if (!era) {
    product_warning("backend_unavailable", operation);
    co_return base::fail("Backend unavailable");
  }
  auto [reply_tx, reply_rx] = base::async::oneshot::make<Value>();
  auto expected = expected_result(request);
  if (!expected) co_return base::fail("unsupported session product request");
  bool registered = false;
  {
    std::lock_guard lock(product_mutex_);
    std::erase_if(product_calls_, [](const auto& entry) { return entry.second.reply.is_closed(); });
    // A call whose era ended since it took the queue would never be answered nor cleared.
    if (era_generation_.load() == generation) {
      // A call already waiting under this id is replaced; its waiter fails as disconnected.
      product_calls_.insert_or_assign(id, ProductCall{std::string(*expected), std::move(reply_tx)});
      registered = true;
    }
  }
  if (!registered) {
    product_warning("backend_disconnected", operation);
    co_return base::fail("Backend disconnected; operation outcome uncertain");
  }
  WsMessage message = WsMessage::text(base::json::write_compact(request));
  auto sent = co_await era->send(std::move(message));
  if (!sent) {
    {
      std::lock_guard lock(product_mutex_);
      product_calls_.erase(id);
    }
    product_warning("backend_send_unavailable", operation);
    co_return base::fail("Backend unavailable; operation outcome uncertain");
  }
  era.reset();
  // The backend may never answer: the call gives up after its deadline, outcome unknown.
  auto waiting = std::make_unique<base::async::oneshot::Receiver<Value>>(std::move(reply_rx));
  auto waited = co_await base::async::timeout(call_timeout_, waiting->recv());
  waiting.reset();
  if (!waited) {
    {
      // Forget the entry, unless another call has taken its id meanwhile.
      std::lock_guard lock(product_mutex_);
      if (auto it = product_calls_.find(id); it != product_calls_.end() && it->second.reply.is_closed()) {
        product_calls_.erase(it);
      }
    }
    product_warning("backend_disconnected", operation);
    co_return base::fail(base::Error("Backend disconnected; operation outcome uncertain",
                                     base::Error(fmt::format("no result within {}ms",
                                                             call_timeout_.count()))));
  }
  auto answer = std::move(*waited);
  if (!answer) {
    product_warning("backend_disconnected", operation);
    co_return base::fail(base::Error("Backend disconnected; operation outcome uncertain",
                                     base::Error("reply channel closed")));
  }
  Value envelope = std::move(*answer);
  const Value* error = envelope.find("error");
  if (!error) co_return envelope;
  const Value* code = error->find("code");
  std::string_view log_code = "unknown";
  if (const std::string* c = code ? code->if_string() : nullptr) {
    for (std::string_view known : {"conflict", "invalid_request", "unauthorized", "not_found", "unavailable"}) {
      if (*c == known) log_code = known;
    }
  }
  product_warning("backend_rejected", operation, log_code);
  const Value* ok = envelope.find("ok");
  if (gated_ && (*expected == "roomTurnAdmitResult" || *expected == "roomTurnCompleteResult") && ok &&
      *ok == Value(false)) {
    co_return envelope;
  }
  co_return base::fail("Backend rejected session operation: " + (code ? base::json::write_compact(*code) : "null"));
}

}  // namespace bridge::backend

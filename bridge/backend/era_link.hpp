#pragma once
// The backend link's side of the pool: the current socket era's outgoing queue, published at the
// era's start and withdrawn at its end, what an era's end clears in the pool, and the product
// calls that travel on that queue and wait for their result envelopes.
//
// Threads: the era's tasks and whoever makes a product call (workers, rooms, local callers) touch
// it, on the io thread; a test runtime may run them on several threads, hence the locks. Two,
// never nested and never held across a wait: the era's (queue and generation) and the calls'.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/async/oneshot.hpp"
#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "bridge/backend/era_socket.hpp"
#include "bridge/backend/supervisor_durations.hpp"
#include "bridge/pool/backend_link.hpp"
#include "bridge/pool/workers.hpp"

namespace bridge::backend {

// An era's queue as the pool and the attachment service see it.
std::shared_ptr<pool::EraTexts> era_texts(EraSender sender);

class EraLink final : public pool::BackendLink {
 public:
  // Makes the link of `pool` and installs it there; call it before the pool is shared.
  static std::shared_ptr<EraLink> attach(const std::shared_ptr<pool::Workers>& pool,
                                         const LinkDurations& durations = LinkDurations{});
  // The link attach() installed on `pool`; null when it has none.
  static std::shared_ptr<EraLink> of(const pool::Workers& pool);

  // --- socket eras: the era publishes its outgoing queue at its start and withdraws it (nothing)
  // at its end, which fails the product calls waiting and clears the pool's pending set-ups and
  // connections; then it retires what the era left pending.
  void note_era_socket(std::optional<EraSender> sender);
  void retire_era_pending();
  // The current era's outgoing queue, if an era is live.
  std::optional<EraSender> era_socket() const;
  std::shared_ptr<pool::EraTexts> era() const override;

  // --- product calls: without a socket era every call is "Backend unavailable".
  boost::asio::awaitable<base::Result<base::json::Value>> product_call(base::json::Value request) override;
  // One inbound result envelope (type ends in "Result") for the call waiting on its id.
  void product_reply(const base::json::Value& envelope);
  std::size_t pending_product_calls() const;

 private:
  struct ProductCall {
    std::string expected;  // the result type that answers it
    base::async::oneshot::Sender<base::json::Value> reply;
  };

  EraLink(const std::shared_ptr<pool::Workers>& pool, std::chrono::milliseconds call_timeout);

  // The pool holds its link; the link only reaches back.
  std::weak_ptr<pool::Workers> pool_;
  std::chrono::milliseconds call_timeout_;
  bool gated_ = false;  // the pool has a room admission gate
  mutable std::mutex era_mutex_;
  std::optional<EraSender> era_socket_;
  std::shared_ptr<pool::EraTexts> era_texts_;
  // Moves (under era_mutex_) when an era's queue is withdrawn, so a call that took the ending era's
  // queue cannot register after the table was cleared and wait for an era that never answers.
  std::atomic<std::uint64_t> era_generation_{0};
  mutable std::mutex product_mutex_;
  std::unordered_map<std::string, ProductCall> product_calls_;
};

}  // namespace bridge::backend

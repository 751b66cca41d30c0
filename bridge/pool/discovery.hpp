#pragma once
// Session discovery for a caller that is not bound to a worker: `initialize` and `session/list`
// served through a separate agent child that never runs a session. One per caller scope.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "bridge/pool/capacity.hpp"

namespace bridge::pool {

class Workers;

// The host's rewrite of a caller's initialize; nothing when the request is not a valid initialize.
// Stand-in until the capability interposer's rewrite is wired in: a valid request passes unchanged.
using RewriteInitialize = std::function<std::optional<base::json::Value>(const base::json::Value&)>;
std::optional<base::json::Value> plain_initialize(const base::json::Value& request);

class Discovery {
 public:
  explicit Discovery(RewriteInitialize rewrite = plain_initialize) : rewrite_(std::move(rewrite)) {}

  boost::asio::awaitable<base::Result<base::json::Value>> request(std::shared_ptr<Workers> pool,
                                                                   const base::json::Value& frame);
  // The caller's validated initialize and its result, for binding it later.
  base::Result<std::pair<const base::json::Value*, const base::json::Value*>> negotiation() const;

  struct Exchange {
    base::json::Value frame;
    base::async::oneshot::Sender<base::Result<base::json::Value>> reply;
  };

 private:
  boost::asio::awaitable<base::Result<base::json::Value>> exchange(const base::json::Value& frame);

  RewriteInitialize rewrite_;
  std::optional<base::json::Value> held_initialize_;
  std::optional<base::json::Value> held_result_;
  std::optional<base::async::mpsc::Sender<Exchange>> requests_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace bridge::pool

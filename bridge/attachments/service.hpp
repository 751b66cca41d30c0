#pragma once
// The attachment publication service: one per vrell-acp process, shared by the backend link, the
// worker pool, the capability interposer and the MCP tool server. It sends one request envelope
// at a time on the backend link's current socket era and matches result envelopes by `id`; on top
// of that call sit the `attach_file` body (a chat turn's destination, or the workspace outbox) and
// the `materialize_artifact` body.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/broadcast.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/watch.hpp"
#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "bridge/pool/backend_link.hpp"

namespace bridge::local {
class LocalRouting;
}

namespace bridge::attachments {

inline constexpr std::size_t kReplySlots = 16;

class Attachments {
 public:
  // The default service: no socket, no hub. `call_limit` bounds every call (30 s unless the test
  // durations shrink it).
  Attachments();
  static std::shared_ptr<Attachments> with_local(std::shared_ptr<local::LocalRouting> local);

  // True while the loopback MCP listener is bound and serving.
  std::atomic<bool> serving{false};

  // The "quellan-agents" entry for the loopback MCP server, with the agents API key as bearer;
  // nothing (silently) while the listener is not serving, without a key, or when the endpoint
  // settings are invalid. Reads the environment on every call.
  std::optional<base::json::Value> setup_server() const;

  // A result envelope the backend link received; dropped when no call waits.
  void reply(base::json::Value envelope);
  // The queue of the socket era that begins, or none (null) when it ends.
  void connected(std::shared_ptr<pool::EraTexts> era);

  // One request (without `id`) and its matching result, or the failure text.
  boost::asio::awaitable<base::Result<base::json::Value>> call(base::json::Value request);

  // `attach_file`: the outcome object.
  boost::asio::awaitable<base::Result<base::json::Value>> attach(std::string path, std::string session_id,
                                                                 bool overwrite);
  // `materialize_artifact` after its session id was normalised: the summary text.
  boost::asio::awaitable<base::Result<std::string>> publish_artifact(std::string session, std::string request_id,
                                                                     base::json::Value artifact);

  const std::shared_ptr<local::LocalRouting>& local() const { return local_; }
  std::chrono::milliseconds call_limit() const { return call_limit_; }
  void set_call_limit(std::chrono::milliseconds limit) { call_limit_ = limit; }

 private:
  boost::asio::awaitable<base::Result<base::json::Value>> call_bounded(base::json::Value request);

  base::async::watch::Sender<std::shared_ptr<pool::EraTexts>> socket_;
  base::async::broadcast::Sender<base::json::Value> replies_;
  std::shared_ptr<local::LocalRouting> local_;
  base::async::Semaphore calls_{1};
  std::chrono::milliseconds call_limit_;
};

}  // namespace bridge::attachments

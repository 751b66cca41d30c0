#pragma once
// The owners' view of the control connection: a live connection to send on, or none while the
// runner is disconnected. The control session publishes it through a watch channel.

#include <cstdint>
#include <memory>

#include "base/async/watch.hpp"
#include "runner/protocol/events.hpp"

namespace runner::owner {

class Link {
 public:
  virtual ~Link() = default;
  // The number that tells this connection from every other of the process.
  virtual std::uint64_t generation() const = 0;
  // Queues the event without waiting; a full or closed queue drops it and marks the link closed.
  virtual void send(const runner::protocol::RunnerEvent& event) = 0;
  // Makes the session end this connection and reconnect.
  virtual void mark_closed() = 0;
};

using LinkPtr = std::shared_ptr<Link>;
using LinkWatch = base::async::watch::Receiver<LinkPtr>;
using LinkPublisher = base::async::watch::Sender<LinkPtr>;

}  // namespace runner::owner

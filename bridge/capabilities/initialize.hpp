#pragma once
// An agent child is initialized once: the caller's `initialize` is rewritten to the capabilities
// the host serves itself, the one exchange in flight is tracked, and the child's successful answer
// is stored and replayed to every later caller with the caller's own id.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "base/async/oneshot.hpp"

namespace bridge::capabilities {

// The child's answer to the tracked initialize. Every waiter receives its own copy.
struct InitializeReplay {
  std::string key;               // id key of the child's response
  std::string text;              // the whole response, compact
  base::json::Value response;    // the whole response

  // The reply for a caller whose request id is `id`: the stored text itself when the ids have the
  // same key, else a copy of the response with only `id` replaced.
  std::string response_for(const base::json::Value& id) const;
};

using ReplaySender = base::async::oneshot::Sender<InitializeReplay>;
using ReplayReceiver = base::async::oneshot::Receiver<InitializeReplay>;

struct PendingInitialize {
  std::string key;
  std::vector<ReplaySender> waiters;
  std::vector<base::json::Value> extra_ids;
  // Other caller requests forwarded under the same id key while this one waits: their answers
  // carry the same id, so only an answer shaped as an initialize result completes it then.
  std::size_t shadowing = 0;
};

// The outcome of InitializeState::request for one entry.
struct InitializeDecision {
  enum class Kind { ReplyNow, ForwardToChild, Absorbed, AwaitChild };
  Kind kind = Kind::ForwardToChild;
  std::string reply;                     // ReplyNow
  std::optional<ReplayReceiver> receiver;  // AwaitChild
};

class InitializeState {
 public:
  InitializeDecision request(const base::json::Value& entry, std::optional<std::string>& forwarded_key);
  // When present, the value replaces the response in the child's output; an array stands for its
  // elements, spliced in order in place of the response.
  // Only the answer to the tracked initialize completes it: a response under its id key while no
  // other request shares the key, or one whose result carries `protocolVersion`.
  std::optional<base::json::Value> observe_response(const std::string& key, const base::json::Value& response);
  // A caller request other than the tracked initialize went to the child under `key`.
  void note_forwarded(const std::string& key) {
    if (pending_ && pending_->key == key) ++pending_->shadowing;
  }
  // Drops the exchange in flight: waiters then resolve to "Initialize response unavailable".
  void discard_pending() { pending_.reset(); }

  const std::optional<PendingInitialize>& pending() const { return pending_; }
  const std::optional<InitializeReplay>& replay() const { return replay_; }

 private:
  std::optional<PendingInitialize> pending_;
  std::optional<InitializeReplay> replay_;
};

// What a caller frame holds while some of its initialize entries wait for the child's answer.
class PendingClientResponse {
 public:
  PendingClientResponse() = default;
  PendingClientResponse(std::vector<std::pair<base::json::Value, ReplayReceiver>> waiting,
                        std::vector<std::string> replies, bool batch)
      : waiting(std::move(waiting)), replies(std::move(replies)), batch(batch) {}

  // The text the caller receives for the waiting part of its frame: for a single frame the one
  // reply; for a batch "[" + the replies decided before waiting, then the waited ones + "]".
  // Takes the pending response over.
  static boost::asio::awaitable<std::string> resolve(PendingClientResponse pending);
  boost::asio::awaitable<std::string> resolve() && { return resolve(std::move(*this)); }

  std::vector<std::pair<base::json::Value, ReplayReceiver>> waiting;
  std::vector<std::string> replies;
  bool batch = false;
};

// Replaces `params.clientCapabilities` with what the host serves (keeping `_meta`); false, with the
// request unchanged, when `params` or the capabilities are not objects.
bool rewrite_initialize_services(base::json::Value& request, bool form_elicitation);
// For initialize requests sent to a child outside the interposer core; nothing when the request
// cannot be rewritten. Never announces elicitation.
std::optional<base::json::Value> rewrite_initialize(base::json::Value request);

// {"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":<message>}} written compact.
std::string error_response(const base::json::Value& id, std::int64_t code, std::string_view message);

}  // namespace bridge::capabilities

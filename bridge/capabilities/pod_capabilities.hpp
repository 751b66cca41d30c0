#pragma once
// The capability interposer of one agent child: it sits on every caller frame toward the child
// (initialize rewritten once and replayed, host MCP servers and guidance added to session set-up,
// guidance put in front of prompts, requests tracked) and on every frame the child writes (file
// and form requests the host serves itself taken out and answered, responses observed).
//
// Shared by every task that serves the child through std::shared_ptr. Set the public
// configuration members (program, attachments, permissions, form_elicitation, guidance kind)
// before sharing it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/semaphore.hpp"
#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "bridge/capabilities/host_mcp.hpp"
#include "bridge/capabilities/guidance.hpp"
#include "bridge/capabilities/history.hpp"
#include "bridge/capabilities/initialize.hpp"

namespace bridge::permission {
class Permissions;
}

namespace bridge::capabilities {

// The child's input frame queue. The transport keeps its lasting sending handle as a
// shared_ptr<ChildInput> (and may send through it); the interposer keeps only a weak_ptr, so it
// never holds the queue open: once the transport drops its handle, host-served answers are no
// longer delivered. A serving task holds the handle while it queues its answer.
using ChildInput = base::async::mpsc::Sender<std::string>;

// The interposer's verdict on one caller frame.
struct ClientFrameAction {
  // Write `text` to the child.
  struct Forward {
    std::string text;
  };
  // Write `text` to the caller; nothing goes to the child.
  struct Reply {
    std::string text;
  };
  // Write `forward` to the child, then `reply` to the caller.
  struct ForwardAndReply {
    std::string forward;
    std::string reply;
  };
  // Write `forward` (when present) to the child; then, without blocking the caller's input, await
  // `pending.resolve()` and write its text to the caller.
  struct Wait {
    PendingClientResponse pending;
    std::optional<std::string> forward;
  };

  std::variant<Forward, Reply, ForwardAndReply, Wait> value;
};

// One request of the agent that the host serves itself.
struct AgentCallback {
  base::json::Value id;
  std::string method;
  std::optional<base::json::Value> params;  // absent when the request has no `params` member
};

// What remains of a child frame after the host-served requests were taken out.
struct CallbackForward {
  enum class Kind {
    Unchanged,  // forward the frame text as read
    Rewritten,  // forward `text`
    Consumed,   // nothing to forward
  };
  Kind kind = Kind::Unchanged;
  std::string text;
};

struct PodState {
  InitializeState initialize;
  HistoryState history;
};

class PodCapabilities : public std::enable_shared_from_this<PodCapabilities> {
 public:
  // `executor` runs the tasks that serve host-served requests.
  static std::shared_ptr<PodCapabilities> create(boost::asio::any_io_executor executor,
                                                 std::weak_ptr<ChildInput> child_input);
  // As create, with guidance from the environment. Fails when the canonical current directory
  // cannot be taken or is not UTF-8.
  static base::Result<std::shared_ptr<PodCapabilities>> from_env(boost::asio::any_io_executor executor,
                                                                 const std::shared_ptr<ChildInput>& child_input);

  // ---- configuration, set before sharing ----
  std::string program;  // path of the agent program; empty in the stdio bridge
  std::shared_ptr<Guidance> guidance;  // null when guidance is off
  std::shared_ptr<Attachments> attachments;
  std::shared_ptr<permission::Permissions> permissions;
  bool form_elicitation = false;

  // ---- caller to agent ----
  static boost::asio::awaitable<ClientFrameAction> handle_client_value(std::shared_ptr<PodCapabilities> self,
                                                                       std::string raw, base::json::Value value);
  static boost::asio::awaitable<ClientFrameAction> interpret_client_entries(std::shared_ptr<PodCapabilities> self,
                                                                            std::string raw,
                                                                            std::vector<base::json::Value> entries,
                                                                            bool batch);

  // ---- agent to caller ----
  // The agent-side part for one validated child frame, in order: host-served requests taken out,
  // each remaining response shown to guidance and observed (initialize replay, history), taken
  // requests served in a task of their own. `value` is replaced by what remains when the outcome
  // is Rewritten. Transports then run the permission broker on what is forwarded.
  CallbackForward handle_agent_value(std::string_view line, base::json::Value& value);

  // One member of an agent frame whose host-served requests were already taken out (the worker
  // pool's reader works member by member): a response is shown to guidance and observed
  // (initialize replay, history). Returns what goes on in its place, in order: the member itself,
  // or the member and the answers of callers whose initialize was folded into it.
  std::vector<base::json::Value> handle_agent_member(base::json::Value member);

  // Stateless: takes "fs/read_text_file", "fs/write_text_file" and the elicitations no caller can
  // take out of the frame.
  static CallbackForward take_agent_callbacks(std::string_view line, base::json::Value& value,
                                              std::vector<AgentCallback>& taken);
  // Serves the callbacks in order in one task and queues the answers (one text; an array when
  // `batch`) on the child's input. Returns at once. The tasks of one child serve one after
  // another, each only once the answers in flight to the child are under kAnswerBytesInFlight.
  void spawn_served_responses(std::vector<AgentCallback> callbacks, bool batch);

  // Bytes of host-served answers queued for the child and not yet written, past which the next
  // request waits to be served (an agent that stops reading its input holds at most this much and
  // one answer of the bridge's memory).
  static constexpr std::size_t kAnswerBytesInFlight = 16 * 1024 * 1024;
  // Told of every item the child's writer wrote: the answers among them are no longer in flight.
  void answer_written(const std::string& item);
  // The child's writer has ended: answers still waiting to be served are dropped.
  void child_input_ended();

  // ---- initialize and history ----
  std::optional<base::json::Value> observe_agent_response(const std::string& key, const base::json::Value& response);
  std::optional<base::json::Value> negotiated_result();
  void track_live_request(const base::json::Value& entry);
  void track_session_setup(const base::json::Value& entry, const std::optional<std::string>& key);
  void bind_replay_delivery(const std::vector<base::json::Value>& ids, const DeliveryHandle& delivery);
  bool session_replaying(const std::string& session_id);
  std::vector<DeliveryHandle> replay_delivery(const std::string& session_id);
  // Forgets the calls in flight: running guidance set-ups, the pending initialize (its waiters get
  // "Initialize response unavailable") and live requests.
  void retire_pending_calls();
  void use_room_guidance();

  // Runs `f(PodState&)` under the state lock (tests, diagnostics).
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(state_mutex_);
    return f(state_);
  }

  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  PodCapabilities(boost::asio::any_io_executor executor, std::weak_ptr<ChildInput> child_input);

  static boost::asio::awaitable<void> serve_callbacks(std::shared_ptr<PodCapabilities> self,
                                                      std::shared_ptr<ChildInput> input,
                                                      std::vector<AgentCallback> callbacks, bool batch);

  // Notes an answer about to be queued (its text's buffer names it until it is written).
  void answer_queued(const std::string& text);
  void answer_dropped(const std::string& text);
  // Gives the serving turn back at once when the answers in flight allow it, else once they do.
  void pass_turn();

  boost::asio::any_io_executor executor_;
  std::weak_ptr<ChildInput> child_input_;
  // One serving task at a time; the turn passes on once the answers in flight are under the bound.
  base::async::Semaphore serving_turn_{1};
  std::atomic<std::size_t> answers_queued_{0};
  std::mutex flight_mutex_;  // never held across a wait
  std::deque<std::pair<const char*, std::size_t>> in_flight_;
  std::size_t bytes_in_flight_ = 0;
  bool turn_waits_ = false;
  std::mutex state_mutex_;  // never held across a wait, never together with the guidance lock
  PodState state_;
};

}  // namespace bridge::capabilities

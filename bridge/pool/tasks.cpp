// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The three tasks of every worker: stdin writer (with the graceful close), output reader and exit
// supervisor.

#include <csignal>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>

#include "base/async/select.hpp"
#include "base/async/time.hpp"
#include "base/json/json.hpp"
#include "base/json/scanner.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "bridge/frame/frame.hpp"
#include "bridge/agent/child_lines.hpp"
#include "bridge/agent/session.hpp"
#include "bridge/pool/workers.hpp"

namespace bridge::pool {

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

boost::asio::awaitable<base::Result<void>> write_line(base::process::Pipe& pipe, std::string_view line) {
  return agent::write_child_line(pipe, line);
}

const std::string* str(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m ? m->if_string() : nullptr;
}

// The envelope that follows a prompt's answer, written as its members' compact text in this order
// ({"type","sessionId","fingerprint"}, the digest null when the session has none) without a
// document built for it.
std::string session_snapshot(const std::string& session, const std::optional<std::string>& digest) {
  std::string text = R"({"type":"sessionSnapshot","sessionId":)";
  base::json::quote(session, text);
  text += R"(,"fingerprint":)";
  if (digest) {
    base::json::quote(*digest, text);
  } else {
    text += "null";
  }
  text += '}';
  return text;
}

bool advertises_close(const std::optional<Value>& negotiated) {
  if (!negotiated) return false;
  const Value* caps = negotiated->find("agentCapabilities");
  const Value* session = caps ? caps->find("sessionCapabilities") : nullptr;
  const Value* close = session ? session->find("close") : nullptr;
  return close && close->is_object();
}

boost::asio::awaitable<void> wait_retired(base::async::watch::Receiver<bool>& flag) {
  while (!flag.borrow_and_update()) {
    bool alive = co_await flag.changed();
    if (!alive) co_return;
  }
}

}  // namespace

boost::asio::awaitable<void> Workers::writer_task(std::shared_ptr<Workers> pool, WorkerPtr worker,
                                                  base::process::Pipe pipe,
                                                  base::async::mpsc::Receiver<std::string> frames,
                                                  base::async::mpsc::Receiver<permission::Settlement> settlements,
                                                  base::async::oneshot::Sender<bool> closed) {
  // A program ending on a signal gives the agent the end of its input before anything else.
  std::optional<base::process::InputEnd> input_end(std::in_place, pipe);
  // A caller's answer to an agent request is no longer outstanding once it is written.
  // Read without a document: only the ids of answers are needed.
  base::json::Scanner scanner;
  auto release_answered = [&scanner](Worker& w, const std::string& frame) {
    if (!scanner.accepts(frame)) return;
    const std::vector<std::string> keys = scanned_id_keys(scanner, false);
    if (keys.empty()) return;
    std::lock_guard lock(w.mutex_);
    for (const std::string& key : keys) w.answered_callbacks_.erase(key);
  };
  agent::InputHooks hooks;
  hooks.frame_written = [&release_answered, &worker](const std::string& frame) {
    release_answered(*worker, frame);
    worker->capabilities_->answer_written(frame);
  };
  hooks.settled = [&pool, &worker](const permission::Settlement& settlement) {
    if (settlement.relay_id) pool->permission_written(worker, *settlement.relay_id);
  };
  // Settlements first, frames as they come, until retirement or the end of the queue.
  hooks.stop = worker->slot()->retire_flag();
  std::optional<base::Error> error;
  if (auto written = co_await agent::write_input(pipe, frames, settlements, hooks); !written) error = written.error();
  // The close: what is queued still goes out, then the backend hears of the detachment, then the
  // agent may close its session, then its stdin closes.
  frames.close();
  if (!error) {
    if (auto written = co_await agent::write_waiting(pipe, frames); !written) error = written.error();
  }
  // A failed worker was detached by its failure: a later detachment here would take the
  // connections of a set-up of the same session recorded since.
  if (!error && worker->live()) {
    auto detached = co_await pool->detach(worker->session_id());
    if (!detached) error = detached.error();
  }
  if (!error) {
    std::optional<std::string> native;
    std::optional<Value> negotiated = worker->capabilities_->negotiated_result();
    {
      std::lock_guard lock(worker->mutex_);
      native = worker->native_;
      // An initialize the pool registered itself, outside the interposer, counts too.
      if (!negotiated) negotiated = worker->negotiated_;
    }
    if (native && advertises_close(negotiated)) {
      Value request = Object{{"jsonrpc", "2.0"},
                             {"id", "vrell-acp-worker-close:" + std::to_string(worker->ordinal())},
                             {"method", "session/close"},
                             {"params", Object{{"sessionId", *native}}}};
      const std::string close_text = base::json::write_compact(request);
      auto written = co_await write_line(pipe, close_text);
      if (!written) error = written.error();
    }
  }
  {
    input_end.reset();
    boost::system::error_code ignored;
    pipe.close(ignored);
  }
  (void)closed.send(true);
  worker->capabilities_->child_input_ended();
  if (error || !worker->slot()->retire_raised()) co_await pool->fail_keyed_worker(worker, "stdin");
}

boost::asio::awaitable<void> Workers::reader_task(std::shared_ptr<Workers> pool, WorkerPtr worker,
                                                  base::process::Pipe pipe) {
  // The worker's side of its agent session: lines that are not frames are skipped with a warning,
  // frames go through the interposer to delivery, a notification nobody acts on as text.
  class Route final : public agent::OutputRoute {
   public:
    Route(std::shared_ptr<Workers> pool, WorkerPtr worker) : pool_(std::move(pool)), worker_(std::move(worker)) {}

    void oversized() override {
      base::log::warn("vrell_acp::lifecycle", "invalid native frame skipped",
                      {{"stage", "native_stdout"},
                       {"reason", "oversized_frame"},
                       {"worker", worker_->session_id()},
                       {"error", bridge::frame::oversized_line()}});
    }

    bool malformed(std::string_view line, base::Error error) override {
      base::log::warn("vrell_acp::lifecycle", "invalid native frame skipped",
                      {{"stage", "native_stdout"},
                       {"reason", "malformed_frame"},
                       {"worker", worker_->session_id()},
                       {"error", error},
                       {"preview", frame_preview(line)}});
      return true;
    }

    Routed frame(std::string_view line, const base::json::Scanner& scanner,
                 const bridge::frame::Envelope& envelope) override {
      std::optional<AgentFrame> checked = as_text(line, scanner, envelope);
      if (!checked) {
        auto parsed = bridge::frame::parse_frame(line);
        if (!parsed) return malformed(line, std::move(parsed.error())) ? Routed::Next : Routed::Stop;
        checked.emplace();
        checked->batch = parsed->is_array();
        // File and form requests the host serves itself never reach a caller.
        auto taken = capabilities::PodCapabilities::take_agent_callbacks(line, *parsed, checked->served);
        if (taken.kind == capabilities::CallbackForward::Kind::Consumed) {
          worker_->capabilities_->spawn_served_responses(std::move(checked->served), checked->batch);
          return Routed::Next;
        }
        checked->rewritten = taken.kind == capabilities::CallbackForward::Kind::Rewritten;
        checked->text.assign(line);
        checked->value = std::move(*parsed);
      }
      {
        std::lock_guard lock(worker_->mutex_);
        if (worker_->output_failed_) return Routed::Stop;
        if (worker_->draining_) {
          worker_->held_frames_.push_back(std::move(*checked));
          return Routed::Next;
        }
      }
      // Only this reader starts a drain, so none can start between the check above and here.
      if (checked->value && pool_->awaits_product_call(worker_, *checked->value)) {
        {
          std::lock_guard lock(worker_->mutex_);
          worker_->draining_ = true;
        }
        pool_->tasks_.spawn(drain_held(pool_, worker_, std::move(*checked)));
        return Routed::Next;
      }
      checked_ = std::move(checked);
      return Routed::Pending;
    }

    boost::asio::awaitable<bool> pending() override {
      AgentFrame frame = std::move(*checked_);
      checked_.reset();
      co_return co_await deliver_frame(pool_, worker_, std::move(frame), true);
    }

    // The read's frames are all queued: the era writer takes them in one write, now rather than
    // after a pass of the scheduler.
    boost::asio::awaitable<bool> read_done() override {
      pool_->output_.flush();
      co_return true;
    }

   private:
    // A single notification that neither the interposer nor the broker acts on (no local hub,
    // not a withdrawal or permission request) stays text.
    std::optional<AgentFrame> as_text(std::string_view line, const base::json::Scanner& scanner,
                                      const bridge::frame::Envelope& envelope) const {
      if (pool_->local_) return std::nullopt;
      if (scanner.top().kind != base::json::Kind::Object || envelope.id || !envelope.method) return std::nullopt;
      if (envelope.method->kind != base::json::Kind::String) return std::nullopt;
      const std::string name = base::json::decode_string(envelope.method->value);
      if (name == "$/cancel_request" || name == "session/request_permission") return std::nullopt;
      AgentFrame kept;
      kept.text.assign(line);
      kept.update = name == "session/update";
      if (envelope.params && envelope.params->kind == base::json::Kind::Object) {
        const base::json::MemberSpan* session = scanner.nested_member(envelope.params->value, "sessionId");
        if (session && session->kind == base::json::Kind::String) kept.session = base::json::decode_string(session->value);
      }
      return kept;
    }

    std::shared_ptr<Workers> pool_;
    WorkerPtr worker_;
    std::optional<AgentFrame> checked_;  // the frame `pending` delivers
  };

  // However the reading ends (a stop within a read, an error, its cancellation), what it queued
  // without a wake still gets one.
  struct Flush {
    base::async::mpsc::Sender<ChildOutput>& output;
    ~Flush() { output.flush(base::async::mpsc::Wake::Posted); }
  } flush{pool->output_};
  agent::LineReader lines(std::move(pipe));
  Route route(pool, worker);
  auto ended = co_await agent::read_output(lines, route);
  if (!ended) co_await pool->fail_keyed_worker(worker, "stdout");
}

bool Workers::reads_notification(const WorkerPtr& worker, const AgentFrame& frame) {
  if (frame.update) {
    std::optional<std::string_view> session;
    if (frame.session) session = *frame.session;
    if (sessions_.reads_update(worker->session_id(), session, worker->native())) return true;
    if (frame.session) {
      std::lock_guard lock(state_mutex_);
      if (state_.rooms.updates.contains(*frame.session)) return true;
    }
  }
  return frame.session && worker->capabilities_->session_replaying(*frame.session);
}

boost::asio::awaitable<void> Workers::drain_held(std::shared_ptr<Workers> pool, WorkerPtr worker, AgentFrame first) {
  std::optional<AgentFrame> next = std::move(first);
  while (next) {
    const bool delivered = co_await deliver_frame(pool, worker, std::move(*next));
    next.reset();
    std::lock_guard lock(worker->mutex_);
    if (!delivered) {
      worker->output_failed_ = true;
      worker->held_frames_.clear();
      worker->draining_ = false;
      co_return;
    }
    if (worker->held_frames_.empty()) {
      worker->draining_ = false;
    } else {
      next = std::move(worker->held_frames_.front());
      worker->held_frames_.pop_front();
    }
  }
}

bool Workers::awaits_product_call(const WorkerPtr& worker, const Value& frame) const {
  auto awaits = [&](const Value& member) {
    if (!member.is_object() || member.find("method") || member.find("error")) return false;
    auto key = id_key(member.find("id"));
    if (!key) return false;
    return requests_.awaits_binding(*key, worker);
  };
  if (const Array* batch = frame.if_array()) return std::any_of(batch->begin(), batch->end(), awaits);
  return awaits(frame);
}

boost::asio::awaitable<bool> Workers::deliver_frame(std::shared_ptr<Workers> pool, WorkerPtr worker, AgentFrame frame,
                                                   bool held) {
  const auto& pod = worker->capabilities_;
  const auto& broker = pool->output_broker(worker);
  auto output = [&pool, held](ChildOutput item) {
    return held ? pool->output_.send_held(std::move(item)) : pool->output_.send(std::move(item));
  };
  if (!frame.value) {
    if (!pool->reads_notification(worker, frame)) {
      // Nobody acts on it: it goes on as read. Kept as text, it is no permission request.
      ChildOutput item{std::move(frame.text), {}, broker, false};
      auto op = output(std::move(item));
      auto sent = co_await std::move(op);
      if (!sent) {
        base::log::debug("vrell_acp::transport::workers", "ACP child outbound channel closed");
        co_await pool->fail_keyed_worker(worker, "stdout");
        co_return false;
      }
      co_return true;
    }
    auto parsed = bridge::frame::parse_frame(frame.text);
    if (!parsed) {
      // Not reached: the scanner accepts exactly what the reader does.
      base::log::warn("vrell_acp::lifecycle", "invalid native frame skipped",
                      {{"stage", "native_stdout"},
                       {"reason", "malformed_frame"},
                       {"worker", worker->session_id()},
                       {"error", parsed.error()},
                       {"preview", frame_preview(frame.text)}});
      co_return true;
    }
    frame.value = std::move(*parsed);
  }
  const std::string& text = frame.text;
  const bool batch = frame.batch;
  Value value = std::move(*frame.value);
  std::vector<capabilities::AgentCallback> served = std::move(frame.served);
  std::vector<Value> members;
  if (batch) {
    members = std::move(value.as_array());
  } else {
    members.push_back(std::move(value));
  }
  Array forwarded;
  std::vector<std::pair<std::size_t, std::vector<DeliveryFlag>>> flags;
  std::vector<std::string> snapshots;
  bool failed = false;
  // Whether what goes on is the frame as read: each member forwarded once, the members that could
  // have been changed in place (answers, requests, withdrawals, anything a local hub routes) equal
  // to a copy taken before.
  bool same = !frame.rewritten;
  for (Value& read : members) {
    std::optional<Value> before;
    const std::size_t first = forwarded.size();
    if (same) {
      const Value* method = read.find("method");
      const std::string* name = method ? method->if_string() : nullptr;
      if (pool->local_ || !name || read.find("id") || *name == "$/cancel_request") before = read;
    }
    {
      const std::string* sid = read.find("method") ? nullptr : str(read, "id");
      if (sid && sid->starts_with("vrell-acp-worker-init:")) co_await pool->note_response(worker, read);
    }
    // The interposer sees every member: it observes initialize and history answers, and may
    // answer callers that wait on the same initialize in the member's place.
    std::vector<Value> parts = pod->handle_agent_member(std::move(read));
    for (Value& member : parts) {
      const bool response = member.find("method") == nullptr;
      const std::string* sid = response ? str(member, "id") : nullptr;
      if (sid && (sid->starts_with("vrell-acp-worker-init:") || sid->starts_with("vrell-acp-worker-close:"))) continue;
      pool->observe_session(worker, member);
      pool->note_room_update(member);
      bool prompt_response = false;
      bool waited = false;
      if (response) {
        if (auto key = id_key(member.find("id"))) {
          const auto answering = pool->requests_.answering(*key, worker);
          prompt_response = answering.prompt;
          waited = answering.waited;
        }
      }
      co_await pool->note_response(worker, member);
      if (prompt_response) {
        snapshots.push_back(session_snapshot(worker->session_id(), pool->sessions().digest(worker->session_id())));
      }
      // An answer the room flow waits for goes to it alone.
      if (waited) continue;
      if (!pool->route_permission(worker, member, batch)) continue;
      if (pool->local_) {
        const local::Origin origin = pool->origin_of(worker);
        auto forward = pool->local_->child_value(member, &origin);
        if (!forward) {
          failed = true;
          break;
        }
        if (!*forward) continue;
      }
      if (Array* several = member.if_array()) {
        for (Value& element : *several) forwarded.push_back(std::move(element));
        same = false;
        continue;
      }
      if (!pool->hold_back_replay(worker, member, forwarded.size(), flags, same)) continue;
      forwarded.push_back(std::move(member));
    }
    if (failed) break;
    if (forwarded.size() != first + 1 || (before && !(forwarded.back() == *before))) same = false;
  }
  if (failed) {
    co_await pool->fail_keyed_worker(worker, "stdout");
    co_return false;
  }
  pod->spawn_served_responses(std::move(served), batch);
  if (!forwarded.empty()) {
    // A single answer the interposer multiplied (one initialize answering several callers) goes
    // out as a batch.
    const bool may_ask = std::any_of(forwarded.begin(), forwarded.end(), [](const Value& member) {
      const std::string* method = str(member, "method");
      return method && *method == "session/request_permission";
    });
    Value out = batch || forwarded.size() > 1 ? Value(std::move(forwarded)) : std::move(forwarded.front());
    std::string out_text = same ? text : base::json::write_compact(out);
    ChildOutput item{std::move(out_text), std::move(flags), broker, may_ask};
    auto op = output(std::move(item));
    auto sent = co_await std::move(op);
    if (!sent) {
      base::log::debug("vrell_acp::transport::workers", "ACP child outbound channel closed");
      co_await pool->fail_keyed_worker(worker, "stdout");
      co_return false;
    }
  }
  for (auto& snapshot : snapshots) {
    ChildOutput item{std::move(snapshot), {}, broker, false};
    auto op = output(std::move(item));
    auto sent = co_await std::move(op);
    if (!sent) {
      base::log::debug("vrell_acp::transport::workers", "ACP snapshot outbound channel closed");
      co_await pool->fail_keyed_worker(worker, "stdout");
      co_return false;
    }
    if (base::log::enabled(base::log::Level::debug, "vrell_acp::session")) {
      base::log::debug("vrell_acp::session", "Session snapshot emitted", {{"session_id", worker->session_id()}});
    }
  }
  co_return true;
}

bool Workers::hold_back_replay(const WorkerPtr& worker, Value& member, std::size_t position,
                               std::vector<std::pair<std::size_t, std::vector<DeliveryFlag>>>& flags, bool& same) {
  const Value* params = member.find("params");
  const std::string* session = params ? str(*params, "sessionId") : nullptr;
  if (!session) return true;
  const auto& pod = worker->capabilities_;
  if (!pod->session_replaying(*session)) return true;
  // Slimming works in place: only a copy tells whether it changed anything.
  std::optional<Value> before;
  if (same) before = member;
  if (!fingerprint::replay::retain(member)) return false;
  if (before && !(*before == member)) same = false;
  const std::string* method = str(member, "method");
  if (!method || *method != "session/update") return true;
  // Replayed history reaches the socket only while the era that asked for the load still lives;
  // the flag is read when the era writes the item.
  for (const capabilities::DeliveryHandle& handle : pod->replay_delivery(*session)) {
    flags.emplace_back(position, std::vector<DeliveryFlag>{std::static_pointer_cast<std::atomic<bool>>(handle)});
  }
  return true;
}

boost::asio::awaitable<void> Workers::exit_task(std::shared_ptr<Workers> pool, WorkerPtr worker,
                                                std::shared_ptr<base::process::Child> child,
                                                base::async::oneshot::Receiver<bool> stdin_closed) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Until the child is reaped, dropping this task (shutdown, or the runtime going away) kills its
  // whole process group, so no agent outlives the bridge.
  base::process::ProcessGroupGuard guard(child->id());
  auto retire = worker->slot()->retire_flag();
  auto first = co_await (child->wait() || wait_retired(retire));
  base::Result<base::process::ExitStatus> status = base::fail("no status");
  if (first.index() == 0) {
    status = std::get<0>(std::move(first));
  } else {
    auto confirmed = co_await base::async::timeout(pool->durations_.stdin_close_grace, stdin_closed.recv());
    if (!confirmed) {
      base::log::warn("vrell_acp::lifecycle", "stdin close not confirmed within grace; proceeding to bounded exit",
                      {{"worker", worker->session_id()}});
    }
    auto exited = co_await base::async::timeout(pool->durations_.exit_grace, child->wait());
    if (exited) {
      status = std::move(*exited);
    } else {
      (void)child->kill_group(SIGKILL);
      status = co_await child->wait();
    }
  }
  if (status) {
    guard.disarm();
    if (!status->success()) {
      base::log::error("vrell_acp::transport::workers::process", "native worker exited", {{"status", status->to_string()}});
    }
    co_await pool->fail_keyed_worker(worker, "exit");
    pool->capacity_->reaped(worker->slot());
  } else {
    base::log::error("vrell_acp::transport::workers::process", "native worker status unavailable",
                     {{"error", status.error()}});
    co_await pool->fail_keyed_worker(worker, "exit");
    pool->capacity_->reap_failed(worker->slot());
  }
}

boost::asio::awaitable<void> Workers::forwarder_task(std::weak_ptr<Workers> weak, WorkerPtr worker,
                                                    base::async::mpsc::Receiver<std::string> retired) {
  // A permission ask the worker withdrew is withdrawn from the backend too, on the era current
  // now; with no era current there is no one to tell, and the id is dropped.
  for (;;) {
    auto id = co_await retired.recv();
    if (!id) co_return;
    auto pool = weak.lock();
    if (!pool) co_return;
    std::shared_ptr<EraTexts> era = pool->backend_->era();
    pool.reset();
    if (!era) {
      base::log::debug("vrell_acp::transport::workers", "permission withdrawal dropped without a socket era",
                       {{"worker", worker->session_id()}});
      continue;
    }
    Value notice = Object{{"jsonrpc", "2.0"}, {"method", "$/cancel_request"}, {"params", Object{{"requestId", *id}}}};
    (void)co_await era->send(base::json::write_compact(notice));
  }
}

const std::shared_ptr<permission::Permissions>& Workers::output_broker(const WorkerPtr& worker) const {
  return local_ ? local_->permissions() : worker->permissions_;
}

bool Workers::route_permission(const WorkerPtr& worker, Value& member, bool batch) {
  if (local_) {
    if (member.find("method")) note_outbound_request(worker, member);
    const auto& broker = local_->permissions();
    auto owner = local_->permission_owner(member);
    if (!owner) owner = broker->remote_owner();
    if (!owner) owner = worker->owner_number_;
    return broker->request_in_batch(member, owner, batch);
  }
  return requests_.route_outbound(worker, member, true, [&] {
    return worker->permissions_->request_in_batch(member, worker->owner_number_, batch);
  });
}

void Workers::permission_written(const WorkerPtr& worker, const std::string& relay_id) {
  const std::string key = base::json::write_compact(Value(relay_id));
  requests_.forget_callback(key, worker);
  std::lock_guard lock(worker->mutex_);
  worker->answered_callbacks_.erase(key);
}

void Workers::observe_session(const WorkerPtr& worker, const Value& entry) {
  const std::string* method = str(entry, "method");
  if (!method || *method != "session/update") return;
  sessions_.observe(worker->session_id(), entry, worker->native());
}

}  // namespace bridge::pool

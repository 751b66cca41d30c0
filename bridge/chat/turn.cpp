// The chat turn: set-up, binding check, hand-off, prompt, and the attachment destination.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/chat/turn.hpp"

#include "base/json/json.hpp"
#include "bridge/chat/attachment.hpp"
#include "bridge/chat/content.hpp"
#include "bridge/chat/destination.hpp"
#include "bridge/permission/broker.hpp"
#include "bridge/pool/workers.hpp"

namespace bridge::chat {

namespace {

namespace asio = boost::asio;
using base::json::Array;
using base::json::Object;
using base::json::Value;

bool is_one(const Value* v) {
  return v && v->is_number() && v->as_number().is_integer() && v->as_number().as_int() == std::int64_t{1};
}

Value prompt_capabilities(const std::optional<Value>& init) {
  if (!init) return Value();
  const Value* agent = init->find("agentCapabilities");
  const Value* prompt = agent ? agent->find("promptCapabilities") : nullptr;
  return prompt ? *prompt : Value();
}

Value initialize_params() {
  return Object{{"protocolVersion", 1},
                {"clientCapabilities", Object{}},
                {"clientInfo", Object{{"name", kClientName}, {"version", kClientVersion}}}};
}

Value session_params(const std::string& native, const std::string& cwd) {
  return Object{{"sessionId", native}, {"cwd", cwd}, {"mcpServers", Array{}}};
}

}  // namespace

std::optional<StartGate::Ticket> StartGate::try_start(pool::Capacity& capacity) {
  const std::uint64_t live = capacity.live();
  std::uint64_t room = live < capacity.max() ? capacity.max() - live : 0;
  for (const auto& slot : capacity.slots()) {
    const pool::Activity a = slot->activity();
    if (a.in_flight == 0 && !a.retiring) {
      ++room;
      break;
    }
  }
  std::lock_guard lock(mutex_);
  if (room <= starting_) return std::nullopt;
  ++starting_;
  return Ticket(shared_from_this());
}

void StartGate::finish() {
  std::lock_guard lock(mutex_);
  --starting_;
}

asio::awaitable<TurnResult> turn(const std::string& cwd, std::optional<Job>& job, Conversation& c,
                                 const local::LocalConnector& connector, HandoffSender handoff, StartGate& gate) {
  // A conversation back on a new connection introduces itself again; its state stays.
  if (c.reconnected) {
    Value params = initialize_params();
    auto initialized = co_await c.client.call("initialize", std::move(params));
    if (!initialized) co_return std::unexpected(std::move(initialized.error()));
    c.reconnected = false;
  }

  // 1. Initialisation.
  if (!c.init) {
    if (c.setup_started) co_return fail("Chat setup previously failed");
    c.setup_started = true;
    Value params = initialize_params();
    auto initialized = co_await c.client.call("initialize", std::move(params));
    if (!initialized) {
      // The hub found no slot for the agent that answers initialize: nothing was set up, so the
      // conversation stays new and its next message tries again (a busy pool must not end a chat).
      if (initialized.error().is(AcpError::Kind::Startup)) c.setup_started = false;
      co_return std::unexpected(std::move(initialized.error()));
    }
    if (!is_one(initialized->result.find("protocolVersion"))) co_return fail("Chat requires ACP v1");
    c.init = std::move(initialized->result);
    c.setup_started = false;
  }

  // 2. The pool and the work hold.
  const std::shared_ptr<local::LocalRouting>& routing = connector.routing();
  std::shared_ptr<pool::Workers> workers = routing->pool<pool::Workers>();
  std::optional<std::string> native = c.control->native_id();
  std::optional<pool::Work> hold;
  if (workers && native) hold = workers->hold_local_attachment(*native);

  // 3. Session creation.
  if (!c.setup_started) {
    // No backend session is asked for while no worker could take it: the message waits instead.
    std::optional<StartGate::Ticket> ticket;
    if (workers) {
      ticket = gate.try_start(workers->capacity());
      if (!ticket) co_return fail(AcpError::startup(workers->capacity().full().message()));
    }
    c.setup_started = true;
    Value params = Object{{"cwd", cwd}, {"mcpServers", Array{}}};
    Allocation allocation{std::string(job->key.platform), job->key.conversation};
    auto created = co_await c.client.allocate("session/new", std::move(params), std::move(allocation));
    if (!created) {
      // Refused before any worker or session existed: the next message may try again.
      if (created.error().is(AcpError::Kind::Startup)) c.setup_started = false;
      co_return std::unexpected(std::move(created.error()));
    }
    const Value* id = created->result.find("sessionId");
    if (!id || !id->is_string() || id->as_string().empty()) co_return fail("Native session/new lacks sessionId");
    native = id->as_string();
    c.control->set_native(*native);
    if (workers) {
      hold.reset();
      hold = workers->hold_local_attachment(*native);
    }
    if (const auto* relay = std::get_if<MirelInput>(&job->input)) {
      // A relay conversation gets the launch's native options and no permission policy.
      Client::OptionPairs options;
      for (auto& [id, value] : relay->config->args().native_options()) options.emplace_back(std::string(id), value);
      auto configuring = c.client.configure(*native, std::move(options), created->result);
      auto configured = co_await std::move(configuring);
      if (!configured) co_return std::unexpected(std::move(configured.error()));
    } else if (!routing->permissions()->apply(*native, permission::PermissionPolicy::Auto)) {
      co_return fail("Chat permission setup failed");
    }
    c.bound = true;
  }

  // 5. Binding check.
  if (!c.bound) co_return fail("Chat binding has failed or uncertain setup");
  native = c.control->native_id();
  if (!native) co_return fail("Missing native binding");
  pool::WorkerPtr worker;
  if (workers) {
    if (!hold || !*hold) {
      // 6. Resume: a new worker for the session, when one can be had.
      auto ticket = gate.try_start(workers->capacity());
      if (!ticket) co_return fail(AcpError::startup(workers->capacity().full().message()));
      Value params = session_params(*native, cwd);
      auto resumed = co_await c.client.call("session/resume", std::move(params));
      if (!resumed) {
        const Failure& e = resumed.error();
        bool keep = e.is(AcpError::Kind::Startup);
        if (!keep && e.is(AcpError::Kind::Rpc)) {
          pool::WorkerPtr w = workers->by_native(*native);
          keep = w && w->live();
        }
        if (!keep) c.bound = false;
        co_return std::unexpected(std::move(resumed.error()));
      }
      hold.reset();
      hold = workers->hold_local_attachment(*native);
      if (!hold || !*hold) co_return fail("Native attachment unavailable");
    }
    // 7. Worker check.
    worker = workers->by_native(*native);
    if (!worker) {
      c.bound = false;
      co_return fail("Native binding ended before prompt handoff");
    }
  }

  // 8. Hand-off: every message of this conversation waiting now joins this prompt.
  std::vector<Job> jobs;
  {
    auto [reply_tx, reply_rx] = base::async::oneshot::make<std::vector<Job>>();
    Key key{job->key.platform, job->key.conversation};
    HandoffRequest request{std::move(key), std::move(reply_tx)};
    auto sent = co_await handoff.send(std::move(request));
    if (!sent) co_return fail("Chat inbox ended before submission");
    jobs.push_back(std::move(*job));
    job.reset();
    auto received = co_await reply_rx.recv();
    if (!received) co_return fail("Chat prompt handoff ended");
    for (Job& j : *received) jobs.push_back(std::move(j));
  }

  // 9. Prompt assembly.
  const Value capabilities = prompt_capabilities(c.init);
  Prompt prompt;
  for (const Job& j : jobs) {
    auto appended = co_await incoming_blocks(j.input, prompt, capabilities);
    if (!appended) co_return std::unexpected(std::move(appended.error()));
  }
  if (prompt.size() > kPromptLimit) co_return fail("Chat prompt exceeds native pipe limit");

  // 10. The destination of files the agent attaches while the prompt runs.
  std::optional<local::AttachmentGuard> guard;
  if (workers && std::holds_alternative<MirelInput>(jobs.back().input)) {
    if (!worker) co_return fail("Mirel requires exact hosted binding");
    const MirelInput& relay = std::get<MirelInput>(jobs.back().input);
    auto registered = attachment::begin(routing, worker->session_id(), *native, relay.adapter, relay.input,
                                        relay.publications);
    if (!registered) co_return fail(registered.error().message());
    guard.emplace(std::move(*registered));
  } else if (workers) {
    if (!worker) co_return fail("Missing hosted binding");
    auto destination = std::make_shared<FileDestination>(jobs.back().input, std::weak_ptr(routing), *native);
    auto registered = local::LocalRouting::begin_attachment(routing, worker->session_id(), *native, destination);
    if (!registered) co_return fail(registered.error().message());
    guard.emplace(std::move(*registered));
  }

  // 11. The prompt.
  Value params = Object{{"sessionId", *native}, {"prompt", std::move(prompt).take()}};
  auto answered = co_await c.client.call("session/prompt", std::move(params));
  guard.reset();
  hold.reset();
  if (!answered) {
    const Failure& e = answered.error();
    const bool keep = (!worker || worker->live()) && (e.is(AcpError::Kind::Rpc) || e.is(AcpError::Kind::Completed));
    if (!keep) c.bound = false;
    co_return std::unexpected(std::move(answered.error()));
  }
  const Value* stop = answered->result.find("stopReason");
  const std::string* reason = stop ? stop->if_string() : nullptr;
  if (reason && *reason == "end_turn") {
    Job last = std::move(jobs.back());
    jobs.pop_back();
    co_return std::optional<TurnOutput>(TurnOutput{std::move(last.input), std::move(answered->content)});
  }
  if (reason && (*reason == "refusal" || *reason == "cancelled" || *reason == "max_tokens" ||
                 *reason == "max_turn_requests"))
    co_return std::optional<TurnOutput>();
  c.bound = false;
  co_return fail("Invalid native terminal");
}

}  // namespace bridge::chat

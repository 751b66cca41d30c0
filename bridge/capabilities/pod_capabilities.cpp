#include "bridge/capabilities/pod_capabilities.hpp"

#include <algorithm>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "bridge/capabilities/filesystem.hpp"
#include "bridge/capabilities/host_mcp.hpp"
#include "bridge/mcp/setup.hpp"
#include "bridge/permission/broker.hpp"

namespace bridge::capabilities {

using base::json::Array;
using base::json::Object;
using base::json::Value;

namespace {

constexpr std::string_view kTarget = "vrell_acp::capabilities";

const std::string* string_member(const Value& v, std::string_view name) {
  const Value* m = v.find(name);
  return m ? m->if_string() : nullptr;
}

std::string render(const std::vector<std::string>& texts, bool batch) {
  if (!batch) return texts.front();
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    out += texts[i];
  }
  out += ']';
  return out;
}

std::string render_values(const std::vector<Value>& values, bool batch) {
  if (!batch) return base::json::write_compact(values.front());
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    base::json::write_compact(values[i], out);
  }
  out += ']';
  return out;
}

bool is_response(const Value& entry) { return entry.is_object() && entry.find("id") && !entry.find("method"); }

}  // namespace

PodCapabilities::PodCapabilities(boost::asio::any_io_executor executor, std::weak_ptr<ChildInput> child_input)
    : attachments(std::make_shared<Attachments>()),
      permissions(permission::Permissions::create()),
      executor_(std::move(executor)),
      child_input_(std::move(child_input)) {}

std::shared_ptr<PodCapabilities> PodCapabilities::create(boost::asio::any_io_executor executor,
                                                         std::weak_ptr<ChildInput> child_input) {
  return std::shared_ptr<PodCapabilities>(new PodCapabilities(std::move(executor), std::move(child_input)));
}

base::Result<std::shared_ptr<PodCapabilities>> PodCapabilities::from_env(boost::asio::any_io_executor executor,
                                                                         const std::shared_ptr<ChildInput>& child_input) {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(base::Error::from_code(ec));
  const auto canonical = std::filesystem::canonical(cwd, ec);
  if (ec) return std::unexpected(base::Error::from_code(ec));
  if (!base::text::is_valid_utf8(canonical.native())) {
    return base::fail("launch cwd must be representable as a JSON string");
  }
  auto pod = create(std::move(executor), child_input);
  pod->guidance = Guidance::from_env();
  return pod;
}

// ---------------------------------------------------------------------------------------------
// Caller to agent

boost::asio::awaitable<ClientFrameAction> PodCapabilities::handle_client_value(std::shared_ptr<PodCapabilities> self,
                                                                               std::string raw, Value value) {
  std::vector<Value> entries;
  bool batch = false;
  if (Array* array = value.if_array()) {
    entries = std::move(*array);
    batch = true;
  } else {
    entries.push_back(std::move(value));
  }
  auto op = interpret_client_entries(std::move(self), std::move(raw), std::move(entries), batch);
  auto action = co_await std::move(op);
  co_return action;
}

boost::asio::awaitable<ClientFrameAction> PodCapabilities::interpret_client_entries(
    std::shared_ptr<PodCapabilities> self, std::string raw, std::vector<Value> entries, bool batch) {
  if (batch && entries.empty()) {
    co_return ClientFrameAction{ClientFrameAction::Reply{error_response(Value(), -32600, "Invalid Request")}};
  }

  std::vector<Value> forwarded;
  std::vector<std::string> replies;
  std::vector<std::pair<Value, ReplayReceiver>> waiting;
  std::optional<std::string> forwarded_key;
  bool rewritten = false;

  for (Value& entry : entries) {
    const std::string* method = string_member(entry, "method");
    if (!method || !entry.find("id")) {
      forwarded.push_back(std::move(entry));
      continue;
    }
    const std::string m = *method;

    if (m == "initialize") {
      Value clone = entry;
      if (!rewrite_initialize_services(clone, self->form_elicitation)) {
        self->track_live_request(entry);
        forwarded.push_back(std::move(entry));
        continue;
      }
      InitializeDecision decision;
      {
        std::lock_guard lock(self->state_mutex_);
        decision = self->state_.initialize.request(entry, forwarded_key);
      }
      rewritten = true;
      switch (decision.kind) {
        case InitializeDecision::Kind::ReplyNow:
          replies.push_back(std::move(decision.reply));
          break;
        case InitializeDecision::Kind::ForwardToChild:
          forwarded.push_back(std::move(clone));
          break;
        case InitializeDecision::Kind::Absorbed:
          break;
        case InitializeDecision::Kind::AwaitChild:
          waiting.emplace_back(*entry.find("id"), std::move(*decision.receiver));
          break;
      }
      continue;
    }

    if (m == "session/new" || m == "session/load" || m == "session/resume" || m == "session/fork") {
      if (m != "session/fork") {
        if (self->guidance) {
          auto op = Guidance::setup(self->guidance, entry);
          co_await std::move(op);
        }
        std::lock_guard lock(self->state_mutex_);
        const auto& replay = self->state_.initialize.replay();
        if (replay) {
          const Value* found = replay->response.find("result");
          const Value result = found ? *found : Value();
          if (native_mcp_configuration_preserved(self->program, result)) {
            auto additions = host_mcp_additions(*self->attachments);
            if (auto augmented = mcp::setup::augment_setup(entry, result, additions)) {
              entry = std::move(*augmented);
              rewritten = true;
            } else {
              base::log::warn(kTarget,
                              "host MCP additions conflict with caller setup or native capabilities; caller setup "
                              "retained");
            }
          }
        }
      }
      self->track_session_setup(entry, entry_id_key(entry));
      self->track_live_request(entry);
      forwarded.push_back(std::move(entry));
      continue;
    }

    if (m == "session/prompt") {
      const Value* params = entry.find("params");
      if (self->guidance && params && string_member(*params, "sessionId")) {
        auto op = Guidance::compose(self->guidance, entry);
        const bool composed = co_await std::move(op);
        if (composed) rewritten = true;
      }
      self->track_live_request(entry);
      forwarded.push_back(std::move(entry));
      continue;
    }

    self->track_live_request(entry);
    forwarded.push_back(std::move(entry));
  }

  if (!waiting.empty()) {
    ClientFrameAction::Wait wait{PendingClientResponse(std::move(waiting), std::move(replies), batch), std::nullopt};
    if (!forwarded.empty()) wait.forward = render_values(forwarded, batch);
    co_return ClientFrameAction{std::move(wait)};
  }
  if (!rewritten) co_return ClientFrameAction{ClientFrameAction::Forward{std::move(raw)}};
  if (!forwarded.empty() && !replies.empty()) {
    co_return ClientFrameAction{
        ClientFrameAction::ForwardAndReply{render_values(forwarded, batch), render(replies, batch)}};
  }
  if (!forwarded.empty()) co_return ClientFrameAction{ClientFrameAction::Forward{render_values(forwarded, batch)}};
  if (!replies.empty()) co_return ClientFrameAction{ClientFrameAction::Reply{render(replies, batch)}};
  // Every entry was absorbed into an initialize this frame forwarded: nothing to send. A batch
  // cannot get here (its forwarded entry stays), so this is unreachable in practice.
  co_return ClientFrameAction{ClientFrameAction::Forward{std::move(raw)}};
}

// ---------------------------------------------------------------------------------------------
// Agent to caller

CallbackForward PodCapabilities::take_agent_callbacks(std::string_view, Value& value, std::vector<AgentCallback>& taken) {
  auto takes = [](const Value& entry) {
    if (!entry.is_object() || !entry.find("id")) return false;
    const std::string* method = string_member(entry, "method");
    if (!method) return false;
    if (*method == "fs/read_text_file" || *method == "fs/write_text_file") return true;
    if (*method != "elicitation/create") return false;
    const Value* params = entry.find("params");
    const std::string* mode = params ? string_member(*params, "mode") : nullptr;
    const bool scoped_form = mode && *mode == "form" && params && string_member(*params, "sessionId");
    return !scoped_form;
  };
  auto callback_of = [](const Value& entry) {
    const Value* params = entry.find("params");
    return AgentCallback{*entry.find("id"), *string_member(entry, "method"),
                         params ? std::optional<Value>(*params) : std::nullopt};
  };

  if (Array* array = value.if_array()) {
    if (std::none_of(array->begin(), array->end(), takes)) return {CallbackForward::Kind::Unchanged, {}};
    Array remaining;
    for (Value& entry : *array) {
      if (takes(entry)) {
        taken.push_back(callback_of(entry));
      } else {
        remaining.push_back(std::move(entry));
      }
    }
    if (remaining.empty()) {
      *array = Array{};
      return {CallbackForward::Kind::Consumed, {}};
    }
    value = Value(std::move(remaining));
    return {CallbackForward::Kind::Rewritten, base::json::write_compact(value)};
  }
  if (!takes(value)) return {CallbackForward::Kind::Unchanged, {}};
  taken.push_back(callback_of(value));
  return {CallbackForward::Kind::Consumed, {}};
}

CallbackForward PodCapabilities::handle_agent_value(std::string_view line, Value& value) {
  const bool batch = value.is_array();
  std::vector<AgentCallback> taken;
  CallbackForward outcome = take_agent_callbacks(line, value, taken);
  if (outcome.kind == CallbackForward::Kind::Consumed) {
    spawn_served_responses(std::move(taken), batch);
    return outcome;
  }

  // Responses are shown to guidance, then observed; a replacement stands in for the entry (an
  // array for its elements).
  auto observe = [this](const Value& entry) -> std::optional<Value> {
    if (!is_response(entry)) return std::nullopt;
    if (guidance) guidance->response(entry);
    auto key = id_key(*entry.find("id"));
    return key ? observe_agent_response(*key, entry) : std::nullopt;
  };

  bool replaced = false;
  if (Array* array = value.if_array()) {
    std::vector<std::optional<Value>> replacements(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
      replacements[i] = observe((*array)[i]);
      replaced = replaced || replacements[i].has_value();
    }
    if (replaced) {
      Array rebuilt;
      for (std::size_t i = 0; i < array->size(); ++i) {
        if (!replacements[i]) {
          rebuilt.push_back(std::move((*array)[i]));
        } else if (Array* several = replacements[i]->if_array()) {
          for (Value& v : *several) rebuilt.push_back(std::move(v));
        } else {
          rebuilt.push_back(std::move(*replacements[i]));
        }
      }
      value = Value(std::move(rebuilt));
    }
  } else if (auto replacement = observe(value)) {
    replaced = true;
    value = std::move(*replacement);
  }

  spawn_served_responses(std::move(taken), batch);
  if (replaced) return {CallbackForward::Kind::Rewritten, base::json::write_compact(value)};
  return outcome;
}

std::vector<Value> PodCapabilities::handle_agent_member(Value member) {
  std::vector<Value> out;
  std::optional<Value> replacement;
  if (is_response(member)) {
    if (guidance) guidance->response(member);
    if (auto key = id_key(*member.find("id"))) replacement = observe_agent_response(*key, member);
  }
  if (!replacement) {
    out.push_back(std::move(member));
  } else if (Array* several = replacement->if_array()) {
    for (Value& v : *several) out.push_back(std::move(v));
  } else {
    out.push_back(std::move(*replacement));
  }
  return out;
}

void PodCapabilities::spawn_served_responses(std::vector<AgentCallback> callbacks, bool batch) {
  if (callbacks.empty()) return;
  auto input = child_input_.lock();
  if (!input) {
    base::log::debug(kTarget, "pod capability request served after child shutdown");
    return;
  }
  boost::asio::co_spawn(executor_, serve_callbacks(shared_from_this(), std::move(input), std::move(callbacks), batch),
                        boost::asio::detached);
}

boost::asio::awaitable<void> PodCapabilities::serve_callbacks(std::shared_ptr<PodCapabilities> self,
                                                              std::shared_ptr<ChildInput> input,
                                                              std::vector<AgentCallback> callbacks, bool batch) {
  (void)self;  // keeps the interposer alive while serving
  std::vector<Value> answers;
  answers.reserve(callbacks.size());
  for (AgentCallback& callback : callbacks) {
    CallResult<Value> result;
    if (callback.method == "elicitation/create") {
      const std::string* mode = callback.params ? string_member(*callback.params, "mode") : nullptr;
      result = (mode && *mode == "form")
                   ? std::unexpected(CallError{kInternalError, "No elicitation responder for this scope"})
                   : std::unexpected(CallError{kInvalidParams, "Elicitation mode not advertised"});
    } else {
      auto op = filesystem::handle_request(callback.method, std::move(callback.params));
      result = co_await std::move(op);
    }
    Object answer{{"jsonrpc", Value("2.0")}, {"id", std::move(callback.id)}};
    if (result) {
      answer.set("result", std::move(*result));
    } else {
      answer.set("error", Value(Object{{"code", Value(result.error().code)}, {"message", Value(result.error().message)}}));
    }
    answers.emplace_back(std::move(answer));
  }
  std::string text = render_values(answers, batch);
  auto op = input->send(std::move(text));
  auto sent = co_await std::move(op);
  if (!sent) base::log::debug(kTarget, "pod capability response dropped: child stdin closed");
}

// ---------------------------------------------------------------------------------------------
// Initialize and history

std::optional<Value> PodCapabilities::observe_agent_response(const std::string& key, const Value& response) {
  std::lock_guard lock(state_mutex_);
  auto out = state_.initialize.observe_response(key, response);
  state_.history.observe_response(key);
  return out;
}

std::optional<Value> PodCapabilities::negotiated_result() {
  std::lock_guard lock(state_mutex_);
  const auto& replay = state_.initialize.replay();
  if (!replay) return std::nullopt;
  const Value* result = replay->response.find("result");
  return result ? *result : Value();
}

void PodCapabilities::track_live_request(const Value& entry) {
  std::lock_guard lock(state_mutex_);
  state_.history.track_live_request(entry);
  if (auto key = entry_id_key(entry)) state_.initialize.note_forwarded(*key);
}

void PodCapabilities::track_session_setup(const Value& entry, const std::optional<std::string>& key) {
  std::lock_guard lock(state_mutex_);
  const auto& replay = state_.initialize.replay();
  const Value* result = replay ? replay->response.find("result") : nullptr;
  state_.history.track_session_setup(entry, key, result);
}

void PodCapabilities::bind_replay_delivery(const std::vector<Value>& ids, const DeliveryHandle& delivery) {
  std::lock_guard lock(state_mutex_);
  state_.history.bind_replay_delivery(ids, delivery);
}

bool PodCapabilities::session_replaying(const std::string& session_id) {
  std::lock_guard lock(state_mutex_);
  return state_.history.session_replaying(session_id);
}

std::vector<DeliveryHandle> PodCapabilities::replay_delivery(const std::string& session_id) {
  std::lock_guard lock(state_mutex_);
  return state_.history.replay_delivery(session_id);
}

void PodCapabilities::retire_pending_calls() {
  if (guidance) guidance->clear_pending();
  std::lock_guard lock(state_mutex_);
  state_.initialize.discard_pending();
  state_.history.retire_pending_calls();
}

void PodCapabilities::use_room_guidance() {
  if (guidance) guidance->use_room_guidance();
}

}  // namespace bridge::capabilities

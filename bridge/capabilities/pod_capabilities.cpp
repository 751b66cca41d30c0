/*
 * Sits between callers and the agent child, serving some requests itself and passing the rest on.
 * Caller frames go through interpret_client_entries, which rewrites or answers initialize,
 * prepares session set-ups and tracks what is forwarded; agent frames go through
 * handle_agent_value, which takes file and elicitation requests out and observes responses. The
 * taken requests are answered by serve_callbacks, one task at a time, paced by how many answer
 * bytes still wait to be written. Initialize and history state share state_mutex_, and the byte
 * accounting has flight_mutex_.
 */
#include "bridge/capabilities/pod_capabilities.hpp"

#include <malloc.h>

#include <algorithm>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "bridge/capabilities/filesystem.hpp"
#include "bridge/capabilities/host_mcp.hpp"
#include "bridge/frame/frame.hpp"
#include "bridge/mcp/setup.hpp"
#include "bridge/permission/broker.hpp"

namespace bridge::capabilities {

using base::json::Array;
using base::json::Object;
using base::json::Value;

namespace {

constexpr std::string_view kTarget = "vrell_acp::capabilities";

// Null both when the member is missing and when it is not a string. The pointer leads into `v`, so
// it is good only until `v` is changed or moved from.
const std::string* string_member(const Value& v, std::string_view name) {
  const Value* m = v.find(name);
  return m ? m->if_string() : nullptr;
}

// The texts are already JSON and are joined as they stand. Without `batch` there must be at least
// one, since the first is returned.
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

// Tells responses from requests by the missing `method` alone; `result` and `error` are not
// checked.
bool is_response(const Value& entry) { return entry.is_object() && entry.find("id") && !entry.find("method"); }

}  // namespace

PodCapabilities::PodCapabilities(boost::asio::any_io_executor executor, std::weak_ptr<ChildInput> child_input)
    : attachments(std::make_shared<Attachments>()),
      permissions(permission::Permissions::create()),
      executor_(std::move(executor)),
      child_input_(std::move(child_input)) {}

std::shared_ptr<PodCapabilities> PodCapabilities::create(boost::asio::any_io_executor executor,
                                                         std::weak_ptr<ChildInput> child_input) {
  // Shared ownership is required from the start, because spawn_served_responses calls
  // shared_from_this.
  return std::shared_ptr<PodCapabilities>(new PodCapabilities(std::move(executor), std::move(child_input)));
}

base::Result<std::shared_ptr<PodCapabilities>> PodCapabilities::from_env(boost::asio::any_io_executor executor,
                                                                         const std::shared_ptr<ChildInput>& child_input) {
  std::error_code ec;
  // The error_code overloads turn a missing or unreadable working directory into a returned error
  // instead of an exception.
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
  // A single message becomes a list of one, so both shapes take the same path. `batch` keeps the
  // difference: an array of one entry is still answered and forwarded as an array.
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

// Sorts each entry into `forwarded`, `replies` or `waiting`, then picks the one action that covers
// all three. `rewritten` records whether the caller's original text no longer matches what the
// child should get.
boost::asio::awaitable<ClientFrameAction> PodCapabilities::interpret_client_entries(
    std::shared_ptr<PodCapabilities> self, std::string raw, std::vector<Value> entries, bool batch) {
  if (batch && entries.empty()) {
    // An empty batch holds no request to take an id from, so the error carries a default Value as
    // its id.
    co_return ClientFrameAction{ClientFrameAction::Reply{error_response(Value(), -32600, "Invalid Request")}};
  }

  std::vector<Value> forwarded;
  std::vector<std::string> replies;
  std::vector<std::pair<Value, ReplayReceiver>> waiting;
  // Lives for one frame only, which is how InitializeState tells a repeat within this frame from a
  // caller on another one.
  std::optional<std::string> forwarded_key;
  bool rewritten = false;

  for (Value& entry : entries) {
    const std::string* method = string_member(entry, "method");
    // Notifications and responses pass through untracked, as no answer will come back for them.
    if (!method || !entry.find("id")) {
      forwarded.push_back(std::move(entry));
      continue;
    }
    // Copied because `method` points into `entry`, which is changed or moved from further down.
    const std::string m = *method;

    if (m == "initialize") {
      // The rewrite works on a clone, so a request that cannot be rewritten still goes out as the
      // caller sent it. It is then tracked like an ordinary request and not as the shared
      // initialize.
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
      // Set for every outcome, ForwardToChild or not: the raw frame holds an initialize that must
      // not reach the child in its original form.
      rewritten = true;
      switch (decision.kind) {
        case InitializeDecision::Kind::ReplyNow:
          replies.push_back(std::move(decision.reply));
          break;
        case InitializeDecision::Kind::ForwardToChild:
          // Not passed to track_live_request, which would count the tracked initialize as a
          // request shadowing itself.
          forwarded.push_back(std::move(clone));
          break;
        case InitializeDecision::Kind::Absorbed:
          break;
        case InitializeDecision::Kind::AwaitChild:
          // The caller's own id is kept beside the receiver, since the child's answer will carry
          // the id of the request that was forwarded.
          waiting.emplace_back(*entry.find("id"), std::move(*decision.receiver));
          break;
      }
      continue;
    }

    if (m == "session/new" || m == "session/load" || m == "session/resume" || m == "session/fork") {
      // A fork skips guidance and the host MCP entries but is tracked below like the other
      // set-ups.
      if (m != "session/fork") {
        if (self->guidance) {
          auto op = Guidance::setup(self->guidance, entry);
          co_await std::move(op);
        }
        // Taken only after the suspension above, and released at the end of this block, because
        // the two track calls below lock state_mutex_ themselves.
        std::lock_guard lock(self->state_mutex_);
        const auto& replay = self->state_.initialize.replay();
        // Until a successful initialize is stored there are no negotiated capabilities to check
        // against, so the set-up gets no host entries.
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
      // Runs after the additions, so history records the set-up in the form the child receives,
      // and before the move, which empties `entry`.
      self->track_session_setup(entry, entry_id_key(entry));
      self->track_live_request(entry);
      forwarded.push_back(std::move(entry));
      continue;
    }

    if (m == "session/prompt") {
      const Value* params = entry.find("params");
      // Only a prompt that names its session with a string id can be composed with guidance.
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

  // Replies already decided travel with the waiting ones, so a batch gets them in one array.
  // Example: while another frame's initialize is in flight, a batch with initialize id 5 and a
  // session/prompt id 6 waits for 5 and forwards an array holding only 6.
  if (!waiting.empty()) {
    ClientFrameAction::Wait wait{PendingClientResponse(std::move(waiting), std::move(replies), batch), std::nullopt};
    if (!forwarded.empty()) wait.forward = render_values(forwarded, batch);
    co_return ClientFrameAction{std::move(wait)};
  }
  // An untouched frame goes out as the caller's exact text and is not serialized again.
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
  // Picks the requests the bridge answers in place of the caller: the two file methods, and
  // elicitation unless it is a form with a string sessionId. Such a form stays in the frame for
  // the caller. Entries without an id are left alone, as there is nothing to answer.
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
  // Reads `id` and `method` without a check, so it may only be called on an entry that `takes`
  // accepted.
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
    // Nothing is left for the caller, so the whole frame counts as consumed and no empty array is
    // sent on.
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

// Takes the requests first, then observes the responses that remain, and starts serving last. The
// returned kind tells the caller of this method whether its `line` still stands, is replaced by
// new text, or is dropped.
CallbackForward PodCapabilities::handle_agent_value(std::string_view line, Value& value) {
  const bool batch = value.is_array();
  std::vector<AgentCallback> taken;
  CallbackForward outcome = take_agent_callbacks(line, value, taken);
  // Each entry was a request the bridge serves, so no response remains to observe.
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
    // Every entry is observed before any is moved, and the array is rebuilt only if one was
    // replaced. Example: if the response with id 1 also answers absorbed id 2, an array with ids 1
    // and 7 becomes one with ids 1, 2 and 7.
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
    // The replacement may itself be an array, when the child answers on its own a request that had
    // absorbed others; the single frame then becomes a batch.
    replaced = true;
    value = std::move(*replacement);
  }

  spawn_served_responses(std::move(taken), batch);
  // Any text in `outcome` was written before the replacements were made, so the value is
  // serialized again. Without a replacement that earlier outcome still holds.
  if (replaced) return {CallbackForward::Kind::Rewritten, base::json::write_compact(value)};
  return outcome;
}

// Does for one message what handle_agent_value does for responses in a frame, but takes no
// requests out. The result has one element, or several when an initialize answer also covers
// absorbed ids.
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
  // The weak pointer is turned into a strong one here, and the task then keeps both the input and
  // this object alive until its answer is sent or dropped.
  auto input = child_input_.lock();
  if (!input) {
    base::log::debug(kTarget, "pod capability request served after child shutdown");
    return;
  }
  boost::asio::co_spawn(executor_, serve_callbacks(shared_from_this(), std::move(input), std::move(callbacks), batch),
                        boost::asio::detached);
}

namespace {

// An answer at least this long leaves memory behind that is worth handing back once it is written.
constexpr std::size_t kLargeAnswer = 1024 * 1024;

// Leaves the object open after the id; whoever appends `result` or `error` must also close it.
std::string answer_lead(const Value& id) {
  std::string lead = R"({"jsonrpc":"2.0","id":)";
  base::json::write_compact(id, lead);
  return lead;
}

// For id 3 the text ends in an `error` object followed by two braces, one for the error and one
// for the message. The error text goes through quote, so it may hold any characters JSON needs
// escaped.
std::string error_answer(const Value& id, const CallError& error) {
  std::string text = answer_lead(id);
  text += R"(,"error":{"code":)";
  text += std::to_string(error.code);
  text += R"(,"message":)";
  base::json::quote(error.message, text);
  text += "}}";
  return text;
}

boost::asio::awaitable<void> give_memory_back() {
  // malloc_trim works through the allocator's heaps and can take a while, so it runs as a blocking
  // task and not on the executor.
  auto op = base::async::spawn_blocking([] { ::malloc_trim(0); });
  co_await std::move(op);
}

}  // namespace

boost::asio::awaitable<void> PodCapabilities::serve_callbacks(std::shared_ptr<PodCapabilities> self,
                                                              std::shared_ptr<ChildInput> input,
                                                              std::vector<AgentCallback> callbacks, bool batch) {
  // Served one task at a time, and only once what the child was answered before is mostly
  // written: an agent that sends many reads and stops reading its input holds a bounded part of
  // the bridge's memory, not one file's worth per request.
  auto waiting = self->serving_turn_.acquire();
  auto turn = co_await std::move(waiting);
  if (!turn) {
    base::log::debug(kTarget, "pod capability response dropped: child stdin closed");
    co_return;
  }
  // The permit must outlive this coroutine when many bytes are still unwritten, so leaving scope
  // may not return it. pass_turn gives it back, or leaves that to answer_written.
  turn->forget();
  std::vector<std::string> answers;
  answers.reserve(callbacks.size());
  std::size_t batch_bytes = 0;
  for (AgentCallback& callback : callbacks) {
    // These requests are always refused: a form without a session gets an internal error, any
    // other or missing mode gets invalid params.
    if (callback.method == "elicitation/create") {
      const std::string* mode = callback.params ? string_member(*callback.params, "mode") : nullptr;
      answers.push_back(error_answer(callback.id, (mode && *mode == "form")
                                                      ? CallError{kInternalError, "No elicitation responder for this scope"}
                                                      : CallError{kInvalidParams, "Elicitation mode not advertised"}));
    } else if (callback.method == "fs/read_text_file") {
      // The answers of one batch travel as one frame, so they are bounded as one.
      if (batch_bytes > frame::kMaxFrameBytes) {
        answers.push_back(error_answer(
            callback.id, CallError{kInternalError, fmt::format("read: the batch's answers exceed {} bytes", frame::kMaxFrameBytes)}));
        continue;
      }
      // The reader gets the text that goes before and after the result, so it returns the complete
      // message and the content need not be wrapped in another string here.
      auto op = filesystem::read_text_answer(std::move(callback.params), answer_lead(callback.id) + R"(,"result":)", "}");
      auto answer = co_await std::move(op);
      answers.push_back(answer ? std::move(*answer) : error_answer(callback.id, answer.error()));
    } else {
      auto op = filesystem::handle_request(callback.method, std::move(callback.params));
      auto result = co_await std::move(op);
      if (result) {
        std::string text = answer_lead(callback.id) + R"(,"result":)";
        base::json::write_compact(*result, text);
        text += '}';
        answers.push_back(std::move(text));
      } else {
        answers.push_back(error_answer(callback.id, result.error()));
      }
    }
    batch_bytes += answers.back().size();
  }
  // A task without `batch` holds exactly one callback, so its first answer is the whole frame.
  std::string text = batch ? render(answers, true) : std::move(answers.front());
  answers.clear();
  // Must come before send, since the writer may report the item at once. The entry is keyed by
  // buffer address, which relies on the string being moved and never copied on its way. The lead
  // alone is 22 characters, so with id and body the text is too long for the inline storage of the
  // common standard libraries and keeps its heap buffer.
  self->answer_queued(text);
  auto op = input->send(std::move(text));
  auto sent = co_await std::move(op);
  if (!sent) {
    // The failed send returns the string itself, so its address still finds the entry made by
    // answer_queued.
    self->answer_dropped(sent.error().value);
    base::log::debug(kTarget, "pod capability response dropped: child stdin closed");
  }
  // Reached whether the send worked or not; without it the next task would wait for a turn that
  // never comes.
  self->pass_turn();
}

void PodCapabilities::answer_queued(const std::string& text) {
  std::lock_guard lock(flight_mutex_);
  in_flight_.emplace_back(text.data(), text.size());
  bytes_in_flight_ += text.size();
  answers_queued_.fetch_add(1);
}

void PodCapabilities::answer_dropped(const std::string& text) {
  std::lock_guard lock(flight_mutex_);
  auto it = std::find_if(in_flight_.begin(), in_flight_.end(), [&](const auto& a) { return a.first == text.data(); });
  // child_input_ended may have cleared the list already. Returning here keeps the byte and answer
  // counts from dropping below zero.
  if (it == in_flight_.end()) return;
  bytes_in_flight_ -= it->second;
  in_flight_.erase(it);
  answers_queued_.fetch_sub(1);
}

// Hands the turn on at once if few enough bytes are unwritten, else marks it as owed.
// answer_written then pays it, so each forgotten permit is returned once.
void PodCapabilities::pass_turn() {
  {
    std::lock_guard lock(flight_mutex_);
    if (bytes_in_flight_ >= kAnswerBytesInFlight) {
      turn_waits_ = true;
      return;
    }
  }
  serving_turn_.add_permits(1);
}

// Called with each item written to the child; matches it by address to a queued answer, lowers the
// counts, and passes on the turn if pass_turn had to hold it back.
void PodCapabilities::answer_written(const std::string& item) {
  // Most items are the caller's frames, while no answer is queued.
  if (answers_queued_.load(std::memory_order_relaxed) == 0) return;
  bool pass = false;
  bool trim = false;
  {
    std::lock_guard lock(flight_mutex_);
    // A queued answer's buffer is alive until it is written, so no other item can share its address.
    auto it = std::find_if(in_flight_.begin(), in_flight_.end(), [&](const auto& a) { return a.first == item.data(); });
    if (it == in_flight_.end()) return;
    bytes_in_flight_ -= it->second;
    // Trims only when a large answer was the last one in flight. If a 3 MiB answer is written
    // while a small one is still queued, neither write trims: the first leaves bytes behind, the
    // second is under 1 MiB.
    trim = it->second >= kLargeAnswer && bytes_in_flight_ == 0;
    in_flight_.erase(it);
    answers_queued_.fetch_sub(1);
    // The exact opposite of the test in pass_turn, and under the same lock, so a turn can be
    // neither lost nor passed on twice.
    if (turn_waits_ && bytes_in_flight_ < kAnswerBytesInFlight) {
      turn_waits_ = false;
      pass = true;
    }
  }
  if (pass) serving_turn_.add_permits(1);
  // The pages of a large answer go back to the system, not only to the allocator.
  if (trim) boost::asio::co_spawn(executor_, give_memory_back(), boost::asio::detached);
}

// Closing the semaphore makes tasks waiting for a turn get none and leave. The records are dropped
// because unwritten answers will no longer be reported as written.
void PodCapabilities::child_input_ended() {
  serving_turn_.close();
  std::lock_guard lock(flight_mutex_);
  in_flight_.clear();
  bytes_in_flight_ = 0;
  answers_queued_.store(0);
}

// ---------------------------------------------------------------------------------------------
// Initialize and history

std::optional<Value> PodCapabilities::observe_agent_response(const std::string& key, const Value& response) {
  // One lock covers both observers, so no other thread sees the initialize exchange completed
  // while history still counts the request as open.
  std::lock_guard lock(state_mutex_);
  auto out = state_.initialize.observe_response(key, response);
  state_.history.observe_response(key);
  return out;
}

// Nothing until a successful initialize is stored. The result is returned as a copy, so it stays
// usable after the lock is released.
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
  // Any request that shares the pending initialize's id key must be counted here, or its answer
  // would be taken for the initialize answer.
  if (auto key = entry_id_key(entry)) state_.initialize.note_forwarded(*key);
}

void PodCapabilities::track_session_setup(const Value& entry, const std::optional<std::string>& key) {
  std::lock_guard lock(state_mutex_);
  const auto& replay = state_.initialize.replay();
  // Points into the stored replay, so it may be used only while the lock is held.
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

// Cancels what still waits for the child. Discarding the pending initialize destroys its senders,
// so waiting callers get the unavailable error, while a stored successful answer stays and keeps
// serving later callers.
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

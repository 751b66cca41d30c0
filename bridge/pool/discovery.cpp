// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/pool/discovery.hpp"

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "base/async/select.hpp"
#include "base/async/time.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "bridge/frame/frame.hpp"
#include "bridge/agent/child_lines.hpp"
#include "bridge/pool/workers.hpp"

namespace bridge::pool {

namespace {

using base::json::Object;
using base::json::Value;

constexpr std::string_view kTarget = "vrell_acp::transport::workers::discovery";

const std::string* method_of(const Value& v) {
  const Value* m = v.find("method");
  return m ? m->if_string() : nullptr;
}

Value response(const Value& request, const Value& result) {
  const Value* id = request.find("id");
  return Object{{"jsonrpc", "2.0"}, {"id", id ? *id : Value()}, {"result", result}};
}

bool last_page(const Value& response) {
  const Value* result = response.find("result");
  const Value* cursor = result ? result->find("nextCursor") : nullptr;
  return !cursor || cursor->is_null();
}

bool lists_sessions(const std::optional<Value>& init) {
  const Value* result = init ? init->find("result") : nullptr;
  const Value* caps = result ? result->find("agentCapabilities") : nullptr;
  const Value* session = caps ? caps->find("sessionCapabilities") : nullptr;
  const Value* list = session ? session->find("list") : nullptr;
  return list && list->is_object();
}

struct ChildTask {
  std::shared_ptr<base::process::Child> child;
  base::process::Pipe stdin_pipe;
  agent::ChildLines stdout_lines;
  base::async::mpsc::Receiver<Discovery::Exchange> requests;
  std::shared_ptr<Slot> slot;
  std::shared_ptr<Capacity> capacity;
  std::chrono::milliseconds exit_grace;
  std::chrono::milliseconds answer_timeout;
  std::optional<Value> first_initialize;
  base::process::ProcessGroupGuard guard;  // the child's group, from its spawn to its reaping
  std::optional<base::process::InputEnd> input_end;  // until stdin_pipe closes
};

boost::asio::awaitable<base::Result<Value>> exchange_with_child(ChildTask& t, const Value& frame) {
  const std::string* method = method_of(frame);
  const Value* id = frame.find("id");
  if (method && *method == "initialize" && t.first_initialize) {
    Value copy = *t.first_initialize;
    copy.as_object().set("id", id ? *id : Value());
    co_return copy;
  }
  if (method && *method == "session/list" && !lists_sessions(t.first_initialize)) {
    co_return base::fail("native peer does not advertise session/list");
  }
  const std::string text = base::json::write_compact(frame);
  auto written = co_await agent::write_child_line(t.stdin_pipe, text);
  if (!written) co_return std::unexpected(written.error());
  for (;;) {
    auto line = co_await t.stdout_lines.next();
    if (!line && bridge::frame::is_oversized_line(line.error())) {
      base::log::warn("vrell_acp::lifecycle", "invalid native discovery frame skipped",
                      {{"stage", "native_stdout"},
                       {"reason", "oversized_frame"},
                       {"connection", "discovery"},
                       {"error", line.error()}});
      continue;
    }
    if (!line) co_return std::unexpected(line.error());
    if (!*line) co_return base::fail("discovery stdout closed");
    std::string trimmed = std::move(**line);
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\r' || trimmed.back() == '\n')) {
      trimmed.pop_back();
    }
    auto parsed = bridge::frame::validate_frame(trimmed);
    if (!parsed) {
      base::log::warn("vrell_acp::lifecycle", "invalid native discovery frame skipped",
                      {{"stage", "native_stdout"},
                       {"reason", "malformed_frame"},
                       {"connection", "discovery"},
                       {"error", parsed.error()},
                       {"preview", frame_preview(trimmed)}});
      continue;
    }
    if (parsed->find("method")) co_return base::fail("unexpected discovery callback or notification");
    const Value* answer_id = parsed->find("id");
    if (!answer_id || !id || !(*answer_id == *id)) co_return base::fail("uncorrelated discovery response");
    co_return std::move(*parsed);
  }
}

boost::asio::awaitable<void> drain(std::shared_ptr<agent::ChildLines> lines) {
  for (;;) {
    auto line = co_await lines->next();
    if (!line || !*line) co_return;
  }
}

boost::asio::awaitable<void> discovery_task(std::shared_ptr<ChildTask> t) {
  auto retire = t->slot->retire_flag();
  base::async::Rotation fair;  // the branches take turns
  for (;;) {
    if (t->slot->retire_raised()) break;
    auto branch = co_await base::async::select(fair, t->requests, retire);
    if (branch.index() == 1) continue;
    auto item = std::get<0>(std::move(branch));
    if (!item) break;
    const std::string* method = method_of(item->frame);
    // A child that does not answer must not hold up every discovery of the caller's scope: it is
    // ended, and the next request starts a fresh one.
    auto timed = co_await base::async::timeout(t->answer_timeout, exchange_with_child(*t, item->frame));
    base::Result<Value> answer =
        timed ? std::move(*timed)
              : base::fail(fmt::format("discovery child did not answer within {}ms", t->answer_timeout.count()));
    if (!answer) {
      (void)item->reply.send(std::unexpected(answer.error()));
      break;
    }
    bool end = answer->find("error") != nullptr;
    if (method && *method == "initialize" && answer->find("result") && !t->first_initialize) t->first_initialize = *answer;
    if (method && *method == "session/list" && last_page(*answer)) end = true;
    (void)item->reply.send(std::move(*answer));
    if (end) break;
  }
  // The end of the child: no more input, its output drained so it never blocks, a bounded wait.
  t->requests.close();
  {
    t->input_end.reset();
    boost::system::error_code ignored;
    t->stdin_pipe.close(ignored);
  }
  base::log::debug(kTarget, "discovery input closed; awaiting actual native exit");
  auto rest = std::make_shared<agent::ChildLines>(std::move(t->stdout_lines));
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, drain(rest), boost::asio::detached);
  auto& guard = t->guard;
  auto exited = co_await base::async::timeout(t->exit_grace, t->child->wait());
  base::Result<base::process::ExitStatus> status = base::fail("no status");
  if (exited) {
    status = std::move(*exited);
  } else {
    (void)t->child->kill_group(SIGKILL);
    status = co_await t->child->wait();
  }
  if (status) {
    guard.disarm();
    t->capacity->reaped(t->slot);
    base::log::debug(kTarget, "discovery child exited after EOF", {{"status", status->to_string()}});
  } else {
    t->slot->mark_retiring();
    t->capacity->reap_failed(t->slot);
    base::log::error(kTarget, "discovery child exit could not be reaped", {{"error", status.error()}});
  }
}

}  // namespace

std::optional<Value> plain_initialize(const Value& request) {
  const std::string* method = method_of(request);
  const Value* params = request.find("params");
  if (!method || *method != "initialize" || !params || !params->is_object()) return std::nullopt;
  return request;
}

base::Result<std::pair<const Value*, const Value*>> Discovery::negotiation() const {
  if (!held_initialize_) return base::fail("caller has not initialized");
  if (!held_result_) return base::fail("caller has no successful initialize result");
  return std::pair<const Value*, const Value*>(&*held_initialize_, &*held_result_);
}

boost::asio::awaitable<base::Result<Value>> Discovery::exchange(const Value& original) {
  Value frame = original;
  const std::string* method = method_of(frame);
  if (method && *method == "initialize") {
    auto rewritten = rewrite_(frame);
    if (!rewritten) co_return base::fail("invalid caller initialization");
    frame = std::move(*rewritten);
  }
  auto [tx, rx] = base::async::oneshot::make<base::Result<Value>>();
  Exchange item{std::move(frame), std::move(tx)};
  auto sent = co_await requests_->send(std::move(item));
  if (!sent) co_return base::fail("discovery connection closed");
  auto reply = co_await rx.recv();
  if (!reply) co_return base::fail("discovery response unavailable");
  co_return std::move(*reply);
}

boost::asio::awaitable<base::Result<Value>> Discovery::request(std::shared_ptr<Workers> pool, const Value& frame) {
  const std::string* method_ptr = method_of(frame);
  const std::string method = method_ptr ? *method_ptr : std::string();
  if (method != "initialize" && method != "session/list") co_return base::fail("discovery cannot execute sessions");
  if (method == "initialize") {
    auto w = rewrite_(frame);
    if (!w) co_return base::fail("invalid caller initialization");
    const Value* w_params = w->find("params");
    if (held_initialize_ && held_result_) {
      auto held = rewrite_(*held_initialize_);
      const Value* held_params = held ? held->find("params") : nullptr;
      if (held_params && w_params && *held_params == *w_params) co_return response(frame, *held_result_);
    }
    for (const auto& slot : pool->capacity().slots()) {
      if (slot->activity().retiring || slot->reaped().has_value()) continue;
      auto recorded = slot->negotiation();
      if (recorded && w_params && recorded->first == *w_params) {
        held_initialize_ = frame;
        held_result_ = recorded->second;
        co_return response(frame, recorded->second);
      }
    }
  }
  Work hold;
  bool reused = false;
  if (slot_) {
    if (auto work = slot_->work()) {
      hold = std::move(*work);
      reused = requests_ && !requests_->is_closed();
    }
  }
  if (!reused) {
    if (method == "session/list" && !held_initialize_) co_return base::fail("discovery requires initialize before listing");
    auto command = pool->launch_template().command(std::nullopt);
    auto acquired = co_await pool->capacity().acquire();
    if (!acquired) co_return std::unexpected(acquired.error());
    slot_ = acquired->first;
    hold = std::move(acquired->second);
    auto child = base::process::spawn(pool->executor(), command);
    if (!child) {
      pool->capacity().reaped(slot_);
      co_return std::unexpected(child.error().context("spawn ACP child process"));
    }
    auto in = child->take_stdin();
    if (!in) co_return base::fail("discovery stdin unavailable");
    auto out = child->take_stdout();
    if (!out) co_return base::fail("discovery stdout unavailable");
    auto [tx, rx] = base::async::mpsc::channel<Exchange>(1);
    requests_ = std::move(tx);
    auto task = std::shared_ptr<ChildTask>(new ChildTask{std::make_shared<base::process::Child>(std::move(*child)),
                                                         std::move(*in), agent::ChildLines(std::move(*out)), std::move(rx), slot_,
                                                         pool->shared_capacity(), pool->durations().exit_grace,
                                                         pool->durations().discovery_timeout, std::nullopt,
                                                         base::process::ProcessGroupGuard(0), std::nullopt});
    task->guard = base::process::ProcessGroupGuard(task->child->id());
    task->input_end.emplace(task->stdin_pipe);
    boost::asio::co_spawn(pool->executor(), discovery_task(std::move(task)), boost::asio::detached);
  }
  if (method == "session/list" && !reused) {
    if (!held_initialize_) throw std::logic_error("validated caller initialization");
    const Value init = *held_initialize_;
    auto replayed = co_await exchange(init);
    if (!replayed) co_return std::unexpected(replayed.error());
    if (replayed->find("error")) {
      replayed->as_object().set("id", frame.find("id") ? *frame.find("id") : Value());
      co_return std::move(*replayed);
    }
    const Value* result = replayed->find("result");
    const bool same = (!result && !held_result_) || (result && held_result_ && *result == *held_result_);
    if (!same) {
      requests_.reset();
      co_return base::fail("discovery negotiation changed for initialized caller");
    }
  }
  auto answer = co_await exchange(frame);
  if (!answer) co_return answer;
  if (method == "initialize") {
    if (const Value* result = answer->find("result")) {
      auto w = rewrite_(frame);
      if (!w) co_return base::fail("invalid caller initialization");
      if (!slot_) throw std::logic_error("initialized discovery slot");
      const Value* params = w->find("params");
      slot_->set_negotiation({params ? *params : Value(), *result});
      held_initialize_ = frame;
      held_result_ = *result;
    }
  } else if (last_page(*answer)) {
    requests_.reset();
  }
  co_return answer;
}

}  // namespace bridge::pool

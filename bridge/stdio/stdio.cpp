#include "bridge/stdio/stdio.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/select.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task_set.hpp"
#include "base/json/json.hpp"
#include "base/json/scanner.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "bridge/capabilities/history.hpp"
#include "bridge/capabilities/initialize.hpp"
#include "bridge/capabilities/pod_capabilities.hpp"
#include "bridge/frame/frame.hpp"
#include "bridge/permission/broker.hpp"
#include "bridge/agent/lines.hpp"
#include "bridge/agent/session.hpp"

namespace bridge::stdio {

namespace asio = boost::asio;
namespace json = base::json;
namespace mpsc = base::async::mpsc;
using capabilities::ChildInput;
using capabilities::ClientFrameAction;
using capabilities::PendingClientResponse;
using capabilities::PodCapabilities;

namespace {

constexpr std::string_view kTarget = "vrell_acp::transport::stdio";
constexpr std::size_t kFrameQueue = 256;
constexpr std::size_t kReplyQueue = 16;
// A frame at least this long is written on its own rather than copied into the batch.
constexpr std::size_t kWriteBlock = 64 * 1024;

// The frame queue counts bytes as well as items: long lines must not multiply what a run holds.
// A text takes a share of the budget by its size, the whole budget at most, so one text always
// fits.
constexpr std::size_t kQueueBytes = 8 * 1024 * 1024;

class ByteBudget {
 public:
  static std::size_t share(std::size_t size) { return std::min(size + 1, kQueueBytes); }
  // Waits until `size` fits; the share stays taken until give_back.
  asio::awaitable<bool> take(std::size_t size) {
    auto permit = co_await permits_.acquire(share(size));
    if (!permit) co_return false;
    permit->forget();
    owed_.fetch_add(share(size));
    co_return true;
  }
  // Returns the share of a text of `size` bytes, never more than was taken: texts that took no
  // share (the host's own answers in the frame queue) give nothing back.
  void give_back(std::size_t size) {
    std::size_t want = share(size);
    std::size_t owed = owed_.load();
    std::size_t back = 0;
    do back = std::min(want, owed);
    while (!owed_.compare_exchange_weak(owed, owed - back));
    if (back) permits_.add_permits(back);
  }

 private:
  base::async::Semaphore permits_{kQueueBytes};
  std::atomic<std::size_t> owed_{0};
};

enum class Task { StdinPump = 0, ChildWriter = 1, StdoutPump = 2, ChildExit = 3, ChildOutputEnded = 4 };

struct Event {
  Task task;
  base::Result<void> result;
  bool abnormal = false;
  std::optional<base::process::ExitStatus> status;
};

// What every task of one run shares.
struct Run {
  std::shared_ptr<PodCapabilities> pod;
  std::shared_ptr<permission::Permissions> permissions;
  std::atomic<bool> compaction{false};
  std::optional<agent::AcpFrameObserver> observer;
  // The caller's input ended: the stdin pump only waits for its pending replies now.
  std::atomic<bool> caller_ended{false};
  // Bytes of frames queued for the child.
  std::shared_ptr<ByteBudget> to_child = std::make_shared<ByteBudget>();
};

// The frame queue's one lasting sender, held by the stdin pump; emptied at the end of the
// caller's input so that the child sees the end of its own.
using FrameSender = std::shared_ptr<std::shared_ptr<ChildInput>>;

const char* failure_text(Task task) {
  switch (task) {
    case Task::StdinPump: return "ACP stdin pump task failed";
    case Task::ChildWriter: return "ACP child writer task failed";
    case Task::StdoutPump: return "ACP stdout pump task failed";
    case Task::ChildExit:
    case Task::ChildOutputEnded: break;
  }
  return "ACP child wait task failed";
}

const std::string* method_of(const json::Value& entry) {
  const auto* method = entry.find("method");
  return method ? method->if_string() : nullptr;
}

asio::awaitable<base::Result<void>> report(const Run& run, std::string_view text, agent::AcpFrameDirection direction) {
  if (!run.observer) co_return base::Result<void>{};
  co_return co_await run.observer->observe(text, direction);
}

// Runs one of the three bridge tasks and tells the supervision how it ended. `keepalive` is
// released only after the report, so that what it keeps open (the stdin pump's frame queue, whose
// closing ends the child) cannot overtake the report of a failure.
asio::awaitable<void> supervised(asio::awaitable<base::Result<void>> work, Task task, mpsc::Sender<Event> events,
                                 std::shared_ptr<void> keepalive) {
  Event event{task, base::Result<void>{}, false, std::nullopt};
  try {
    event.result = co_await std::move(work);
  } catch (const std::exception& e) {
    event.abnormal = true;
    event.result = base::fail(e.what());
  }
  (void)events.try_send(std::move(event));
  keepalive.reset();
}

asio::awaitable<void> wait_child(std::shared_ptr<base::process::Child> child, mpsc::Sender<Event> events) {
  Event event{Task::ChildExit, base::Result<void>{}, false, std::nullopt};
  try {
    auto status = co_await child->wait();
    if (status) {
      event.status = *status;
    } else {
      event.result = std::unexpected(std::move(status.error()));
    }
  } catch (const std::exception& e) {
    event.abnormal = true;
    event.result = base::fail(e.what());
  }
  (void)events.try_send(std::move(event));
}

// ---- stdin pump ----

// The host replies the interposer still owes the caller. Each reply task reports its end on
// `done` and wakes the stdin pump's read, so that a failed reply ends the pump at once. Touched
// only on the run's strand.
struct Awaited {
  mpsc::Sender<base::Result<void>> done;
  mpsc::Receiver<base::Result<void>> finished;
  std::size_t outstanding = 0;
  agent::ReadWake wake;  // the stdin pump's read

  explicit Awaited(std::pair<mpsc::Sender<base::Result<void>>, mpsc::Receiver<base::Result<void>>> channel)
      : done(std::move(channel.first)), finished(std::move(channel.second)) {}

  // Counts off the replies that ended; the first failure among them.
  base::Result<void> collect() {
    while (auto result = finished.try_recv()) {
      --outstanding;
      if (!*result) return std::move(*result);
    }
    return {};
  }
};

asio::awaitable<void> pending_reply(PendingClientResponse pending, mpsc::Sender<std::string> replies,
                                    std::shared_ptr<Awaited> awaited) {
  base::Result<void> result;
  try {
    auto text = co_await PendingClientResponse::resolve(std::move(pending));
    auto sent = co_await replies.send(std::move(text));
    if (!sent) result = base::fail("ACP stdout pump closed");
  } catch (const std::exception& e) {
    result = base::fail("ACP pending reply task failed", base::Error(e.what()));
  }
  (void)awaited->done.try_send(std::move(result));
  awaited->wake.wake();
}

// Frames for the child gathered from one read of the caller, sent on as one queue item (the lines
// joined, the last line feed left to the writer) and so written in one write.
class ChildBatch {
 public:
  ChildBatch(ChildInput& frames, agent::LineReader& caller) : frames_(frames), caller_(caller) {}

  // `text` is a line of the caller reader's last batch, or shorter than a write block.
  asio::awaitable<base::Result<void>> add(const Run& run, std::string_view text) {
    if (auto reported = co_await report(run, text, agent::AcpFrameDirection::ToAgent); !reported) co_return reported;
    if (text.size() >= kWriteBlock) {
      // A long frame goes on as its own item, not copied into the block; the reader gives its
      // room back as it is taken.
      if (auto sent = co_await flush(run); !sent) co_return sent;
      co_return co_await send(run, caller_.take(text));
    }
    block_.append(text);
    block_.push_back('\n');
    co_return base::Result<void>{};
  }

  asio::awaitable<base::Result<void>> add(const Run& run, std::string&& text) {
    if (text.size() < kWriteBlock) co_return co_await add(run, std::string_view(text));
    if (auto reported = co_await report(run, text, agent::AcpFrameDirection::ToAgent); !reported) co_return reported;
    if (auto sent = co_await flush(run); !sent) co_return sent;
    co_return co_await send(run, std::move(text));
  }

  asio::awaitable<base::Result<void>> flush(const Run& run) {
    if (block_.empty()) co_return base::Result<void>{};
    block_.pop_back();
    std::string text = std::move(block_);
    block_.clear();
    co_return co_await send(run, std::move(text));
  }

 private:
  asio::awaitable<base::Result<void>> send(const Run& run, std::string text) {
    if (!co_await run.to_child->take(text.size())) co_return base::fail("ACP child writer closed");
    auto sent = co_await frames_.send(std::move(text));
    if (!sent) co_return base::fail("ACP child writer closed");
    co_return base::Result<void>{};
  }

  ChildInput& frames_;
  agent::LineReader& caller_;
  std::string block_;
};

asio::awaitable<base::Result<void>> queue_reply(mpsc::Sender<std::string>& replies, std::string text) {
  auto sent = co_await replies.send(std::move(text));
  if (!sent) co_return base::fail("ACP stdout pump closed");
  co_return base::Result<void>{};
}

// Whether a checked caller frame goes to the child as read: a single notification that neither
// the broker (session/cancel withdraws the session's permission requests) nor the interposer
// (initialize announces the caller's compaction support; requests are tracked or rewritten) acts
// on. Responses go to the broker, which takes the answers to the requests it relayed.
bool caller_passes_as_read(const json::ScannedValue& frame, const frame::Envelope& envelope) {
  if (frame.kind != json::Kind::Object) return false;
  if (envelope.id) return false;
  const auto* method = envelope.method;
  if (!method) return false;
  return !method->string_is("session/cancel") && !method->string_is("initialize");
}

// The caller's input, one read at a time: each line checked in one pass; the frames the broker or
// the interposer act on read into a document and given to them; what goes to the child leaves as
// one queue item per read, flushed before anything the caller is answered.
asio::awaitable<base::Result<void>> stdin_pump(std::shared_ptr<Run> run, std::shared_ptr<agent::LineReader> caller,
                                               FrameSender frame_sender, mpsc::Sender<std::string> replies,
                                               permission::Owner owner) {
  ChildInput* frames = frame_sender->get();
  auto executor = co_await asio::this_coro::executor;
  base::async::TaskSet pending(executor);
  auto awaited = std::make_shared<Awaited>(mpsc::unbounded_channel<base::Result<void>>());
  const std::uint64_t caller_number = owner.number();
  std::vector<std::string_view> lines;
  auto scanner = frame::frame_scanner();
  ChildBatch batch_out(*frames, *caller);

  for (;;) {
    if (auto failed = awaited->collect(); !failed) co_return failed;
    auto batch = co_await agent::read_batch(*caller, lines, awaited->wake);
    if (!batch) co_return std::unexpected(std::move(batch.error()));
    if (*batch == agent::LineReader::Batch::Woken) continue;
    if (*batch == agent::LineReader::Batch::End) {
      // End of the caller's input: withdraw the caller's unanswered permission requests toward
      // the child, then let the child see the end of its input once the writer has written what
      // is queued (an agent may answer only then), and let the waiting replies finish.
      run->caller_ended.store(true);
      owner.release();
      frame_sender->reset();
      while (awaited->outstanding > 0) {
        auto finished = co_await awaited->finished.recv();
        --awaited->outstanding;
        if (finished && !*finished) co_return std::move(*finished);
      }
      co_return base::Result<void>{};
    }
    base::Result<void> failed;
    for (std::string_view read : lines) {
      if (agent::LineReader::is_oversized(read)) {
        // Refused whole; the caller hears why and the next line is read as usual.
        base::Error refusal = frame::oversized_line();
        base::log::warn(kTarget, "caller frame refused", {{"error", refusal}});
        if (auto flushed = co_await batch_out.flush(*run); !flushed) co_return flushed;
        auto refused = co_await queue_reply(replies, capabilities::error_response(json::Value(), -32600, refusal.message()));
        if (!refused) co_return refused;
        continue;
      }
      auto checked = frame::check_frame(scanner, read);
      if (!checked) {
        // What the frames before it made of the run still holds.
        failed = base::text::is_valid_utf8(read) ? std::unexpected(std::move(checked.error()))
                                                 : base::fail("stream did not contain valid UTF-8");
        break;
      }
      if (caller_passes_as_read(scanner.top(), *checked)) {
        if (auto added = co_await batch_out.add(*run, read); !added) co_return added;
        continue;
      }

      auto parsed = frame::parse_frame(read);
      if (!parsed) {
        failed = std::unexpected(std::move(parsed.error()));
        break;
      }
      json::Value value = std::move(*parsed);
      const bool batched = value.is_array();
      const std::size_t before = batched ? value.as_array().size() : 1;
      Run& shared = *run;
      const bool left = permission::retain(value, [&shared, caller_number](const json::Value& entry) {
        if (const auto* method = method_of(entry); method && *method == "initialize")
          shared.compaction.store(capabilities::supports_compaction(entry));
        return shared.permissions->ingress(entry, caller_number);
      });
      if (!left) continue;
      std::string text = batched && value.as_array().size() != before ? json::write_compact(value) : std::string(read);

      std::shared_ptr<PodCapabilities> pod = run->pod;
      auto action = co_await PodCapabilities::handle_client_value(std::move(pod), std::move(text), std::move(value));
      base::Result<void> acted;
      if (auto* forward = std::get_if<ClientFrameAction::Forward>(&action.value)) {
        acted = co_await batch_out.add(*run, std::move(forward->text));
      } else if (auto* reply = std::get_if<ClientFrameAction::Reply>(&action.value)) {
        acted = co_await batch_out.flush(*run);
        if (acted) acted = co_await queue_reply(replies, std::move(reply->text));
      } else if (auto* both = std::get_if<ClientFrameAction::ForwardAndReply>(&action.value)) {
        acted = co_await batch_out.add(*run, std::move(both->forward));
        if (acted) acted = co_await batch_out.flush(*run);
        if (acted) acted = co_await queue_reply(replies, std::move(both->reply));
      } else {
        auto& wait = std::get<ClientFrameAction::Wait>(action.value);
        if (wait.forward) acted = co_await batch_out.add(*run, std::move(*wait.forward));
        if (acted) acted = co_await batch_out.flush(*run);
        if (acted) {
          ++awaited->outstanding;
          pending.spawn(pending_reply(std::move(wait.pending), replies, awaited));
        }
      }
      if (!acted) co_return acted;
      if (auto collected = awaited->collect(); !collected) co_return collected;
    }
    if (auto flushed = co_await batch_out.flush(*run); !flushed) co_return flushed;
    if (!failed) co_return failed;
  }
}

// ---- stdout pump ----

std::string withdrawal_notice(const std::string& relay_id) {
  std::string text = R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":)";
  json::quote(relay_id, text);
  text += "}}";
  return text;
}

// Routes one child frame toward the caller; returns the text to write, or none.
std::optional<std::string> child_frame(Run& run, std::string line, json::Value value) {
  auto forward = run.pod->handle_agent_value(line, value);
  if (forward.kind == capabilities::CallbackForward::Kind::Consumed) return std::nullopt;
  std::string text = forward.kind == capabilities::CallbackForward::Kind::Unchanged ? std::move(line)
                                                                                    : std::move(forward.text);

  const bool batch = value.is_array();
  const bool compaction = run.compaction.load();
  bool changed = false;
  auto keep = [&](json::Value& entry) {
    const auto* method = method_of(entry);
    const bool permission_request = method && *method == "session/request_permission" && entry.find("id");
    if (!run.permissions->request_in_batch(entry, run.permissions->remote_owner(), batch)) {
      changed = true;
      return false;
    }
    // A relayed request now carries the broker's id in place of the agent's.
    if (permission_request) changed = true;
    if (!compaction && capabilities::compaction_notification(entry)) {
      changed = true;
      return false;
    }
    return true;
  };
  if (auto* entries = value.if_array()) {
    json::Array kept;
    kept.reserve(entries->size());
    for (auto& entry : *entries)
      if (keep(entry)) kept.push_back(std::move(entry));
    if (kept.empty()) return std::nullopt;
    *entries = std::move(kept);
  } else if (!keep(value)) {
    return std::nullopt;
  }
  if (changed) return json::write_compact(value);
  return text;
}

// Whether `name` is `literal`, compared in a few loads of fixed size rather than a call per frame.
template <std::size_t N>
bool named(std::string_view name, const char (&literal)[N]) {
  return name.size() == N - 1 && json::same_bytes(name.data(), literal, N - 1);
}

bool compaction_update(const json::Scanner& scanner, const json::MemberSpan* params) {
  if (!params || params->kind != json::Kind::Object) return false;
  const auto* update = scanner.nested_member(params->value, "update");
  if (!update || update->kind != json::Kind::Object) return false;
  const auto* kind = scanner.nested_member(update->value, "sessionUpdate");
  if (!kind || kind->kind != json::Kind::String) return false;
  return kind->string_is("compaction_update") || kind->string_is("compaction_summary_chunk");
}

// Whether a checked child frame goes to the caller as read: a single request or notification that
// neither the interposer (host-served requests, responses it observes, compaction updates the
// caller did not ask for) nor the broker (permission requests and their withdrawals) acts on.
bool passes_as_read(const Run& run, const json::Scanner& scanner, const frame::Envelope& envelope) {
  if (scanner.top().kind != json::Kind::Object) return false;
  if (!envelope.method) return false;
  std::string scratch;
  const std::string_view name = envelope.method->string_text(scratch);
  const bool request = envelope.id != nullptr;
  if (named(name, "$/cancel_request") || named(name, "session/request_permission")) return false;
  if (request && (named(name, "fs/read_text_file") || named(name, "fs/write_text_file") || named(name, "elicitation/create")))
    return false;
  if (!request && named(name, "session/update") && !run.compaction.load() && compaction_update(scanner, envelope.params))
    return false;
  return true;
}

// What the caller gets besides the child's frames: withdrawal notices and host replies. A
// collector takes them off their channels; the stdout pump, the only writer of the caller's
// output, writes them between two child reads, waking a read in flight to do so. Both run on the
// run's strand.
struct Notes {
  struct Note {
    std::string text;
    bool reported;  // host replies are shown to the observer, withdrawals are not
  };
  mpsc::Receiver<std::string> retirements;
  mpsc::Receiver<std::string> replies;
  bool retirements_open = true;
  bool replies_open = true;
  std::deque<Note> ready;
  agent::ReadWake read;
  // Once the child's output has ended, the pump waits here for the host replies still to come;
  // withdrawals that come later have no request left to withdraw toward the caller.
  asio::steady_timer idle;
  bool waiting = false;
  bool closing = false;
  // The child has exited and its output is still open after the grace (a process it left behind
  // holds it): the reading ends as at the end of the output.
  bool abandoned = false;

  Notes(const asio::any_io_executor& executor, mpsc::Receiver<std::string> r, mpsc::Receiver<std::string> p)
      : retirements(std::move(r)), replies(std::move(p)), idle(executor) {}

  // Tells the stdout pump that there is more to write, or that the replies ended.
  void notify() {
    read.wake();
    if (waiting) {
      waiting = false;
      idle.cancel();
    }
  }

  // What is still queued on the channels, taken without waiting.
  void drain() {
    while (retirements_open) {
      auto relay_id = retirements.try_recv();
      if (!relay_id) break;
      ready.push_back({withdrawal_notice(*relay_id), false});
    }
    while (replies_open) {
      auto reply = replies.try_recv();
      if (!reply) break;
      ready.push_back({std::move(*reply), true});
    }
  }
};

asio::awaitable<void> collect_notes(std::shared_ptr<Notes> notes) {
  while (notes->retirements_open || notes->replies_open) {
    auto next = co_await base::async::select(base::async::when(notes->retirements_open, notes->retirements),
                                             base::async::when(notes->replies_open, notes->replies));
    if (next.index() == 0) {
      auto& relay_id = std::get<0>(next);
      if (!relay_id) {
        notes->retirements_open = false;
        continue;
      }
      if (notes->closing) continue;
      notes->ready.push_back({withdrawal_notice(*relay_id), false});
    } else {
      auto& reply = std::get<1>(next);
      if (!reply) {
        notes->replies_open = false;
        notes->notify();
        continue;
      }
      notes->ready.push_back({std::move(*reply), true});
    }
    notes->notify();
  }
}

asio::awaitable<base::Result<void>> write_notes(const Run& run, agent::LineWriter& out, Notes& notes) {
  std::string block;
  while (!notes.ready.empty()) {
    Notes::Note note = std::move(notes.ready.front());
    notes.ready.pop_front();
    if (note.reported) {
      if (auto reported = co_await report(run, note.text, agent::AcpFrameDirection::ToCaller); !reported) co_return reported;
    }
    block += note.text;
    block += '\n';
  }
  if (block.empty()) co_return base::Result<void>{};
  co_return co_await out.write_lines(block);
}

// The child's output, one read at a time: each complete line checked in one pass, routed, and the
// lines that go on written to the caller in one write. Frames the interposer or the broker act on
// are read into a document; every other one goes on as read.
class CallerOutput final : public agent::OutputRoute {
 public:
  CallerOutput(Run& run, agent::LineWriter& out, Notes& notes) : run_(run), out_(out), notes_(notes) {}

  base::Result<void> failed;
  // The fault is the frame's own: what the frames before it made of the run still goes out.
  bool flush_first = false;

  void oversized() override { base::log::warn(kTarget, "agent frame refused", {{"error", frame::oversized_line()}}); }

  bool malformed(std::string_view, base::Error error) override {
    failed = std::unexpected(std::move(error));
    flush_first = true;
    return false;
  }

  Routed frame(std::string_view line, const json::Scanner& scanner, const frame::Envelope& envelope) override {
    routed_.reset();
    text_ = line;
    if (!passes_as_read(run_, scanner, envelope)) {
      auto value = frame::parse_frame(line);
      if (!value) {
        failed = std::unexpected(std::move(value.error()));
        flush_first = true;
        return Routed::Stop;
      }
      routed_ = child_frame(run_, std::string(line), std::move(*value));
      if (!routed_) return Routed::Next;
      text_ = *routed_;
    }
    // The observer hears of it first, and a long frame off the run is written at once: both wait.
    if (run_.observer) return Routed::Pending;
    if (join_run()) return Routed::Next;
    if (text_.size() >= kWriteBlock) return Routed::Pending;
    add_to_block();
    return Routed::Next;
  }

  asio::awaitable<bool> pending() override {
    if (run_.observer) {
      if (auto reported = co_await report(run_, text_, agent::AcpFrameDirection::ToCaller); !reported) {
        failed = std::move(reported);
        co_return false;
      }
    }
    if (run_.observer && join_run()) co_return true;
    if (text_.size() < kWriteBlock) {
      add_to_block();
      co_return true;
    }
    if (run_begin_ != nullptr) {
      block_.append(run_begin_, run_end_);
      block_.push_back('\n');
      run_begin_ = nullptr;
    }
    // A long frame goes out as it is, not copied into the block.
    if (!block_.empty()) {
      if (auto written = co_await out_.write_lines(block_); !written) {
        failed = std::move(written);
        co_return false;
      }
      block_.clear();
    }
    if (auto written = co_await out_.write_line(text_); !written) {
      failed = std::move(written);
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> read_done() override {
    auto written = co_await flush();
    if (!written) failed = std::move(written);
    co_return written.has_value();
  }

  asio::awaitable<bool> before_read() override {
    if (notes_.abandoned) co_return false;
    if (notes_.ready.empty()) co_return true;
    auto written = co_await write_notes(run_, out_, notes_);
    if (!written) failed = std::move(written);
    co_return written.has_value();
  }

  // Writes what the read's frames left: the frames that go on from the reader's buffer, or the block.
  asio::awaitable<base::Result<void>> flush() {
    const char* begin = std::exchange(run_begin_, nullptr);
    if (begin != nullptr) {
      const std::string_view frames(begin, static_cast<std::size_t>(run_end_ - begin));
      co_return co_await out_.write_line(frames);
    }
    if (!block_.empty()) {
      auto written = co_await out_.write_lines(block_);
      block_.clear();
      co_return written;
    }
    co_return base::Result<void>{};
  }

 private:
  Run& run_;
  agent::LineWriter& out_;
  Notes& notes_;
  // Frames that go on as read and follow one another in the reader's buffer, each after the line
  // feed of the one before, leave from that buffer: [run_begin_, run_end_) holds them but the
  // last one's line feed. The first frame that cannot join moves them into the block.
  const char* run_begin_ = nullptr;
  const char* run_end_ = nullptr;
  std::string block_;
  // The frame routed last: the interposer's text for it, if it rewrote it, and what goes out.
  std::optional<std::string> routed_;
  std::string_view text_;

  // A frame that goes on as read right after the run joins it in the reader's buffer.
  bool join_run() {
    if (routed_ || !block_.empty() || (run_begin_ != nullptr && text_.data() != run_end_ + 1)) return false;
    if (run_begin_ == nullptr) run_begin_ = text_.data();
    run_end_ = text_.data() + text_.size();
    return true;
  }
  // Any other frame shorter than a write block is copied into the block, after the run.
  void add_to_block() {
    if (run_begin_ != nullptr) {
      block_.append(run_begin_, run_end_);
      block_.push_back('\n');
      run_begin_ = nullptr;
    }
    block_.append(text_);
    block_.push_back('\n');
  }
};

asio::awaitable<base::Result<void>> stdout_pump(std::shared_ptr<Run> run, std::shared_ptr<agent::LineWriter> out,
                                                std::shared_ptr<agent::LineReader> child, std::shared_ptr<Notes> notes,
                                                mpsc::Sender<Event> events) {
  CallerOutput caller(*run, *out, *notes);
  auto ended = co_await agent::read_output(*child, caller, &notes->read);
  const bool abandoned = ended && notes->abandoned && caller.failed.has_value();
  if (!abandoned && (!ended || *ended == agent::OutputEnd::Stopped)) {
    // A failed write or report ends the pump at once; after a line that is not a frame (or not
    // UTF-8), what the frames before it made of the run still goes out.
    if (ended && !caller.flush_first) co_return std::move(caller.failed);
    if (auto written = co_await caller.flush(); !written) co_return written;
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    co_return std::move(caller.failed);
  }
  // The child's output ended. Withdrawals already queued still belong to the caller, and so do
  // the host's replies until their queue closes: the supervision closes it once the child has
  // exited (the stdin pump ends or is stopped).
  (void)events.try_send(Event{Task::ChildOutputEnded, base::Result<void>{}, false, std::nullopt});
  notes->drain();
  notes->closing = true;
  for (;;) {
    if (auto written = co_await write_notes(*run, *out, *notes); !written) co_return written;
    if (!notes->replies_open) co_return base::Result<void>{};
    notes->idle.expires_at(asio::steady_timer::time_point::max());
    notes->waiting = true;
    (void)co_await notes->idle.async_wait(asio::as_tuple(asio::use_awaitable));
    notes->waiting = false;
  }
}

// Once the child has exited, its output gets this long to end; a process it left behind may hold
// it open for good.
constexpr std::chrono::milliseconds kOutputGrace{2000};

// Ends the reading of the child's output after the grace, unless it ended by itself before.
asio::awaitable<void> abandon_output_after_grace(std::shared_ptr<Notes> notes) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kOutputGrace);
  co_await timer.async_wait(asio::use_awaitable);
  notes->abandoned = true;
  notes->read.wake();
}

// The run's one sequence: every task of the run goes through one strand of the context, so that
// the run's state is touched by one thread at a time and hand-offs between its tasks need no lock
// and wake no other thread.
asio::any_io_executor session_strand(const asio::any_io_executor& current) {
  if (const auto* strand = current.target<asio::strand<asio::io_context::executor_type>>())
    return asio::make_strand(strand->get_inner_executor());
  return asio::make_strand(current);
}

// A descriptor of our own for one of the process's standard streams. Asynchronous I/O makes a
// description non-blocking, and the inherited one is shared with others (the caller's terminal,
// the agent's stderr under 2>&1), so pipes and terminals are opened anew; anything else (a
// socket, a regular file) is duplicated, and main restores its flags at exit.
int private_description(int fd, int access) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Non-blocking open: a pipe whose other end is gone must not make the open wait.
    const int reopened = ::open(path.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (reopened >= 0) return reopened;
  }
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// The agent's pipes are the run's own. At the default 64 KiB a frame of that size never fits: each
// costs a partial write and a wait for the other side. They hold 1 MiB, or what the system lets
// an unprivileged process ask for; so does the caller's output when it is a pipe.
constexpr int kPipeBytes = 1024 * 1024;
// One read of either reader: a quarter of such a pipe, so that a frame of 64 KiB comes in one read
// and a flood of short ones in few, while the readers' buffers stay small.
constexpr std::size_t kReadBytes = 256 * 1024;

}  // namespace

asio::awaitable<base::Result<void>> run(agent::AgentCommand command) {
  co_return co_await run_with_observer(std::move(command), std::nullopt);
}

asio::awaitable<base::Result<void>> run_with_observer(agent::AgentCommand command, std::optional<agent::AcpFrameObserver> observer) {
  const int caller_in = private_description(STDIN_FILENO, O_RDONLY);
  if (caller_in < 0) co_return std::unexpected(base::Error::from_errno(errno));
  const int caller_out = private_description(STDOUT_FILENO, O_WRONLY);
  if (caller_out < 0) {
    const int err = errno;
    ::close(caller_in);
    co_return std::unexpected(base::Error::from_errno(err));
  }
  co_return co_await run_with_io(std::move(command), std::move(observer), caller_in, caller_out);
}

asio::awaitable<base::Result<void>> run_with_io(agent::AgentCommand command, std::optional<agent::AcpFrameObserver> observer,
                                                int caller_in, int caller_out) {
  const auto executor = session_strand(co_await asio::this_coro::executor);
  auto caller_reader = std::make_shared<agent::LineReader>(executor, caller_in);
  caller_reader->set_read_size(kReadBytes);
  // A frame of 64 KiB then goes to the caller in one write, not a part and a wait for the rest.
  base::process::size_pipe(caller_out, kPipeBytes);
  auto caller_writer = std::make_shared<agent::LineWriter>(executor, caller_out);

  command.pipe_bytes = kPipeBytes;
  auto spawned = agent::spawn_acp_child(executor, std::move(command));
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  auto child = std::make_shared<base::process::Child>(std::move(*spawned));
  // Known to a signal that ends the program for the length of the run; the run's own end leaves
  // the child to its usual course.
  struct Enlisted {
    base::process::ProcessGroupGuard guard;
    ~Enlisted() { guard.disarm(); }
  } enlisted{base::process::ProcessGroupGuard(child->id())};
  auto child_stdin = child->take_stdin();
  if (!child_stdin) co_return base::fail("child stdin unavailable");
  auto child_stdout = child->take_stdout();
  if (!child_stdout) co_return base::fail("child stdout unavailable");

  auto [frame_tx, frame_rx] = mpsc::channel<std::string>(kFrameQueue);
  auto [reply_tx, reply_rx] = mpsc::channel<std::string>(kReplyQueue);
  auto frames = std::make_shared<ChildInput>(std::move(frame_tx));

  auto pod = PodCapabilities::from_env(executor, frames);
  if (!pod) co_return std::unexpected(std::move(pod.error()));

  auto run = std::make_shared<Run>();
  run->pod = std::move(*pod);
  run->permissions = run->pod->permissions;
  run->observer = std::move(observer);

  permission::Owner owner = run->permissions->owner(true);
  auto retirements = owner.take_retirements();

  auto [event_tx, event_rx] = mpsc::unbounded_channel<Event>();
  base::async::TaskSet input_tasks(executor);
  base::async::TaskSet writer_tasks(executor);
  base::async::TaskSet output_tasks(executor);
  base::async::TaskSet grace_tasks(executor);

  auto frame_sender = std::make_shared<std::shared_ptr<ChildInput>>(std::move(frames));
  input_tasks.spawn(supervised(stdin_pump(run, std::move(caller_reader), frame_sender, std::move(reply_tx), std::move(owner)),
                               Task::StdinPump, event_tx, frame_sender));
  // The stdin pump now holds the only lasting sender of the frame queue.
  frame_sender.reset();

  writer_tasks.spawn(supervised(agent::write_child(std::move(*child_stdin), std::move(frame_rx), run->permissions->take_settlements(),
                                            [budget = run->to_child, pod = run->pod](const std::string& item) {
                                              budget->give_back(item.size());
                                              pod->answer_written(item);
                                            }),
                                Task::ChildWriter, event_tx, nullptr));

  auto child_reader = std::make_shared<agent::LineReader>(std::move(*child_stdout));
  child_reader->set_read_size(kReadBytes);
  auto notes = std::make_shared<Notes>(executor, std::move(retirements), std::move(reply_rx));
  output_tasks.spawn(collect_notes(notes));
  output_tasks.spawn(supervised(stdout_pump(run, caller_writer, std::move(child_reader), notes, event_tx),
                                Task::StdoutPump, event_tx, nullptr));
  output_tasks.spawn(wait_child(child, event_tx));

  bool stdout_ended = false;
  bool output_ended = false;
  bool stdin_ended = false;
  auto task_failure = [](Event& event) -> base::Error {
    if (event.abnormal) return base::Error(failure_text(event.task), std::move(event.result.error()));
    return std::move(event.result.error());
  };
  // Notes one event of a task other than the child's exit; false when it ends the run. Once the
  // child has exited, only the stdout pump's end still decides: the writer and the stdin pump may
  // be stopped, and what they report then is of no consequence.
  bool child_exited = false;
  auto note = [&](Event& event) {
    if (event.task == Task::ChildOutputEnded) output_ended = true;
    if (event.task == Task::StdoutPump) stdout_ended = output_ended = true;
    if (event.task == Task::StdinPump) stdin_ended = true;
    if (child_exited && event.task != Task::StdoutPump) return true;
    return event.result.has_value();
  };
  for (;;) {
    auto event = co_await event_rx.recv();
    if (!event) co_return base::fail("ACP stdio supervision closed");
    if (event->task != Task::ChildExit) {
      if (!note(*event)) co_return std::unexpected(task_failure(*event));
      continue;
    }
    if (!event->result) co_return std::unexpected(std::move(event->result.error()));
    const auto status = *event->status;
    child_exited = true;

    // The child is gone: nothing more can be written to it, nor answered.
    writer_tasks.abort_all();
    run->pod->child_input_ended();
    // Every answer it wrote is read before the replies still waiting for one are given up, for
    // as long as the grace allows.
    if (!output_ended) grace_tasks.spawn(abandon_output_after_grace(notes));
    while (!output_ended) {
      auto next = co_await event_rx.recv();
      if (!next) co_return base::fail("ACP stdio supervision closed");
      if (next->task == Task::ChildExit) continue;
      if (!note(*next)) co_return std::unexpected(task_failure(*next));
    }
    run->pod->retire_pending_calls();
    // A caller still connected has nowhere left to send to; a caller that has finished gets the
    // replies it waits for, after which its pump ends and the reply queue closes.
    if (!stdin_ended && !run->caller_ended.load()) input_tasks.abort_all();
    while (!stdout_ended) {
      auto next = co_await event_rx.recv();
      if (!next) co_return base::fail("ACP stdio supervision closed");
      if (next->task == Task::ChildExit) continue;
      if (!note(*next)) co_return std::unexpected(task_failure(*next));
    }
    if (status.success()) co_return base::Result<void>{};
    co_return base::fail("ACP child exited with " + status.to_string());
  }
}

}  // namespace bridge::stdio

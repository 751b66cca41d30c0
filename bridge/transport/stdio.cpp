#include "bridge/transport/stdio.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/select.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task_set.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "bridge/capabilities/history.hpp"
#include "bridge/capabilities/initialize.hpp"
#include "bridge/capabilities/pod_capabilities.hpp"
#include "bridge/frame/frame.hpp"
#include "bridge/permission/broker.hpp"
#include "bridge/transport/lines.hpp"

namespace bridge::transport::stdio {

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
// Lines read ahead by a reader task; with the 8 KiB read buffers this bounds what a run holds.
constexpr std::size_t kLineQueue = 64;
// Child lines written to the caller in one go when they are already waiting.
constexpr std::size_t kWriteBatch = 64;
constexpr std::size_t kWriteBlock = 64 * 1024;

// One read: a line, the end of input (none), or a read error.
using Line = base::Result<std::optional<std::string>>;

// Queues count bytes as well as items: long lines must not multiply what a run holds. A text
// takes a share of the budget by its size, the whole budget at most, so one text always fits.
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

std::size_t line_size(const Line& line) { return line && *line ? (*line)->size() : 0; }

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
  std::optional<AcpFrameObserver> observer;
  // The caller's input ended: the stdin pump only waits for its pending replies now.
  std::atomic<bool> caller_ended{false};
  // Bytes of caller lines read ahead, of frames queued for the child, of child lines read ahead.
  std::shared_ptr<ByteBudget> caller_lines = std::make_shared<ByteBudget>();
  std::shared_ptr<ByteBudget> to_child = std::make_shared<ByteBudget>();
  std::shared_ptr<ByteBudget> child_lines = std::make_shared<ByteBudget>();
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

asio::awaitable<base::Result<void>> report(const Run& run, std::string_view text, AcpFrameDirection direction) {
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

// The one reader of a stream: feeds its lines to a channel so that pumps can wait on several
// sources without a read in flight.
asio::awaitable<void> read_lines(std::shared_ptr<LineReader> reader, mpsc::Sender<Line> lines,
                                 std::shared_ptr<ByteBudget> budget) {
  for (;;) {
    auto line = co_await reader->next();
    if (!co_await budget->take(line_size(line))) co_return;
    // An over-long line was skipped: reading goes on.
    const bool last = line ? !*line : !frame::is_oversized_line(line.error());
    auto sent = co_await lines.send(std::move(line));
    if (!sent || last) co_return;
  }
}

// ---- stdin pump ----

asio::awaitable<void> pending_reply(PendingClientResponse pending, mpsc::Sender<std::string> replies,
                                    mpsc::Sender<base::Result<void>> done) {
  base::Result<void> result;
  try {
    auto text = co_await PendingClientResponse::resolve(std::move(pending));
    auto sent = co_await replies.send(std::move(text));
    if (!sent) result = base::fail("ACP stdout pump closed");
  } catch (const std::exception& e) {
    result = base::fail("ACP pending reply task failed", base::Error(e.what()));
  }
  (void)done.try_send(std::move(result));
}

asio::awaitable<base::Result<void>> queue_for_child(const Run& run, ChildInput& frames, std::string text) {
  if (auto reported = co_await report(run, text, AcpFrameDirection::ToAgent); !reported) co_return reported;
  if (!co_await run.to_child->take(text.size())) co_return base::fail("ACP child writer closed");
  auto sent = co_await frames.send(std::move(text));
  if (!sent) co_return base::fail("ACP child writer closed");
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> queue_reply(mpsc::Sender<std::string>& replies, std::string text) {
  auto sent = co_await replies.send(std::move(text));
  if (!sent) co_return base::fail("ACP stdout pump closed");
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> stdin_pump(std::shared_ptr<Run> run, mpsc::Receiver<Line> lines,
                                               FrameSender frame_sender, mpsc::Sender<std::string> replies,
                                               permission::Owner owner) {
  ChildInput* frames = frame_sender->get();
  auto executor = co_await asio::this_coro::executor;
  base::async::TaskSet pending(executor);
  auto [done_tx, done_rx] = mpsc::unbounded_channel<base::Result<void>>();
  std::size_t outstanding = 0;
  const std::uint64_t caller = owner.number();

  for (;;) {
    auto next = co_await base::async::select(lines, base::async::when(outstanding > 0, done_rx));
    if (next.index() == 1) {
      --outstanding;
      auto& finished = std::get<1>(next);
      if (finished && !*finished) co_return std::move(*finished);
      continue;
    }
    auto& read = std::get<0>(next);
    if (read) run->caller_lines->give_back(line_size(*read));
    if (read && !*read && frame::is_oversized_line(read->error())) {
      // Refused whole; the caller hears why and the next line is read as usual.
      base::log::warn(kTarget, "caller frame refused", {{"error", read->error()}});
      auto refused = co_await queue_reply(
          replies, capabilities::error_response(json::Value(), -32600, read->error().message()));
      if (!refused) co_return refused;
      continue;
    }
    if (read && !*read) co_return std::unexpected(std::move(read->error()));
    if (!read || !**read) {
      // End of the caller's input: withdraw the caller's unanswered permission requests toward
      // the child, then let the child see the end of its input once the writer has written what
      // is queued (an agent may answer only then), and let the waiting replies finish.
      run->caller_ended.store(true);
      owner.release();
      frame_sender->reset();
      while (outstanding > 0) {
        auto finished = co_await done_rx.recv();
        --outstanding;
        if (finished && !*finished) co_return std::move(*finished);
      }
      co_return base::Result<void>{};
    }
    std::string line = std::move(***read);

    auto parsed = frame::validate_frame(line);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    json::Value value = std::move(*parsed);
    const bool batch = value.is_array();
    const std::size_t before = batch ? value.as_array().size() : 1;
    Run& shared = *run;
    const bool left = permission::retain(value, [&shared, caller](const json::Value& entry) {
      if (const auto* method = method_of(entry); method && *method == "initialize")
        shared.compaction.store(capabilities::supports_compaction(entry));
      return shared.permissions->ingress(entry, caller);
    });
    if (!left) continue;
    std::string text = batch && value.as_array().size() != before ? json::write_compact(value) : std::move(line);

    std::shared_ptr<PodCapabilities> pod = run->pod;
    auto action = co_await PodCapabilities::handle_client_value(std::move(pod), std::move(text), std::move(value));
    base::Result<void> acted;
    if (auto* forward = std::get_if<ClientFrameAction::Forward>(&action.value)) {
      acted = co_await queue_for_child(*run, *frames, std::move(forward->text));
    } else if (auto* reply = std::get_if<ClientFrameAction::Reply>(&action.value)) {
      acted = co_await queue_reply(replies, std::move(reply->text));
    } else if (auto* both = std::get_if<ClientFrameAction::ForwardAndReply>(&action.value)) {
      acted = co_await queue_for_child(*run, *frames, std::move(both->forward));
      if (acted) acted = co_await queue_reply(replies, std::move(both->reply));
    } else {
      auto& wait = std::get<ClientFrameAction::Wait>(action.value);
      if (wait.forward) acted = co_await queue_for_child(*run, *frames, std::move(*wait.forward));
      if (acted) {
        ++outstanding;
        pending.spawn(pending_reply(std::move(wait.pending), replies, done_tx));
      }
    }
    if (!acted) co_return acted;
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

asio::awaitable<base::Result<void>> flush_block(LineWriter& out, std::string& block) {
  if (block.empty()) co_return base::Result<void>{};
  auto written = co_await out.write_lines(block);
  block.clear();
  co_return written;
}

asio::awaitable<base::Result<void>> write_to_caller(const Run& run, LineWriter& out, const std::string& text) {
  if (auto reported = co_await report(run, text, AcpFrameDirection::ToCaller); !reported) co_return reported;
  co_return co_await out.write_line(text);
}

asio::awaitable<base::Result<void>> stdout_pump(std::shared_ptr<Run> run, std::shared_ptr<LineWriter> out,
                                                mpsc::Receiver<Line> child_lines,
                                                mpsc::Receiver<std::string> retirements,
                                                mpsc::Receiver<std::string> replies, mpsc::Sender<Event> events) {
  bool retirements_open = true;
  bool replies_open = true;
  for (;;) {
    auto next = co_await base::async::select(base::async::when(retirements_open, retirements), child_lines,
                                             base::async::when(replies_open, replies));
    if (next.index() == 0) {
      auto& relay_id = std::get<0>(next);
      if (!relay_id) {
        retirements_open = false;
        continue;
      }
      const std::string notice = withdrawal_notice(*relay_id);
      if (auto written = co_await out->write_line(notice); !written) co_return written;
    } else if (next.index() == 2) {
      auto& reply = std::get<2>(next);
      if (!reply) {
        replies_open = false;
        continue;
      }
      if (auto written = co_await write_to_caller(*run, *out, *reply); !written) co_return written;
    } else {
      // Child output: this line and whatever more is already read go out in one write.
      std::optional<Line> read = std::move(std::get<1>(next));
      std::string block;
      bool ended = false;
      for (std::size_t taken = 0;;) {
        if (read) run->child_lines->give_back(line_size(*read));
        const bool refused = read && !*read && frame::is_oversized_line(read->error());
        if (refused) {
          base::log::warn(kTarget, "agent frame refused", {{"error", read->error()}});
        } else if (read && !*read) {
          if (auto written = co_await flush_block(*out, block); !written) co_return written;
          co_return std::unexpected(std::move(read->error()));
        }
        if (refused) {
          // Nothing to write for a refused line.
        } else if (!read || !**read) {
          ended = true;
          break;
        } else {
          std::string line = std::move(***read);
          auto parsed = frame::validate_frame(line);
          if (!parsed) {
            if (auto written = co_await flush_block(*out, block); !written) co_return written;
            co_return std::unexpected(std::move(parsed.error()));
          }
          if (auto text = child_frame(*run, std::move(line), std::move(*parsed))) {
            if (auto reported = co_await report(*run, *text, AcpFrameDirection::ToCaller); !reported) co_return reported;
            if (text->size() >= kWriteBlock) {
              // A long frame goes out as it is, not copied into the block.
              if (auto written = co_await flush_block(*out, block); !written) co_return written;
              if (auto written = co_await out->write_line(*text); !written) co_return written;
            } else {
              block += *text;
              block += '\n';
            }
          }
        }
        if (++taken >= kWriteBatch || block.size() >= kWriteBlock) break;
        auto more = child_lines.try_recv();
        if (!more) {
          if (more.error() == mpsc::TryRecvError::Disconnected) {
            ended = true;
          }
          break;
        }
        read.emplace(std::move(*more));
      }
      if (auto written = co_await flush_block(*out, block); !written) co_return written;
      if (!ended) continue;
      // The child's output ended. Withdrawals already queued still belong to the caller, and so
      // do the host's replies until their queue closes: the supervision closes it once the child
      // has exited (the stdin pump ends or is stopped).
      (void)events.try_send(Event{Task::ChildOutputEnded, base::Result<void>{}, false, std::nullopt});
      while (retirements_open) {
        auto relay_id = retirements.try_recv();
        if (!relay_id) break;
        const std::string notice = withdrawal_notice(*relay_id);
        if (auto written = co_await out->write_line(notice); !written) co_return written;
      }
      while (replies_open) {
        auto reply = co_await replies.recv();
        if (!reply) break;
        if (auto written = co_await write_to_caller(*run, *out, *reply); !written) co_return written;
      }
      co_return base::Result<void>{};
    }
  }
}

asio::any_io_executor runtime_executor(const asio::any_io_executor& current) {
  // The host runs on a strand; the bridge's tasks get strands of their own on the same context.
  if (const auto* strand = current.target<asio::strand<asio::io_context::executor_type>>())
    return strand->get_inner_executor();
  return current;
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

}  // namespace

asio::awaitable<base::Result<void>> run(AgentCommand command) {
  co_return co_await run_with_observer(std::move(command), std::nullopt);
}

asio::awaitable<base::Result<void>> run_with_observer(AgentCommand command, std::optional<AcpFrameObserver> observer) {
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

asio::awaitable<base::Result<void>> run_with_io(AgentCommand command, std::optional<AcpFrameObserver> observer,
                                                int caller_in, int caller_out) {
  const auto executor = runtime_executor(co_await asio::this_coro::executor);
  auto caller_reader = std::make_shared<LineReader>(executor, caller_in);
  auto caller_writer = std::make_shared<LineWriter>(executor, caller_out);

  auto spawned = spawn_acp_child(executor, std::move(command));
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

  auto [caller_line_tx, caller_line_rx] = mpsc::channel<Line>(kLineQueue);
  input_tasks.spawn(read_lines(caller_reader, std::move(caller_line_tx), run->caller_lines));
  auto frame_sender = std::make_shared<std::shared_ptr<ChildInput>>(std::move(frames));
  input_tasks.spawn(supervised(stdin_pump(run, std::move(caller_line_rx), frame_sender, std::move(reply_tx), std::move(owner)),
                               Task::StdinPump, event_tx, frame_sender));
  // The stdin pump now holds the only lasting sender of the frame queue.
  frame_sender.reset();

  writer_tasks.spawn(supervised(write_child(std::move(*child_stdin), std::move(frame_rx), run->permissions->take_settlements(),
                                            [budget = run->to_child](std::size_t size) { budget->give_back(size); }),
                                Task::ChildWriter, event_tx, nullptr));

  auto child_reader = std::make_shared<LineReader>(std::move(*child_stdout));
  auto [child_line_tx, child_line_rx] = mpsc::channel<Line>(kLineQueue);
  output_tasks.spawn(read_lines(child_reader, std::move(child_line_tx), run->child_lines));
  output_tasks.spawn(supervised(stdout_pump(run, caller_writer, std::move(child_line_rx), std::move(retirements),
                                            std::move(reply_rx), event_tx),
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

    // The child is gone: nothing more can be written to it.
    writer_tasks.abort_all();
    // Every answer it wrote is read before the replies still waiting for one are given up.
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

}  // namespace bridge::transport::stdio

/*
 * Turns runner events into JSON lines and passes them through two queues, each emptied by its own
 * detached thread. The record methods build a line and offer it to the first queue; write_records
 * appends it to the file and then passes it to the second, from which write_output copies it to
 * the mirror descriptor. A flush request travels the same path as the lines, so its
 * acknowledgement means that everything ahead of it has been dealt with. When the last handle
 * goes, the first queue closes, is drained, and then closes the second.
 */
#include "runner/lifecycle/log.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/async/oneshot.hpp"
#include "base/async/time.hpp"
#include "base/json/json.hpp"
#include "base/uuid/uuid.hpp"
#include "runner/lifecycle/file_sink.hpp"
#include "runner/state/store.hpp"
#include "runner/state/version.hpp"

namespace runner::lifecycle {

namespace {

namespace json = base::json;

// A line, or a flush request whose acknowledgement the mirror sends once it got that far.
struct Message {
  std::string line;
  std::optional<base::async::oneshot::Sender<bool>> ack;
  std::uint64_t lost_before = 0;  // lines the mirror missed since the last one it took
};

// Bounded FIFO shared by producers and one consumer thread; never waits on the producer side.
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}

  // False when full or closed; the message is then destroyed (a flush request's waiter released).
  bool try_push(Message message) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(message));
    }
    // Notified after the lock is released, so the woken consumer does not run straight into a held
    // mutex.
    ready_.notify_one();
    return true;
  }

  // The next message; nothing once the queue is closed and drained.
  std::optional<Message> pop() {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so a message pushed or a close made before this
    // call is not missed.
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    // Tests the items and not closed_, so messages accepted before the close are still handed out.
    if (items_.empty()) return std::nullopt;
    Message m = std::move(items_.front());
    items_.pop_front();
    return m;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Message> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

// pthread_setname_np refuses a longer name outright, hence the cut: "runner-lifecycle-log" becomes
// "runner-lifecycl". The zero-filled array supplies the terminator.
void name_thread(const char* name) {
  // Linux keeps 15 bytes of a thread name.
  char shortened[16] = {};
  for (std::size_t i = 0; i < 15 && name[i]; ++i) shortened[i] = name[i];
  pthread_setname_np(pthread_self(), shortened);
}

// Continues after short writes and interrupts. Any other error gives up the rest of this line, and
// the caller goes on with the next one.
void write_line(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The line that tells a reader of standard error how many lines it did not get; it stands
// right before the next line that did get through.
std::string lost_line(const std::optional<std::string>& runner_id, std::uint64_t lost) {
  json::Object o;
  o.set("at", runner::state::iso8601_now());
  o.set("event", "stderr_lines_dropped");
  o.set("runner_id", runner_id ? json::Value(*runner_id) : json::Value(nullptr));
  o.set("dropped", lost);
  std::string line = json::write_compact(json::Value(std::move(o)));
  line.push_back('\n');
  return line;
}

// Has a thread of its own so that a reader who stops draining the descriptor blocks only this
// loop. The mirror queue then fills up and write_records counts the loss, while the file keeps
// growing.
void write_output(std::shared_ptr<Queue> mirror, int fd, std::optional<std::string> runner_id) {
  name_thread("runner-log-stderr");
  while (auto m = mirror->pop()) {
    // The queue is first in, first out, so the lines ahead of this request have been handled by
    // now.
    if (m->ack) {
      (void)m->ack->send(true);
      continue;
    }
    if (m->lost_before > 0) write_line(fd, lost_line(runner_id, m->lost_before));
    write_line(fd, m->line);
  }
}

// Takes its arguments by value because the detached thread outlives the call that starts it.
void write_records(std::shared_ptr<Queue> records, std::filesystem::path path, int mirror_fd,
                   std::optional<std::shared_future<void>> gate, std::optional<std::string> runner_id,
                   std::shared_ptr<std::atomic<std::uint64_t>> mirror_dropped) {
  name_thread("runner-lifecycle-log");
  std::optional<FileSink> sink;
  // If the file cannot be opened, sink stays empty and the lines still go to the mirror.
  if (!path.empty()) sink = FileSink::open(path);
  auto mirror = std::make_shared<Queue>(kQueueSlots);
  try {
    // Starting a thread can throw, and an exception leaving this thread function would terminate
    // the process.
    std::thread(write_output, mirror, mirror_fd, std::move(runner_id)).detach();
  } catch (...) {
    mirror->close();  // everything offered to the mirror is lost from now on
  }
  if (gate) gate->wait();
  std::uint64_t lost = 0;  // since the mirror last took a line
  while (auto m = records->pop()) {
    // Read before the move below, which empties the message even when the push is refused.
    const bool line = !m->ack;
    // A FileSink must not be used after a failure, so it is dropped here and later lines reach
    // only the mirror.
    if (line && sink && !sink->record(m->line)) sink.reset();
    if (line) m->lost_before = lost;
    // If two lines are refused and the third is accepted, the third carries lost_before = 2, and
    // the mirror reports 2 dropped lines right before it. An accepted flush request leaves the
    // count alone, since it prints nothing that could carry it.
    if (mirror->try_push(std::move(*m))) {
      if (line) lost = 0;
    } else if (line) {
      ++lost;
      mirror_dropped->fetch_add(1, std::memory_order_seq_cst);
    }
  }
  // Reached once the record queue is closed and drained; the mirror thread then writes what it
  // still holds and ends.
  mirror->close();
}

std::optional<json::Value> uuid_or_null_value(std::string_view text) {
  if (auto id = canonical_uuid(text)) return json::Value(*id);
  return std::nullopt;
}

// An id that does not parse as a UUID is logged as null instead of as its raw text.
json::Value uuid_member(std::string_view text) {
  if (auto v = uuid_or_null_value(text)) return std::move(*v);
  return json::Value(nullptr);
}

template <class T>
json::Value optional_member(const std::optional<T>& v) {
  if (!v) return json::Value(nullptr);
  return json::Value(*v);
}

json::Object head(std::string_view event) {
  json::Object o;
  // The largest record, "process_spawned", has 11 members.
  o.reserve(12);
  o.set("at", runner::state::iso8601_now());
  o.set("event", event);
  return o;
}

}  // namespace

namespace detail {

// What the handles share; the record queue closes when the last handle goes, which ends the writer.
struct Shared {
  std::shared_ptr<Queue> records;  // null when the writer thread could not be started
  std::atomic<std::uint64_t> dropped{0};
  // Lines written to the file but missing from standard error (the mirror's queue was full).
  std::shared_ptr<std::atomic<std::uint64_t>> mirror_dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  ~Shared() {
    // This does not wait for the detached writer, which drains the queue on its own. Whoever needs
    // the last lines written before the process exits has to await flush first.
    if (records) records->close();
  }
};

}  // namespace detail

// These texts become the "event" member of each line, so changing one changes the log format. The
// switch has no default, which lets a compiler warn about an enumerator left out; a value outside
// the enumeration gives "unknown".
std::string_view wire_name(Event event) {
  switch (event) {
    case Event::ConnectAttempt: return "connect_attempt";
    case Event::Registered: return "registered";
    case Event::ConnectFailedTransport: return "connect_failed_transport";
    case Event::ConnectFailedTimeout: return "connect_failed_timeout";
    case Event::ConnectFailedProtocol: return "connect_failed_protocol";
    case Event::Disconnected: return "disconnected";
    case Event::ReconnectWait: return "reconnect_wait";
    case Event::OperatorStop: return "operator_stop";
    case Event::StdinEof: return "stdin_eof";
    case Event::TeardownComplete: return "teardown_complete";
    case Event::TeardownFailed: return "teardown_failed";
    case Event::TeardownTimeout: return "teardown_timeout";
    case Event::DockerUnavailable: return "docker_unavailable";
    case Event::DockerSetupFailed: return "docker_setup_failed";
    case Event::InventoryBusy: return "inventory_busy";
    case Event::CommandRefused: return "command_refused";
    case Event::OutgoingQueueFull: return "outgoing_queue_full";
    case Event::FrameWriteFailed: return "frame_write_failed";
    case Event::OwnerFailed: return "owner_failed";
  }
  return "unknown";
}

std::optional<std::string> canonical_uuid(std::string_view text) {
  auto id = base::uuid::Uuid::parse(text);
  if (!id) return std::nullopt;
  return id->to_string();
}

LifecycleLog LifecycleLog::create(std::string_view runner_id, const std::filesystem::path& state_dir,
                                  std::chrono::milliseconds flush_limit) {
  LogOptions options;
  options.flush_limit = flush_limit;
  // A variable that is set but empty gives an empty path: no file is opened, and lines go only to
  // the mirror.
  if (const char* path = std::getenv("VRELL_RUNNER_LIFECYCLE_LOG")) {
    options.path = std::filesystem::path(path);
  } else {
    options.path = state_dir / kLogFileName;
  }
  const char* debug = std::getenv("VRELL_RUNNER_DEBUG");
  options.debug = debug && std::string_view(debug) == "1";
  return with_options(runner_id, std::move(options));
}

LifecycleLog LifecycleLog::with_options(std::string_view runner_id, LogOptions options) {
  auto shared = std::make_shared<detail::Shared>();
  auto records = std::make_shared<Queue>(kQueueSlots);
  // Empty when runner_id is not a UUID. emit and projection then write nothing, while the other
  // records carry a null runner_id.
  auto id = canonical_uuid(runner_id);
  try {
    // The thread gets the queue and the counter but not `shared` itself. Holding that would keep
    // ~Shared from running, so the queue would never close and the thread never end.
    std::thread(write_records, records, options.path, options.mirror_fd, options.writer_gate, id,
                shared->mirror_dropped)
        .detach();
    // Set only after the thread has started, so a non-null queue always has a consumer.
    shared->records = std::move(records);
  } catch (...) {
    // No writer: every record counts as dropped.
  }
  return LifecycleLog(std::move(shared), std::move(id), options.debug, options.flush_limit);
}

LifecycleLog LifecycleLog::disabled(std::string_view runner_id) {
  // Without a record queue, offer counts each line as dropped and flush returns at once, so the
  // limit given here is never waited for.
  return LifecycleLog(std::make_shared<detail::Shared>(), canonical_uuid(runner_id), false,
                      std::chrono::milliseconds(250));
}

// Never waits: a missing writer and a full or closed queue both just raise the count.
void LifecycleLog::offer(std::string line) const {
  if (!shared_->records || !shared_->records->try_push(Message{std::move(line), std::nullopt}))
    shared_->dropped.fetch_add(1, std::memory_order_seq_cst);
}

namespace {
// Compact JSON escapes line breaks inside strings, so the newline added here is the only one and
// each record stays on one line.
std::string to_line(json::Object o) {
  std::string line;
  line.reserve(128);
  json::write_compact(json::Value(std::move(o)), line);
  line.push_back('\n');
  return line;
}
}  // namespace

void LifecycleLog::emit(Event event, std::uint32_t attempt, std::uint64_t backoff_ms,
                        std::optional<std::uint16_t> close_code) const {
  if (!runner_id_) return;
  auto o = head(wire_name(event));
  o.set("runner_id", *runner_id_);
  o.set("attempt", attempt);
  o.set("backoff_ms", backoff_ms);
  o.set("close_code", optional_member(close_code));
  offer(to_line(std::move(o)));
}

void LifecycleLog::projection(const runner::protocol::AssignmentProjection& p) const {
  if (!runner_id_) return;
  auto o = head("assignment_state");
  o.set("runner_id", *runner_id_);
  o.set("agent_id", uuid_member(p.agent_id));
  o.set("assignment_id", uuid_member(p.assignment_id));
  o.set("state", runner::protocol::to_value(p.state));
  o.set("exit_code", optional_member(p.exit_code));
  o.set("signal", optional_member(p.signal));
  offer(to_line(std::move(o)));
}

void LifecycleLog::control_frame(std::string_view direction, std::string_view kind,
                                 std::optional<std::string_view> command_id, std::uint64_t connection,
                                 std::uint64_t bytes) const {
  // Tested first, so that with debug off a frame costs no JSON work and is not counted as dropped.
  if (!debug_) return;
  auto o = head("control_frame");
  o.set("runner_id", optional_member(runner_id_));
  o.set("direction", direction);
  o.set("kind", kind);
  // A frame without a command id and one whose id is not a UUID both show null.
  o.set("command_id", command_id ? uuid_member(*command_id) : json::Value(nullptr));
  o.set("connection", connection);
  o.set("bytes", bytes);
  offer(to_line(std::move(o)));
}

void LifecycleLog::spawn(const runner::protocol::AssignmentStart& start, std::uint32_t pid,
                         std::optional<std::string> executable_sha256) const {
  auto o = head("process_spawned");
  o.set("runner_id", optional_member(runner_id_));
  o.set("agent_id", uuid_member(start.agent_id));
  o.set("assignment_id", uuid_member(start.assignment_id));
  o.set("command_id", uuid_member(start.command_id));
  o.set("launch_epoch", start.launch_epoch);
  o.set("pid", pid);
  o.set("runner_version", runner::state::kVersion);
  o.set("runner_revision", optional_member(runner::state::checked_revision(runner::state::revision())));
  o.set("executable_sha256", optional_member(executable_sha256));
  offer(to_line(std::move(o)));
}

void LifecycleLog::capture(std::string_view agent_id, std::string_view assignment_id,
                           std::optional<std::uint32_t> launch_epoch, const runner::protocol::LogCaptureHealth& out,
                           const runner::protocol::LogCaptureHealth& err) const {
  auto o = head("capture_health");
  o.set("runner_id", optional_member(runner_id_));
  o.set("agent_id", uuid_member(agent_id));
  o.set("assignment_id", uuid_member(assignment_id));
  o.set("launch_epoch", optional_member(launch_epoch));
  o.set("stdout", runner::protocol::to_value(out));
  o.set("stderr", runner::protocol::to_value(err));
  offer(to_line(std::move(o)));
}

// Makes a best effort and reports nothing: it returns the same way when the lines are written,
// when there is no writer, when the queue is full and when the limit passes.
boost::asio::awaitable<void> LifecycleLog::flush() const {
  if (!shared_->records) co_return;
  auto [tx, rx] = base::async::oneshot::make<bool>();
  // The request needs one of the 32 slots like any line, so with a full queue flush returns
  // without waiting.
  if (!shared_->records->try_push(Message{{}, std::move(tx)})) co_return;
  // The limit keeps a blocked file or mirror from holding up the caller; with 250 ms, that is the
  // longest wait asked for, however many lines are still queued.
  auto wait = base::async::timeout(flush_limit_, rx.recv());
  (void)co_await std::move(wait);
}

std::uint64_t LifecycleLog::dropped() const { return shared_->dropped.load(); }

std::uint64_t LifecycleLog::mirror_dropped() const { return shared_->mirror_dropped->load(); }

}  // namespace runner::lifecycle

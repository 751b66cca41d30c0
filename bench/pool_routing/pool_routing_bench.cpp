// Routing overhead of the worker pool and the resident memory of an idle worker slot.
//
// N sessions each send M prompts at once through the pool to echo agents (the SDK agent of the
// bridge tests); the same prompts are then sent to N agents driven directly over their pipes. The
// difference, divided by the frames that crossed (one prompt in; update, answer and session
// snapshot out), is the routing overhead per frame. Memory: the bridge's own resident growth per
// idle worker, and the agent child's resident size. Times on a loaded machine are noisy, so the
// bench also gives what the routing process itself spent per frame through the pool: CPU time and
// context switches (its own threads only; the agents are other processes).
//
//   bench_pool_routing [sessions] [prompts] [agent.mjs] [threads]
//
// `threads` runs the pool's io_context on that many threads (default 1, as vrell-acp does).

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async/runtime.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "bridge/agent/child_lines.hpp"
#include "bridge/pool/workers.hpp"

namespace {

namespace w = bridge::pool;
using base::json::Value;
using Clock = std::chrono::steady_clock;

// Turns a parse failure into an exception, so the setup and run code below can use the value
// without checking it.
Value parse(const std::string& text) {
  auto v = base::json::parse(text);
  if (!v) throw std::runtime_error("bad json: " + text);
  return *v;
}

// VmRSS of a process in KiB.
long resident_kib(const std::string& pid) {
  // The pid is spliced in as text, so "self" reads this process and a number reads an agent child.
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  // A process whose status cannot be read, or has no VmRSS line, counts as 0 rather than ending
  // the run.
  return 0;
}

std::string session_uuid(int i) {
  // 24 fixed characters, 12 zero-padded digits and the terminator make 37; session 3 ends in
  // 000000000003.
  char text[37];
  std::snprintf(text, sizeof text, "bbbbbbbb-0000-4000-8000-%012d", i);
  return text;
}

// The id is serialised as JSON, so a string gets its quotes and escapes. The native session id is
// spliced in raw and must need no escaping.
std::string prompt(const Value& id, const std::string& native, int turn) {
  return R"({"jsonrpc":"2.0","id":)" + base::json::write_compact(id) +
         R"(,"method":"session/prompt","params":{"sessionId":")" + native + R"(","prompt":[{"type":"text","text":"turn )" +
         std::to_string(turn) + R"("}]}})";
}

const char* kInit = R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})";
const char* kNew = R"({"jsonrpc":"2.0","id":"new","method":"session/new","params":{"cwd":"/","mcpServers":[]}})";

using OutputRx = base::async::mpsc::Receiver<w::ChildOutput>;

// Takes a fixed number of outputs without looking at them, so the caller must know how many are
// due: with fewer it keeps waiting, and extra ones stay queued for the next reader.
boost::asio::awaitable<void> drain(OutputRx& rx, std::size_t items) {
  for (std::size_t i = 0; i < items; ++i) {
    auto item = co_await rx.recv();
    if (!item) throw std::runtime_error("pool output closed");
  }
}

// Takes the pool handle and the text by value because it is spawned detached and may run after the
// loop that started it has moved on. Routing works on the parsed frame, while the worker is sent
// the original text.
boost::asio::awaitable<void> route_and_write(std::shared_ptr<w::Workers> pool, std::string text) {
  Value frame = parse(text);
  auto worker = co_await pool->route(frame, true);
  if (!worker) throw std::runtime_error(worker.error().message());
  auto guard = pool->unsent(*worker, frame);
  auto written = co_await guard.write(std::move(text));
  if (!written) throw std::runtime_error(written.error().message());
}

// CPU seconds and context switches of this process so far.
struct Usage {
  // Both fields are running totals since the process started, so only the difference of two
  // readings means something.
  double cpu = 0;
  long switches = 0;
};
Usage usage_now() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  // Joins whole seconds and microseconds: 2 s and 500000 us give 2.5.
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  // User plus system time, and voluntary plus involuntary switches.
  return {secs(r.ru_utime) + secs(r.ru_stime), r.ru_nvcsw + r.ru_nivcsw};
}

// The time and usage cover the prompt phase alone; the two memory figures are taken after setup
// and before the first prompt, while the workers are idle.
struct PoolRun {
  double seconds = 0;
  Usage used;
  long bridge_kib_per_slot = 0;
  long child_kib = 0;
};

// Sets the sessions up one after another, reads memory, then releases all prompts together and
// times them until the last output. Nothing else may read `rx` meanwhile, since the outputs are
// matched to steps by order and count alone.
boost::asio::awaitable<PoolRun> through_pool(std::shared_ptr<w::Workers> pool, OutputRx& rx, int sessions, int prompts) {
  PoolRun run;
  // Read when the pool exists but no session has been set up, so the growth measured later leaves
  // out the pool's fixed cost.
  const long before = resident_kib("self");
  std::vector<std::string> natives;
  std::vector<w::WorkerPtr> workers;
  for (int i = 0; i < sessions; ++i) {
    // The setup carries the same request id, such as s0, as the session/new frame built below, and
    // is handed over before that frame is routed.
    const std::string setup = R"({"type":"sessionSetup","requestId":"s)" + std::to_string(i) +
                              R"(","connectionId":"11111111-1111-4111-8111-111111111111","sessionId":")" +
                              session_uuid(i) + R"(","source":null})";
    if (!pool->receive_setup(parse(setup))) throw std::runtime_error("setup refused");
    const std::string create = R"({"jsonrpc":"2.0","id":"s)" + std::to_string(i) +
                               R"(","method":"session/new","params":{"cwd":"/","mcpServers":[]}})";
    Value frame = parse(create);
    auto worker = co_await pool->route(frame, true);
    if (!worker) throw std::runtime_error(worker.error().message());
    // The protocol wants initialize answered before session/new. It is written straight to the
    // worker that routing returned, not routed itself.
    auto init_written = co_await (*worker)->write(std::string(kInit));
    if (!init_written) throw std::runtime_error("initialize not written");
    // Takes the initialize answer off the queue, so that the next output received is the answer to
    // session/new.
    co_await drain(rx, 1);
    auto guard = pool->unsent(*worker, frame);
    auto written = co_await guard.write(create);
    if (!written) throw std::runtime_error("session/new not written");
    auto answer = co_await rx.recv();
    if (!answer) throw std::runtime_error("pool output closed");
    // Prompts must name the session by the id the agent chose, not by the uuid used in the setup.
    natives.push_back(parse(answer->text).find("result")->find("sessionId")->as_string());
    workers.push_back(*worker);
  }
  // An average in whole KiB, rounded by integer division: growth of 1002 KiB over 4 sessions gives
  // 250. Needs at least one session.
  run.bridge_kib_per_slot = (resident_kib("self") - before) / sessions;
  for (const auto& worker : workers) run.child_kib += resident_kib(std::to_string(worker->pid()));
  run.child_kib /= sessions;

  auto executor = co_await boost::asio::this_coro::executor;
  const Usage before_run = usage_now();
  const auto start = Clock::now();
  for (int i = 0; i < sessions; ++i) {
    for (int turn = 0; turn < prompts; ++turn) {
      // Session and turn together keep ids distinct across the whole pool: p0-1 and p1-0.
      Value id("p" + std::to_string(i) + "-" + std::to_string(turn));
      // Spawned rather than awaited, so no prompt waits for an earlier one to be answered.
      boost::asio::co_spawn(executor, route_and_write(pool, prompt(id, natives[i], turn)), boost::asio::detached);
    }
  }
  // Three outputs per prompt: 4 sessions of 200 prompts give 2400. The clock stops on this count,
  // so it must change if the agent sends more or fewer messages per turn.
  co_await drain(rx, static_cast<std::size_t>(sessions) * prompts * 3);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const Usage after_run = usage_now();
  run.used = {after_run.cpu - before_run.cpu, after_run.switches - before_run.switches};
  co_return run;
}

// One agent driven over its pipes.
struct DirectAgent {
  // Shared between the agent list and the running coroutine. The line reader owns the output pipe,
  // so all reading goes through `lines`.
  DirectAgent(std::shared_ptr<base::process::Child> c, base::process::Pipe i, base::process::Pipe o)
      : child(std::move(c)), in(std::move(i)), lines(std::move(o)) {}
  std::shared_ptr<base::process::Child> child;
  base::process::Pipe in;
  bridge::agent::ChildLines lines;
  std::string native;
};

// Reads until the response with this id arrives and drops every other line, so requests must be
// awaited in the order they are sent. `lines` is held by reference and must outlive the wait.
boost::asio::awaitable<Value> answer_to(bridge::agent::ChildLines& lines, std::string id) {
  for (;;) {
    auto line = co_await lines.next();
    if (!line || !*line) throw std::runtime_error("agent output ended");
    Value v = parse(**line);
    const Value* i = v.find("id");
    // A request from the agent may carry an id too; only a message without a method is a response.
    if (i && !v.find("method") && i->is_string() && i->as_string() == id) co_return v;
  }
}

// Goes through the same initialize and session/new handshake as the pool side, each step awaited,
// so the agent is ready before any timing starts.
boost::asio::awaitable<std::shared_ptr<DirectAgent>> direct_setup(base::process::Command command) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto child = base::process::spawn(executor, command);
  if (!child) throw std::runtime_error(child.error().message());
  auto shared = std::make_shared<base::process::Child>(std::move(*child));
  auto in = shared->take_stdin();
  auto out = shared->take_stdout();
  auto agent = std::make_shared<DirectAgent>(shared, std::move(*in), std::move(*out));
  (void)co_await bridge::agent::write_child_line(agent->in, kInit);
  (void)co_await answer_to(agent->lines, "init");
  (void)co_await bridge::agent::write_child_line(agent->in, kNew);
  Value created = co_await answer_to(agent->lines, "new");
  agent->native = created.find("result")->find("sessionId")->as_string();
  co_return agent;
}

// M prompts at once, then every line back until the M answers arrived.
boost::asio::awaitable<void> direct_run(std::shared_ptr<DirectAgent> agent, int prompts,
                                        base::async::mpsc::Sender<int> done) {
  // Ids need only be unique within one agent here, since each has its own pipes. Reading starts
  // once all prompts are written.
  for (int turn = 0; turn < prompts; ++turn) {
    const std::string text = prompt(Value("d" + std::to_string(turn)), agent->native, turn);
    (void)co_await bridge::agent::write_child_line(agent->in, text);
  }
  for (int answered = 0; answered < prompts;) {
    auto line = co_await agent->lines.next();
    if (!line || !*line) throw std::runtime_error("agent output ended");
    Value v = parse(**line);
    // Updates carry a method and are read but not counted. Every line is still parsed, so that
    // cost is part of the direct time.
    if (!v.find("method") && v.find("id")) ++answered;
  }
  (void)co_await done.send(1);
}

boost::asio::awaitable<double> directly(base::process::Command command, int sessions, int prompts) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<std::shared_ptr<DirectAgent>> agents;
  for (int i = 0; i < sessions; ++i) {
    auto agent = co_await direct_setup(command);
    agents.push_back(std::move(agent));
  }
  // Room for one completion per agent, so a finished run need not wait for the receiver.
  auto [done_tx, done_rx] = base::async::mpsc::channel<int>(static_cast<std::size_t>(sessions));
  const auto start = Clock::now();
  for (auto& agent : agents) boost::asio::co_spawn(executor, direct_run(agent, prompts, done_tx), boost::asio::detached);
  // One completion per agent, in whatever order they finish, so the time is that of the slowest.
  for (int i = 0; i < sessions; ++i) (void)co_await done_rx.recv();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Signal 9 goes out after the clock is read, so stopping the agents is not timed.
  for (auto& agent : agents) (void)agent->child->kill_group(9);
  co_return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::stoi(argv[1]) : 4;
  const int prompts = argc > 2 ? std::stoi(argv[2]) : 200;
  // An empty third argument also selects the default agent, which lets a thread count be given
  // alone: 4 200 "" 2.
  const std::string agent = argc > 3 && *argv[3] ? argv[3] : std::string(VRELL_SOURCE_DIR) + "/bridge/tests/agents/workers_agent.mjs";
  const std::size_t threads = argc > 4 ? std::stoul(argv[4]) : 1;
  base::process::Command command(VRELL_NODE);
  command.arg(agent);

  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = threads, .blocking_threads = 2});
  auto [tx, rx] = base::async::mpsc::channel<w::ChildOutput>(256);
  auto pool = w::Workers::create(runtime.executor(), command, tx,
                                 w::Settings{static_cast<std::uint64_t>(sessions), static_cast<std::uint64_t>(sessions),
                                             std::chrono::seconds(3600)});
  if (!pool) {
    std::cerr << pool.error().message() << "\n";
    return 1;
  }
  // The pool run completes and shutdown is called before the direct agents start, so the two timed
  // phases do not overlap.
  PoolRun pooled = runtime.block_on(through_pool(*pool, rx, sessions, prompts));
  (*pool)->shutdown();

  // The agents are started exactly as the pool starts its workers.
  auto launch = w::process::Template::from_command(command);
  if (!launch) return 1;
  const double direct = runtime.block_on(directly(launch->command(std::nullopt), sessions, prompts));

  // The three outputs plus the prompt itself: 4 sessions of 200 prompts make 3200 frames. The same
  // divisor serves both sides, which keeps the per-frame figures comparable.
  const double frames = static_cast<double>(sessions) * prompts * 4;
  std::printf("pool_routing: %d sessions x %d prompts (%.0f frames), %zu io thread(s)\n", sessions, prompts, frames, threads);
  std::printf("  through the pool: %.3f s (%.1f us/frame)\n", pooled.seconds, pooled.seconds * 1e6 / frames);
  std::printf("  agents directly:  %.3f s (%.1f us/frame)\n", direct, direct * 1e6 / frames);
  // With 3200 frames, 0.64 s through the pool against 0.48 s directly gives 50 us per frame. Noise
  // can make this negative.
  std::printf("  routing overhead: %.1f us/frame\n", (pooled.seconds - direct) * 1e6 / frames);
  std::printf("  routing process through the pool: %.1f us CPU/frame, %.2f context switches/frame\n",
              pooled.used.cpu * 1e6 / frames, static_cast<double>(pooled.used.switches) / frames);
  std::printf("  resident per idle worker slot: bridge %ld KiB, agent child %ld KiB\n", pooled.bridge_kib_per_slot,
              pooled.child_kib);
  return 0;
}

// CPU used by idle supervision with 1, 64 and 512 agent owners (one clock for all of them, whose
// one inventory read a second stands for the pass of every owner with nothing to watch), and the
// latency from an assignment_start to its `running` projection.
//   bench_runner_supervision [seconds per idle run, default 5]

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "runner/owner/registry.hpp"
#include "runner/persistence/record.hpp"

namespace {

using namespace runner::owner;
using namespace runner::protocol;
using Clock = std::chrono::steady_clock;

// Passed to the registry as its link. The runtime may call send on one of its own threads while
// main sits in wait_running, so mutex_ guards running_.
class Sink : public Link {
 public:
  std::uint64_t generation() const override { return 1; }
  void send(const RunnerEvent& event) override {
    std::lock_guard lock(mutex_);
    // p is null when the event holds another kind, so other events and other states are dropped. A
    // second Running would overwrite the first time.
    if (auto* p = std::get_if<AssignmentProjection>(&event.kind); p && p->state == AssignmentState::Running) {
      running_ = Clock::now();
      cv_.notify_all();
    }
  }
  void mark_closed() override {}
  // The predicate makes this return at once if Running arrived before the call. It yields the time
  // stored by send, so the waiter's own wake-up delay is not counted. There is no timeout.
  Clock::time_point wait_running() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return running_.has_value(); });
    return *running_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> running_;
};

// User plus system time of the whole process, all threads together: 1.25 s user and 0.5 s system
// give 1.75.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The pid keeps concurrent runs apart, and remove_all clears what an earlier process with the same
// pid left. canonical needs an existing path, so it comes after the directory is created.
std::filesystem::path fresh(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return std::filesystem::canonical(dir);
}

// The publisher goes to the caller, so the sending end of the watch outlives this function.
// Callers declare it before the registry, which is therefore destroyed first.
std::unique_ptr<Owners> registry(base::async::Runtime& rt, const std::filesystem::path& dir, std::shared_ptr<Link> link,
                                 std::optional<LinkPublisher>& publisher) {
  auto [tx, rx] = base::async::watch::make<LinkPtr>(std::move(link));
  publisher.emplace(std::move(tx));
  auto store = runner::persistence::Store::create(dir);
  Shared shared{runner::lifecycle::LifecycleLog::disabled("bench"), "bench", dir, true, false, std::move(*store),
                std::move(rx), Durations{}};
  auto owners = rt.block_on(Owners::create(std::move(shared), rt.executor()));
  if (!owners) {
    std::fprintf(stderr, "registry: %s\n", owners.error().message().c_str());
    std::exit(1);
  }
  return std::move(*owners);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  base::async::Runtime rt(base::async::RuntimeOptions{2, 4});

  for (int owners_count : {1, 64, 512}) {
    const auto dir = fresh("bench-supervision-" + std::to_string(owners_count));
    runner::persistence::AgentsFile file;
    for (int i = 0; i < owners_count; ++i) {
      auto r = runner::persistence::AssignmentRecord::make("as-" + std::to_string(i), "ag-" + std::to_string(i), 1);
      // Exited records with distinct agent ids give the owners nothing to watch. They are saved
      // before the registry is created on the same directory.
      r.state = AssignmentState::Exited;
      file.assignments.push_back(std::move(r));
    }
    if (!runner::persistence::AgentsStore(dir).save(file)) return 1;
    std::optional<LinkPublisher> publisher;
    auto owners = registry(rt, dir, std::make_shared<Sink>(), publisher);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let the first ticks pass
    const double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Subtracting leaves start-up out: 0.05 s used over 5 s prints 1.00%. Several busy threads
    // could take it above 100%.
    const double used = cpu_seconds() - before;
    std::printf("idle supervision, %3d owners: %.2f%% of one core\n", owners_count, 100.0 * used / seconds);
    // The registry goes before its directory, and before the next count is measured.
    owners.reset();
    std::filesystem::remove_all(dir);
  }

  const auto dir = fresh("bench-start");
  const auto work = fresh("bench-start-work");
  auto sink = std::make_shared<Sink>();
  std::optional<LinkPublisher> publisher;
  auto owners = registry(rt, dir, sink, publisher);
  AssignmentStart start;
  start.command_id = "c";
  start.assignment_id = "as";
  start.agent_id = "ag";
  start.launch_epoch = 1;
  // The sleep far outlasts the measurement, so the process cannot exit by itself before the kill
  // below.
  start.launch_config.command = {"/bin/sleep", "600"};
  start.launch_config.workdir = work.string();
  const auto t0 = Clock::now();
  if (!owners->dispatch(1, BackendEvent{start})) return 1;
  const auto t1 = sink->wait_running();
  std::printf("assignment_start to running: %.1f ms\n",
              std::chrono::duration<double, std::milli>(t1 - t0).count());
  auto record = runner::persistence::AgentsStore(dir).get("ag");
  // A negative pid signals the whole process group. The tests cover a failed read, an absent
  // record and a record without a pid.
  if (record && *record && (*record)->pid) ::kill(-static_cast<pid_t>(*(*record)->pid), SIGKILL);
  owners.reset();
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(work);
  return 0;
}

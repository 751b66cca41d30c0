// Benchmark of the desktop shell's IPC, run by hand under desktop/tests/with_display: round trips
// of a "now" row and a "task" row from page JavaScript against fetch() of a ~1 KB asset of the
// same custom scheme in the same view (sequential and 32 in flight), and memory growth (PSS of the
// program and its WebKit processes) over 10,000 IPC calls.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/json/json.hpp"
#include "desktop/lib/run.hpp"
#include "desktop/shell/shell.hpp"

const desktop::assets::TableData& quellan_test_assets();

namespace {

// PSS in KiB of a process and all its descendants.
long pss_tree(pid_t root) {
  long total = 0;
  std::vector<pid_t> pids{root};
  for (std::size_t i = 0; i < pids.size(); ++i) {
    DIR* proc = opendir("/proc");
    while (dirent* e = readdir(proc)) {
      pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      if (ppid == pids[i]) pids.push_back(pid);
    }
    closedir(proc);
  }
  for (pid_t pid : pids) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value;
    std::string unit;
    while (rollup >> key) {
      if (key == "Pss:") {
        rollup >> value >> unit;
        total += value;
        break;
      }
      std::getline(rollup, unit);
    }
  }
  return total;
}

const char* kMeasure = R"(
const a = JSON.parse(argsJson);
const ipc = window.__QUELLAN_IPC__;
const ops = {
  now: () => ipc.invoke('is_auto_update_supported'),
  task: () => ipc.invoke('auth_status').catch(() => null),
  fetch: () => fetch('/assets/app-t3st.js').then((r) => r.arrayBuffer()),
};
const op = ops[a.op];
for (let i = 0; i < 200; i++) await op();
const times = [];
if (a.inflight === 1) {
  for (let i = 0; i < a.count; i++) {
    const t = performance.now();
    await op();
    times.push(performance.now() - t);
  }
} else {
  for (let i = 0; i < a.count; i += a.inflight) {
    const batch = [];
    for (let j = 0; j < a.inflight; j++) {
      const t = performance.now();
      batch.push(op().then(() => performance.now() - t));
    }
    times.push(...(await Promise.all(batch)));
  }
}
const start = performance.now();
for (let i = 0; i < 500; i++) await op();
const mean = (performance.now() - start) / 500;
times.sort((x, y) => x - y);
return JSON.stringify({ p50: times[Math.floor(times.length / 2)], p90: times[Math.floor(times.length * 0.9)], mean });
)";

const char* kCalls = R"(
const a = JSON.parse(argsJson);
const ipc = window.__QUELLAN_IPC__;
for (let i = 0; i < a.count; i += 32) {
  const batch = [];
  for (let j = 0; j < 32; j++) batch.push(ipc.invoke(j % 2 ? 'is_auto_update_supported' : 'auth_status').catch(() => null));
  await Promise.all(batch);
}
return 'done';
)";

}  // namespace

int main() {
  auto context = desktop::lib::build_context(quellan_test_assets());
  // The bench page may fetch its own assets, which the shipped policy does not allow.
  auto at = context.csp.find("connect-src ");
  context.csp.insert(at + 12, "app: ");
  auto app = desktop::shell::Application::start(std::move(context), desktop::lib::make_builder());
  auto call = [&](const char* body, const std::string& args) {
    auto result = app->call_js(body, args, std::chrono::minutes(5));
    if (!result) {
      std::cerr << "bench: " << result.error() << "\n";
      std::exit(1);
    }
    return *result;
  };
  auto ready = [&] {
    auto r = app->call_js("return !!(window.testPage && window.testPage.ready);", "{}", std::chrono::seconds(10));
    return r && *r == "true";
  };
  if (!app->iterate_until([&] { return ready(); }, std::chrono::seconds(60))) {
    std::cerr << "bench: the page never became ready\n";
    return 1;
  }
  std::printf("%-6s %-9s %10s %10s %10s\n", "op", "in flight", "p50 ms", "p90 ms", "mean ms");
  for (int inflight : {1, 32}) {
    for (const char* op : {"fetch", "now", "task"}) {
      std::string args = "{\"op\":\"" + std::string(op) + "\",\"inflight\":" + std::to_string(inflight) +
                         ",\"count\":" + std::to_string(inflight == 1 ? 2000 : 6400) + "}";
      auto parsed = base::json::parse(call(kMeasure, args));
      const auto& o = parsed->as_object();
      std::printf("%-6s %-9d %10.3f %10.3f %10.3f\n", op, inflight, o.find("p50")->as_number().as_double(),
                  o.find("p90")->as_number().as_double(), o.find("mean")->as_number().as_double());
    }
  }
  call(kCalls, "{\"count\":1024}");
  app->iterate_until([] { return false; }, std::chrono::seconds(2));
  long before = pss_tree(getpid());
  call(kCalls, "{\"count\":10016}");
  app->iterate_until([] { return false; }, std::chrono::seconds(2));
  long after = pss_tree(getpid());
  std::printf("PSS (program and WebKit processes): %ld KiB before, %ld KiB after 10,000 calls, growth %ld KiB\n",
              before, after, after - before);
  app->iterate_until([] { return false; }, std::chrono::seconds(10));
  std::printf("PSS after 10 s idle: %ld KiB\n", pss_tree(getpid()));
  return 0;
}

// Benchmark of the account commands, run by hand under desktop/tests/with_display: the commands
// from page JavaScript against the same library calls made directly in this process, and memory
// growth over save/logout cycles. The fake backend runs as a node child process on 127.0.0.1.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "desktop/account/account.hpp"
#include "desktop/credentials/credentials.hpp"
#include "desktop/lib/run.hpp"
#include "desktop/shell/shell.hpp"
#include "support/account_backend.hpp"

// Times each account command twice, as an awaited call from the page and as a direct library call,
// and prints the ratio of the medians beside a limit. Then it runs save and logout cycles in the
// page and compares the memory of the process tree before and after. Both halves use one running
// application, one fake backend and one credential directory, which are set up first because the
// configuration file holds the backend's address. Going over a limit shows in the printed row and
// leaves the exit status at 0.
const desktop::assets::TableData& quellan_test_assets();

namespace {

namespace fs = std::filesystem;

// PSS in KiB of a process and its descendants, leaving out the subtree of `skip`.
long pss_tree(pid_t root, pid_t skip) {
  // PSS divides a shared page among the processes that map it, so the sum over the tree does not
  // count shared memory several times.
  long total = 0;
  std::vector<pid_t> pids{root};
  // pids grows while it is walked: one pass over /proc per process found adds its direct children,
  // and later passes add theirs. `skip` is never added, so its children are not reached either.
  for (std::size_t i = 0; i < pids.size(); ++i) {
    DIR* proc = opendir("/proc");
    while (dirent* e = readdir(proc)) {
      pid_t pid = std::atoi(e->d_name);
      // Names that are not numbers come out of atoi as 0.
      if (pid <= 0 || pid == skip) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The command name may itself hold spaces or brackets, so parsing starts after the last ')':
      // the text there reads like "S 1234", state and then parent. A process that has just ended
      // gives an empty line and is passed over.
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state;
      pid_t ppid = 0;
      std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid);
      if (ppid == pids[i]) pids.push_back(pid);
    }
    closedir(proc);
  }
  for (pid_t pid : pids) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key, unit;
    long value;
    while (rollup >> key) {
      if (key == "Pss:") {
        rollup >> value >> unit;
        total += value;
        break;
      }
      // Drops the rest of the line, so the next read starts at a new key. This also gets past the
      // address range at the top.
      std::getline(rollup, unit);
    }
  }
  return total;
}

// p50 in ms of `count` sequential page calls of one command, after a warm-up.
const char* kPage = R"(
const a = JSON.parse(argsJson);
const ipc = window.__QUELLAN_IPC__;
const op = () => ipc.invoke(a.command, a.args);
for (let i = 0; i < 20; i++) await op();
const times = [];
for (let i = 0; i < a.count; i++) {
  const t = performance.now();
  await op();
  times.push(performance.now() - t);
}
times.sort((x, y) => x - y);
return JSON.stringify({ p50: times[Math.floor(times.length / 2)] });
)";

// Emptying the page's event list at the end keeps the events gathered during the cycles from
// counting as growth.
const char* kCycles = R"(
const a = JSON.parse(argsJson);
const ipc = window.__QUELLAN_IPC__;
for (let i = 0; i < a.count; i++) {
  await ipc.invoke('save_api_key', { key: 'good-key' });
  await ipc.invoke('logout');
}
window.testPage.events.length = 0;
return 'done';
)";

// Mirrors kPage so that the medians compare: 20 untimed calls first, then the element at size / 2,
// index 150 of 300. count must be above 0.
double p50_direct(int count, const std::function<void()>& op) {
  for (int i = 0; i < 20; ++i) op();
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    auto t = std::chrono::steady_clock::now();
    op();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  desktop::testing::AccountBackend backend;
  const char* work = std::getenv("QUELLAN_TEST_WORK");
  const fs::path home = fs::path(work ? work : "/tmp") / "credential-home";
  fs::create_directories(home);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // context is built.
  std::ofstream(home / "config") << "VRELL_API_BASE=" << backend.agents_base() << "\n";
  ::setenv("VRELL_HOME", home.c_str(), 1);

  auto context = desktop::lib::build_context(quellan_test_assets());
  auto builder = desktop::lib::make_builder();
  if (!desktop::lib::prepare_network(context, builder)) return 1;
  auto app = desktop::shell::Application::start(std::move(context), std::move(builder));
  // The ten minutes cover a whole script, such as 1,000 cycles in one call. A failure ends the
  // program with status 1.
  auto call = [&](const char* body, const std::string& args) {
    auto result = app->call_js(body, args, std::chrono::minutes(10));
    if (!result) {
      std::cerr << "bench: " << result.error() << "\n";
      std::exit(1);
    }
    return *result;
  };
  // An error or timeout only means not ready yet, and iterate_until asks again.
  auto ready = [&] {
    auto r = app->call_js("return !!(window.testPage && window.testPage.ready);", "{}", std::chrono::seconds(10));
    return r && *r == "true";
  };
  if (!app->iterate_until([&] { return ready(); }, std::chrono::seconds(60))) {
    std::cerr << "bench: the page never became ready\n";
    return 1;
  }
  // args is inserted as finished JSON, and command goes between quotes without escaping, so it
  // must be a plain name.
  auto page = [&](const std::string& command, const std::string& args, int count) {
    std::string text = call(kPage, "{\"command\":\"" + command + "\",\"args\":" + args + ",\"count\":" +
                                       std::to_string(count) + "}");
    return base::json::parse(text)->find("p50")->as_number().as_double();
  };
  const desktop::network::Settings proxy;
  const int n = 300;
  std::printf("%-34s %10s %10s %8s %8s\n", "operation", "page ms", "direct ms", "ratio", "limit");
  // 1.2 ms from the page against 1.0 ms direct is a ratio of 1.2, "ok" under a limit of 1.25.
  auto row = [](const char* name, double page_ms, double direct_ms, double limit) {
    std::printf("%-34s %10.3f %10.3f %8.3f %8.2f %s\n", name, page_ms, direct_ms, page_ms / direct_ms, limit,
                page_ms / direct_ms <= limit ? "ok" : "OVER");
  };
  double save_page = page("save_api_key", "{\"key\":\"good-key\"}", n);
  double save_direct = p50_direct(n, [&] { (void)desktop::account::save_api_key(proxy, home, "good-key"); });
  row("save_api_key", save_page, save_direct, 1.25);
  double mint_page = page("mint_api_key", "{\"sessionToken\":\"bench\"}", n);
  double mint_direct = p50_direct(n, [&] { (void)desktop::account::mint_api_key(proxy, home, "bench"); });
  row("mint_api_key", mint_page, mint_direct, 1.25);
  double status_page = page("auth_status", "{}", 2000);
  // Stands for the bare round trip. auth_status is held against this plus the direct lookup: 0.3
  // ms and 0.1 ms would allow 0.6 ms at the limit of 1.5.
  double now_page = page("is_auto_update_supported", "{}", 2000);
  double status_direct = p50_direct(2000, [&] {
    (void)desktop::credentials::auth_status(desktop::credentials::credential_home("com.quellan.desktop.dev").value());
  });
  row("auth_status vs now-row + discovery", status_page, now_page + status_direct, 1.5);

  // A first 100 cycles let one-time allocations happen before the first reading.
  call(kCycles, "{\"count\":100}");
  // The condition is never true, so the event loop runs for the full two seconds and pending work
  // can finish before memory is read.
  app->iterate_until([] { return false; }, std::chrono::seconds(2));
  // The backend is a child of this process, so its subtree is left out.
  long before = pss_tree(getpid(), backend.pid());
  call(kCycles, "{\"count\":1000}");
  app->iterate_until([] { return false; }, std::chrono::seconds(2));
  long after = pss_tree(getpid(), backend.pid());
  std::printf("PSS (program and WebKit processes): %ld KiB before, %ld KiB after 1,000 save/logout cycles, growth %ld KiB "
              "(limit 1024) %s\n",
              before, after, after - before, after - before <= 1024 ? "ok" : "OVER");
  return 0;
}

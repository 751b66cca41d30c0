// The program's own window and frontend with the real runner manager, driven by JSON lines on
// stdin, for runner_window.test.mjs. The one difference from the program: the page may also reach
// and frame loopback servers (the fakes; a framed page stands in for the agent-hosting domain),
// which the program's policy refuses.
//
//   in:   {"id":1,"js":"<body of an async function>"}
//   out:  {"id":1,"ok":"<its result: a string as it is, else JSON text>"} or {"id":1,"error":<text>}
//         {"ready":true,"pid":<pid>} once the window exists
//
// End of stdin runs the runner's exit clean-up as the program's run events do, then ends with 0.
// Like the program, it finds vrell-runner beside its own executable.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "desktop/lib/run.hpp"
#include "desktop/runner/commands.hpp"
#include "desktop/shell/shell.hpp"

const desktop::assets::TableData& quellan_main_assets();

namespace {

using base::json::Object;
using base::json::Value;

void print(const Value& value) {
  std::string line = base::json::write_compact(value) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// Adds loopback origins to the policy's connect-src and frame-src.
std::string with_loopback(std::string csp) {
  const std::string key = "connect-src ";
  auto at = csp.find(key);
  if (at != std::string::npos) csp.insert(at + key.size(), "http://127.0.0.1:* ws://127.0.0.1:* ");
  const std::string frames = "frame-src ";
  at = csp.find(frames);
  if (at != std::string::npos) csp.insert(at + frames.size(), "http://127.0.0.1:* ");
  return csp;
}

}  // namespace

int main() {
  base::process::ignore_sigpipe();
  auto context = desktop::lib::build_context(quellan_main_assets());
  context.csp = with_loopback(context.csp);
  auto builder = desktop::lib::make_builder();
  if (auto prepared = desktop::lib::prepare_network(context, builder); !prepared) {
    std::cerr << prepared.error() << std::endl;
    return 1;
  }
  auto app = desktop::shell::Application::start(std::move(context), std::move(builder), {});
  // WebKit's stand-in capture devices when the test asks (the machine has no microphone).
  if (const char* mock = std::getenv("QUELLAN_TEST_MOCK_CAPTURE"); mock && std::string(mock) == "1") {
    app->use_mock_capture_devices();
  }

  // Lines arrive on a thread of their own; the main thread keeps the GTK loop running.
  std::mutex mutex;
  std::deque<std::string> lines;
  bool eof = false;
  std::thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
    }
    std::lock_guard lock(mutex);
    eof = true;
  }).detach();

  print(Object{{"ready", true}, {"pid", static_cast<std::int64_t>(::getpid())}});
  for (;;) {
    app->iterate_until([&] {
      std::lock_guard lock(mutex);
      return eof || !lines.empty();
    }, std::chrono::milliseconds(100));
    std::string line;
    {
      std::lock_guard lock(mutex);
      if (lines.empty()) {
        if (eof) break;
        continue;
      }
      line = std::move(lines.front());
      lines.pop_front();
    }
    auto parsed = base::json::parse(line);
    if (!parsed || !parsed->is_object() || !parsed->find("js")) continue;
    const Value id = parsed->find("id") ? *parsed->find("id") : Value();
    auto result = app->call_js(parsed->find("js")->as_string(), "{}", std::chrono::seconds(30));
    if (result) print(Object{{"id", id}, {"ok", *result}});
    else print(Object{{"id", id}, {"error", result.error()}});
  }
  desktop::runner::exit_cleanup(app->handle(), desktop::shell::RunEvent::ExitRequested);
  desktop::runner::exit_cleanup(app->handle(), desktop::shell::RunEvent::Exit);
  std::fflush(stdout);
  std::_Exit(0);
}

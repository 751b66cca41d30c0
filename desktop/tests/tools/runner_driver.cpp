// The desktop's local-runner side without a window: the program's own start-up steps (network
// settings, runner manager with its preference reading, Mac sharing) and command table, driven by
// JSON lines on stdin; answers are JSON lines on stdout.
//
//   in:   {"id":1,"cmd":"runner_enable","args":{"controlUrl":"ws://…"}}
//         {"cleanup":true}     the exit clean-up only (the driver keeps running)
//   out:  {"id":1,"ok":<result>} or {"id":1,"error":<text>}
//         {"ready":true,"pid":<pid>} once, {"cleaned":true} after a clean-up
//
// End of stdin, SIGTERM and SIGINT run the exit clean-up as the program's run events do, then end
// with status 0. Like the program, the driver finds vrell-runner beside its own executable.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "desktop/commands/command_table.hpp"
#include "desktop/context/app_context.hpp"
#include "desktop/lib/run.hpp"
#include "desktop/mac_sharing/manager.hpp"
#include "desktop/runner/commands.hpp"
#include "desktop/shell/app.hpp"

const desktop::assets::TableData& quellan_test_assets();

namespace {

using base::json::Object;
using base::json::Value;

std::mutex print_mutex;

void print(const Value& value) {
  std::lock_guard lock(print_mutex);
  std::string line = base::json::write_compact(value) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

class DriverApp : public desktop::shell::AppHandle {
 public:
  explicit DriverApp(desktop::context::AppContext context) : context_(std::move(context)) {}
  bool emit(std::string_view, const Value&) override { return true; }
  bool emit_to(std::string_view, std::string_view, const Value&) override { return true; }
  void listen(std::string, std::function<void(const std::string&)>) override {}
  desktop::shell::Window* main_window() override { return nullptr; }
  desktop::shell::StateMap& states() override { return states_; }
  base::async::Runtime& runtime() override { return runtime_; }
  const desktop::context::AppContext& context() const override { return context_; }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void exit(int, bool) override {}
  const std::vector<std::string>& launch_args() const override { return args_; }
  bool channel_send(const desktop::shell::ChannelTarget&, std::uint64_t, bool, std::string) override { return true; }

 private:
  desktop::context::AppContext context_;
  desktop::shell::StateMap states_;
  // One async worker: a command that blocked it would hold up every other command.
  base::async::Runtime runtime_{base::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 4}};
  std::vector<std::string> args_;
};

DriverApp* the_app = nullptr;
std::once_flag ending;

[[noreturn]] void end() {
  std::call_once(ending, [] {
    desktop::runner::exit_cleanup(*the_app, desktop::shell::RunEvent::ExitRequested);
    desktop::runner::exit_cleanup(*the_app, desktop::shell::RunEvent::Exit);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  });
  for (;;) ::pause();
}

}  // namespace

int main() {
  base::process::ignore_sigpipe();
  // SIGTERM and SIGINT wake a thread of their own through a pipe (some library threads run with
  // every signal unblocked, so a blocked mask alone would not hold).
  static int wake[2];
  if (::pipe(wake) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = +[](int) {
    char byte = 1;
    (void)!::write(wake[1], &byte, 1);
  };
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  auto context = desktop::lib::build_context(quellan_test_assets());
  desktop::shell::Builder builder;
  if (auto prepared = desktop::lib::prepare_network(context, builder); !prepared) {
    std::cerr << prepared.error() << std::endl;
    return 1;
  }
  auto app = std::make_unique<DriverApp>(std::move(context));
  the_app = app.get();
  app->states().manage(std::make_shared<desktop::mac_sharing::MacSharingManager>());
  for (auto& step : builder.setup) step(*app);

  std::thread([] {
    char byte = 0;
    while (::read(wake[0], &byte, 1) < 0 && errno == EINTR) {
    }
    end();
  }).detach();

  print(Object{{"ready", true}, {"pid", static_cast<std::int64_t>(::getpid())}});
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto parsed = base::json::parse(line);
    if (!parsed || !parsed->is_object()) continue;
    if (parsed->find("cleanup")) {
      desktop::runner::exit_cleanup(*app, desktop::shell::RunEvent::ExitRequested);
      print(Object{{"cleaned", true}});
      continue;
    }
    const Value id = parsed->find("id") ? *parsed->find("id") : Value();
    desktop::shell::Invocation inv;
    inv.command = parsed->find("cmd")->as_string();
    inv.body = parsed->find("args") ? base::json::write_compact(*parsed->find("args")) : "";
    inv.local = true;
    inv.resolver = desktop::shell::Resolver([id](desktop::shell::Response response) {
      auto body = base::json::parse(response.body);
      Value value = body ? *body : Value(response.body);
      print(Object{{"id", id}, {response.status == 200 ? "ok" : "error", value}});
    });
    if (!desktop::commands::desktop_invoke_handler(*app, inv)) print(Object{{"id", id}, {"error", "no such command"}});
  }
  end();
}

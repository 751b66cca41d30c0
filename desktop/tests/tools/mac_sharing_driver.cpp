// Runs the Mac sharing manager without a window: reads commands as JSON lines on stdin and prints
// each answer and each emitted event as one JSON line.
//
//   in:   {"id":1,"cmd":"mac_sharing_enable","args":{"handle":"my-mac"}}
//         {"disconnect":true}          calls mac_sharing::disconnect
//   out:  {"id":1,"ok":<result>} or {"id":1,"error":<text>}
//         {"event":"mac-sharing-request-changed","payload":<list>}
//
// The commands go through the application's own command table (argument checks included). As in
// the application, the proxy settings in effect are read once at start from the data directory
// ($XDG_DATA_HOME/com.quellan.desktop.dev) and the credential home is the desktop's ($VRELL_HOME
// in the tests); the waits come from VRELL_ACP_TEST_DURATIONS.

#include <cstdio>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/async/runtime.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "desktop/commands/command_table.hpp"
#include "desktop/context/app_context.hpp"
#include "desktop/credentials/credentials.hpp"
#include "desktop/mac_sharing/manager.hpp"
#include "desktop/network/settings.hpp"
#include "desktop/shell/app.hpp"

namespace {

using base::json::Object;
using base::json::Value;

std::mutex print_mutex;

const desktop::assets::TableData kNoAssets{};

void print(const Value& value) {
  std::lock_guard lock(print_mutex);
  std::string line = base::json::write_compact(value) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

class DriverApp : public desktop::shell::AppHandle {
 public:
  DriverApp() { context_.product.identifier = "com.quellan.desktop.dev"; }
  bool emit(std::string_view event, const Value& payload) override {
    print(Object{{"event", std::string(event)}, {"payload", payload}});
    return true;
  }
  bool emit_to(std::string_view, std::string_view event, const Value& payload) override { return emit(event, payload); }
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
  desktop::context::AppContext context_{desktop::assets::EmbeddedAssets(kNoAssets)};
  desktop::shell::StateMap states_;
  base::async::Runtime runtime_{base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::vector<std::string> args_;
};

}  // namespace

int main() {
  base::process::ignore_sigpipe();
  auto app = std::make_unique<DriverApp>();
  auto data_dir = desktop::credentials::app_data_dir(app->context().product.identifier);
  if (!data_dir) {
    std::cerr << "mac_sharing_driver: no data directory\n";
    return 1;
  }
  app->states().manage(std::make_shared<desktop::network::NetworkState>(
      *data_dir, desktop::network::load_startup_settings(*data_dir)));
  app->states().manage(std::make_shared<desktop::mac_sharing::MacSharingManager>());
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto parsed = base::json::parse(line);
    if (!parsed || !parsed->is_object()) continue;
    if (parsed->find("disconnect")) {
      desktop::mac_sharing::disconnect(*app);
      print(Object{{"disconnected", true}});
      continue;
    }
    const Value id = parsed->find("id") ? *parsed->find("id") : Value();
    desktop::shell::Invocation inv;
    inv.command = parsed->find("cmd")->as_string();
    inv.body = parsed->find("args") ? base::json::write_compact(*parsed->find("args")) : "";
    inv.resolver = desktop::shell::Resolver([id](desktop::shell::Response response) {
      auto body = base::json::parse(response.body);
      Value value = body ? *body : Value(response.body);
      print(Object{{"id", id}, {response.status == 200 ? "ok" : "error", value}});
    });
    if (!desktop::commands::desktop_invoke_handler(*app, inv)) print(Object{{"id", id}, {"error", "no such command"}});
  }
  std::fflush(stdout);
  std::_Exit(0);
}

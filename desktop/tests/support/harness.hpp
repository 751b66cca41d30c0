#pragma once
// The in-process harness: the real shell, window and test page in this test process, the page's
// own JavaScript driven through the web view. Tests run under with_display.

#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "desktop/shell/shell.hpp"

namespace base::json {
// GoogleTest shows values as their JSON text.
inline void PrintTo(const Value& value, std::ostream* out) { *out << write_compact(value); }
}  // namespace base::json

namespace desktop::testing {

class Harness {
 public:
  // `customize` may add to the program's own builder before the shell starts; `adjust` may change
  // the application context (a test's own content policy).
  explicit Harness(std::vector<std::string> args = {}, std::function<void(shell::Builder&)> customize = {},
                   std::function<void(context::AppContext&)> adjust = {});
  ~Harness();

  shell::Application& app() { return *app_; }
  shell::AppHandle& handle() { return app_->handle(); }
  const context::AppContext& context() { return app_->handle().context(); }

  // Waits until the test page has its listeners in place.
  void wait_ready();
  // Runs an async function body in the page; `argsJson` is its one parameter. The result as JSON;
  // a thrown exception fails the test.
  base::json::Value js(const std::string& body, const base::json::Value& args = base::json::Object{});
  // invoke() from the page: {"ok": value} or {"err": reason}.
  base::json::Value invoke(const std::string& command, const base::json::Value& args = base::json::Object{});
  // The events the test page recorded.
  base::json::Value page_events();
  // Runs the main loop until `done` holds; fails the test after `timeout`.
  void wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Repeats `body` until it answers `expected`.
  void wait_js(const std::string& body, const base::json::Value& expected,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  std::unique_ptr<shell::Application> app_;
};

// The test directory with_display made (XDG homes live under it).
std::string work_dir();

// A plain HTTP server on 127.0.0.1 that answers every request with one page and counts connections.
class PageServer {
 public:
  explicit PageServer(std::string body);
  ~PageServer();
  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::string body_;
  std::thread thread_;
};

}  // namespace desktop::testing

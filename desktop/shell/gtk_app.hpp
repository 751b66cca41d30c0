#pragma once
// Private to the shell: the GTK implementation of the application handle, shared by the shell's
// .cpp files. Includes GTK and WebKit; never include it from outside desktop/shell.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "desktop/shell/shell.hpp"

namespace desktop::shell {

class GtkAppImpl;

class MainWindow final : public Window {
 public:
  MainWindow(GtkWindow* window, WebKitWebView* view) : window_(window), view_(view) {}
  std::string label() const override { return "main"; }
  bool unminimize() override;
  bool show() override;
  bool set_focus() override;
  bool reload() override;
  bool set_zoom(double factor) override;
  GtkWindow* gtk() const { return window_; }
  WebKitWebView* view() const { return view_; }

 private:
  GtkWindow* window_;
  WebKitWebView* view_;
};

class GtkAppImpl final : public AppHandle {
 public:
  GtkAppImpl(context::AppContext context, Builder builder, std::vector<std::string> args);
  ~GtkAppImpl() override;

  // AppHandle
  bool emit(std::string_view event, const base::json::Value& payload) override;
  bool emit_to(std::string_view target, std::string_view event, const base::json::Value& payload) override;
  void listen(std::string event, std::function<void(const std::string&)> handler) override;
  Window* main_window() override { return window_.get(); }
  StateMap& states() override { return states_; }
  base::async::Runtime& runtime() override { return *runtime_; }
  const context::AppContext& context() const override { return context_; }
  void run_on_main(std::function<void()> fn) override;
  void exit(int code, bool restart) override;
  const std::vector<std::string>& launch_args() const override { return launch_args_; }
  std::uint64_t page_generation() const override { return page_generation_.load(); }
  bool channel_send(const ChannelTarget& to, std::uint64_t index, bool binary, std::string data) override;
  // Another page replaced the main window's page: its channels close.
  void page_replaced() { page_generation_.fetch_add(1); }

  // Registers with the session bus; false when another instance runs (then `forward` carried
  // the command line over and `remote_status` holds its answer).
  GApplication* gapp() const { return G_APPLICATION(app_); }
  void build();  // plugins set up, window, menu, first page
  // build(), reporting a failure as "error while building quellan desktop-ng: …" and quitting.
  void build_or_stop();
  bool build_failed() const { return build_failed_; }
  void menu_event(const std::string& id);
  void second_instance(std::vector<std::string> args, std::string cwd);
  void dispatch_run_event(RunEvent event);
  bool has_exited() const { return exited_; }
  int exit_code() const { return exit_code_; }
  bool restart_requested() const { return restart_; }
  MainWindow* window() const { return window_.get(); }
  bool built() const { return built_; }
  void set_launch_args(std::vector<std::string> args) { launch_args_ = std::move(args); }
  std::function<void(AppHandle&, RunEvent)> run_event;
  bool first_load_done = false;

  // IPC scheme entry (main thread).
  void handle_ipc(WebKitURISchemeRequest* request);
  void handle_asset(WebKitURISchemeRequest* request);
  void event_listen(const std::string& event, int delta);

 private:
  void emit_page(const std::string& event, const std::string& payload_json);
  void log_refusal(std::string_view command, std::string_view reason);
  void add_builtin_plugins();
  GtkWidget* render_menu(const Menu& menu);

  context::AppContext context_;
  Builder builder_;
  std::vector<std::string> launch_args_;
  StateMap states_;
  std::unique_ptr<base::async::Runtime> runtime_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::unique_ptr<MainWindow> window_;
  GtkAccelGroup* accel_ = nullptr;
  std::map<std::string, int> page_listeners_;
  std::map<std::string, std::vector<std::function<void(const std::string&)>>> native_listeners_;
  bool built_ = false;
  bool build_failed_ = false;
  bool exited_ = false;
  bool restart_ = false;
  int exit_code_ = 0;
  std::atomic<std::uint64_t> page_generation_{1};
  bool refusals_logged_ = false;
  std::chrono::steady_clock::time_point last_refusal_log_;
  std::uint64_t refusals_folded_ = 0;
};

// The built-in plugins of the shell (event, app, window) that every page needs.
Plugin event_plugin(GtkAppImpl& impl);
Plugin app_plugin();
Plugin window_plugin(GtkAppImpl& impl);

}  // namespace desktop::shell

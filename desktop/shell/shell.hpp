#pragma once
// Builds and runs the window shell from the application context: plugins in registration order,
// the menu, set-up steps and the invoke handler. GTK and WebKit stay behind this header.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/context/app_context.hpp"
#include "desktop/shell/app.hpp"

namespace desktop::shell {

struct Builder {
  std::vector<Plugin> plugins;  // in registration order
  std::function<Menu(AppHandle&)> menu;
  std::function<void(AppHandle&, const std::string& id)> on_menu_event;
  std::vector<std::function<void(AppHandle&)>> setup;
  InvokeHandler invoke_handler;

  Builder& plugin(Plugin p) {
    plugins.push_back(std::move(p));
    return *this;
  }
};

// The shell's own plugins (GTK inside).
Plugin single_instance_plugin(std::function<void(AppHandle&, std::vector<std::string>, std::string)> on_second);
Plugin deep_link_plugin();
Plugin notification_plugin();
Plugin opener_plugin();
Plugin process_plugin();
Plugin clipboard_manager_plugin();
Plugin updater_plugin();

// Hands a URL to the system's default handler for its scheme; the error is the system's text.
std::expected<void, std::string> open_with_default_handler(const std::string& url);

// Runs the application until it exits; the exit status. A later launch hands its command line to
// the running instance over the session bus and ends with that instance's answer.
int run(context::AppContext context, Builder builder, int argc, char** argv,
        std::function<void(AppHandle&, RunEvent)> on_run_event);

// The shell inside a test process: the real window and page, driven step by step.
class Application {
 public:
  static std::unique_ptr<Application> start(context::AppContext context, Builder builder,
                                            std::vector<std::string> args = {});
  virtual ~Application() = default;
  virtual AppHandle& handle() = 0;
  // Runs the GTK main loop until `done` holds or the time is up; whether it held.
  virtual bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) = 0;
  // Calls an async JavaScript function body in the main page; `args_json` is its parameter
  // `argsJson`. A string result as it is, anything else as JSON text; or the exception's message.
  virtual std::expected<std::string, std::string> call_js(const std::string& body, const std::string& args_json,
                                                          std::chrono::milliseconds timeout) = 0;
  virtual void load_uri(const std::string& uri) = 0;
  virtual void menu_event(const std::string& id) = 0;
  virtual double zoom_level() = 0;
  virtual void iconify() = 0;
  // WebKit's stand-in cameras and microphones, for tests on machines without capture devices.
  virtual void use_mock_capture_devices() = 0;
  virtual bool exited() const = 0;
  // The main window's icon: its size and its pixels as 8-bit RGBA rows (empty when it has none).
  struct Icon {
    int width = 0;
    int height = 0;
    std::string rgba;
  };
  virtual Icon window_icon() = 0;
};

}  // namespace desktop::shell

#pragma once
// The window shell's face, free of GTK and WebKit: the application handle commands and plugins
// receive, IPC invocations with their one-shot resolvers, plugins, managed state and the menu
// description. The GTK implementation lives in this folder's .cpp files.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/value.hpp"

namespace base::async {
class Runtime;
}

namespace desktop::context {
struct AppContext;
}

namespace desktop::shell {

// What an IPC call is answered with: a status, a content type and the body bytes.
struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// Answers one invocation exactly once, from any thread. A resolver dropped without an answer
// rejects the call, so a page never waits on a lost invocation.
class Resolver {
 public:
  using Deliver = std::function<void(Response)>;
  Resolver() = default;
  explicit Resolver(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

  void resolve(const base::json::Value& value) const;
  void reject(std::string_view message) const;
  void respond(Response response) const;
  bool answered() const { return !state_ || state_->answered.load(); }

 private:
  struct State {
    explicit State(Deliver d) : deliver(std::move(d)) {}
    ~State();
    Deliver deliver;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;  // "auth_status" or "plugin:window|is_focused"
  std::string body;     // raw request body
  std::vector<std::pair<std::string, std::string>> headers;
  std::string window_label;
  std::string webview_label;
  bool local = false;   // the page is one of the embedded asset table
  std::string origin;
  Resolver resolver;

  // The body read as a JSON object of named arguments; nothing when it is not one (an empty body
  // included: a call without arguments sends {}).
  std::optional<base::json::Object> args() const;
  std::optional<std::string_view> header(std::string_view name) const;
};

// The standard argument error, naming the command and the key.
std::string argument_error(std::string_view command, std::string_view key, std::string_view problem);
// The same for the arguments as a whole (a command without named arguments).
std::string arguments_error(std::string_view command, std::string_view problem);

// Managed state: one instance per type for the life of the application.
class StateMap {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return map_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(std::type_index(typeid(T)));
    return it == map_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  // Asking before manage() is a programming error and stops the process.
  template <class T>
  T& state() const {
    auto p = try_state<T>();
    if (!p) {
      std::cerr << "state() called before manage() for " << typeid(T).name() << "\n";
      std::abort();
    }
    return *p;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

// A native window with its web view. Every operation runs on the GTK main thread; each reports
// whether it succeeded.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual bool unminimize() = 0;
  virtual bool show() = 0;
  virtual bool set_focus() = 0;
  virtual bool reload() = 0;
  virtual bool set_zoom(double factor) = 0;
};

enum class RunEvent { Ready, ExitRequested, Exit };

// Where a channel's messages go: the page generation that made the channel, the page's own mark
// and the channel's number there (numbers start again in every page).
struct ChannelTarget {
  std::uint64_t generation = 0;
  std::string page;
  std::uint64_t channel = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Emits to every page listener and every native listener.
  virtual bool emit(std::string_view event, const base::json::Value& payload) = 0;
  // Emits to the pages of windows whose label is `target` (and native listeners).
  virtual bool emit_to(std::string_view target, std::string_view event, const base::json::Value& payload) = 0;
  // A native listener for the life of the application.
  virtual void listen(std::string event, std::function<void(const std::string& payload_json)> handler) = 0;
  // The web-view window labelled "main", when it exists. Main thread only.
  virtual Window* main_window() = 0;
  virtual StateMap& states() = 0;
  virtual base::async::Runtime& runtime() = 0;
  virtual const context::AppContext& context() const = 0;
  // Runs `fn` on the GTK main thread (at once when already there).
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Ends the event loop through the exit events; `restart` starts the program again after.
  virtual void exit(int code, bool restart = false) = 0;
  // The command line of the first instance.
  virtual const std::vector<std::string>& launch_args() const = 0;
  // The generation of the main window's page: it changes whenever another page replaces it (a
  // reload, a navigation, a crash of the page's process).
  virtual std::uint64_t page_generation() const { return 0; }
  // Delivers one channel message to the page of the main window when that page is still of
  // generation `page`; false once it is gone (the message is dropped).
  virtual bool channel_send(const ChannelTarget& to, std::uint64_t index, bool binary, std::string data) = 0;
};

// A window-shell plugin: a name, the commands it serves and optional hooks.
struct Plugin {
  std::string name;
  // Returns false when the plugin has no such command.
  std::function<bool(AppHandle&, std::string_view command, Invocation&)> invoke;
  std::function<void(AppHandle&)> setup;
  std::function<void(AppHandle&, RunEvent)> on_event;
  std::string page_script;  // injected at document start in every page of the main window
  // Arguments and working directory of a later launch (the single-instance plugin).
  std::function<void(AppHandle&, std::vector<std::string>, std::string)> on_second_instance;
};

// The application menu as a description the shell renders.
struct MenuItem {
  enum class Kind { Custom, Separator, About, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize,
                    Fullscreen, CloseWindow };
  Kind kind = Kind::Custom;
  std::string id;
  std::string text;
  std::string accelerator;  // "CmdOrCtrl+R"
};
struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
  bool window_menu = false;
};
using Menu = std::vector<Submenu>;

// The invoke handler of the application's own commands; false: not handled.
using InvokeHandler = std::function<bool(AppHandle&, Invocation&)>;

}  // namespace desktop::shell

namespace desktop::shell {

// An ordered native-to-page channel: the page creates it (`new __QUELLAN_IPC__.Channel(fn)`) and
// passes it as a command argument; messages reach `fn` in the order they were sent. A channel lives
// as long as the page that made it: once that page is gone, sends fail.
class Channel {
 public:
  // false: the channel is closed and the message was dropped.
  using Sink = std::function<bool(std::uint64_t index, bool binary, std::string data)>;
  Channel(std::uint64_t id, Sink sink) : id_(id), sink_(std::make_shared<Sink>(std::move(sink))) {}
  std::uint64_t id() const { return id_; }
  bool send_json(const base::json::Value& message) const;
  bool send_bytes(std::string bytes) const;

 private:
  std::uint64_t id_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The channel an argument names ({"__channel__": id, "__page__": mark}), bound to the page that
// made the call.
std::optional<Channel> channel_argument(AppHandle& app, const base::json::Value& argument);

}  // namespace desktop::shell

/*
 * Lets code written against the application handle run without a main loop. Events and window
 * calls are appended to public vectors, which a test reads afterwards, and public flags let it
 * simulate a missing window or a failing zoom.
 */
#pragma once
// An application handle without a window system: records emitted events and window operations.

#include <stdexcept>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "desktop/context/app_context.hpp"
#include "desktop/shell/app.hpp"

namespace desktop::testing {

class FakeWindow : public shell::Window {
 public:
  std::string label() const override { return "main"; }
  bool unminimize() override { return record("unminimize"); }
  bool show() override { return record("show"); }
  bool set_focus() override { return record("set_focus"); }
  bool reload() override { return record("reload"); }
  bool set_zoom(double factor) override {
    // The factor is recorded even when zoom_works is false, so a test can see the attempt that
    // failed.
    zooms.push_back(factor);
    return zoom_works;
  }
  std::vector<std::string> calls;
  std::vector<double> zooms;
  bool zoom_works = true;

 private:
  bool record(const char* call) {
    calls.emplace_back(call);
    return true;
  }
};

class FakeApp : public shell::AppHandle {
 public:
  struct Emitted {
    std::string target, event, payload;
  };
  bool emit(std::string_view event, const base::json::Value& payload) override {
    // A broadcast is stored with the target "*", which tells it apart from emit_to. Payloads are
    // kept as compact JSON text.
    emitted.push_back({"*", std::string(event), base::json::write_compact(payload)});
    return true;
  }
  bool emit_to(std::string_view target, std::string_view event, const base::json::Value& payload) override {
    emitted.push_back({std::string(target), std::string(event), base::json::write_compact(payload)});
    return true;
  }
  // Listeners are dropped, so emitting here calls nobody back.
  void listen(std::string, std::function<void(const std::string&)>) override {}
  shell::Window* main_window() override { return has_window ? &window : nullptr; }
  shell::StateMap& states() override { return state_map; }
  // Throws, as does context(), so code that needs either one fails at once.
  base::async::Runtime& runtime() override { throw std::logic_error("no runtime in this fake"); }
  const context::AppContext& context() const override { throw std::logic_error("no context in this fake"); }
  // Runs the function before returning, on the caller's thread, so its effects can be checked
  // directly.
  void run_on_main(std::function<void()> fn) override { fn(); }
  void exit(int, bool) override {}
  const std::vector<std::string>& launch_args() const override { return args; }
  bool channel_send(const desktop::shell::ChannelTarget&, std::uint64_t, bool, std::string) override { return true; }

  FakeWindow window;
  bool has_window = true;
  shell::StateMap state_map;
  std::vector<Emitted> emitted;
  std::vector<std::string> args;
};

}  // namespace desktop::testing

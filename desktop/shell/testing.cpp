// The shell driven from a test process: the real window and page, the main loop run step by step.
#include "desktop/shell/gtk_app.hpp"

namespace desktop::shell {

namespace {

// Runs the real GTK application inside the test's own thread. No main loop runs here: events, page
// loads and script answers move on only while iterate_until steps the default main context, so a
// test must iterate after each action whose effect it wants to see.
class TestApplication final : public Application {
 public:
  TestApplication(context::AppContext context, Builder builder, std::vector<std::string> args)
      : impl_(std::move(context), std::move(builder), {}) {
    // Registration must succeed before the hold and the build; a failure becomes an exception
    // carrying GLib's message, which is copied out before the error that owns it is freed.
    GError* error = nullptr;
    if (!g_application_register(impl_.gapp(), nullptr, &error)) {
      std::string message = error ? error->message : "unknown";
      if (error) g_error_free(error);
      throw std::runtime_error("cannot register the application: " + message);
    }
    g_application_hold(impl_.gapp());
    impl_.set_launch_args(std::move(args));
    impl_.build();
    // The tick does no work. It wakes the blocking g_main_context_iteration about every 10 ms, so
    // iterate_until gets to look at its deadline even when nothing else happens.
    tick_ = g_timeout_add(10, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  }
  // The destructor body runs before the members are destroyed, so the timer is gone before impl_
  // is torn down.
  ~TestApplication() override { g_source_remove(tick_); }

  AppHandle& handle() override { return impl_; }

  // Tests the condition before the deadline, so one that already holds returns true even with a
  // zero timeout. A single iteration that dispatches slow work can overrun the limit, since the
  // time is read only between iterations.
  bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      g_main_context_iteration(nullptr, TRUE);
    }
    return true;
  }

  // Turns WebKit's asynchronous call into a blocking one: the callback fills `state` on this stack
  // frame while iterate_until runs the loop that delivers it. An exception in the script comes
  // back as the error text.
  std::expected<std::string, std::string> call_js(const std::string& body, const std::string& args_json,
                                                  std::chrono::milliseconds timeout) override {
    struct State {
      bool done = false;
      std::expected<std::string, std::string> result;
    } state;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    // The dictionary key becomes a variable of the script: `body` sees argsJson as a string and
    // has to parse it itself.
    g_variant_builder_add(&args, "{sv}", "argsJson", g_variant_new_string(args_json.c_str()));
    webkit_web_view_call_async_javascript_function(
        impl_.window()->view(), body.c_str(), -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* s = static_cast<State*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            s->result = std::unexpected(std::string(error ? error->message : "unknown error"));
            if (error) g_error_free(error);
          } else {
            // Strings come back as they are; anything else as its JSON text.
            char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
            // A null text pointer, which std::string must not be built from, is reported as the
            // JSON text null.
            s->result = std::string(text ? text : "null");
            g_free(text);
            g_object_unref(value);
          }
          // Set on both paths and after the result is stored, because it is what ends the wait.
          s->done = true;
        },
        &state);
    if (!iterate_until([&] { return state.done; }, timeout)) {
      // The callback still refers to `state`: keep iterating until WebKit answers.
      iterate_until([&] { return state.done; }, std::chrono::minutes(5));
      // Returning here would destroy `state` while WebKit still holds its address, and a late
      // answer would write into a dead stack frame; ending the process is preferred.
      if (!state.done) std::abort();
      return std::unexpected(std::string("timed out"));
    }
    return state.result;
  }

  void load_uri(const std::string& uri) override { webkit_web_view_load_uri(impl_.window()->view(), uri.c_str()); }
  void menu_event(const std::string& id) override { impl_.menu_event(id); }
  double zoom_level() override { return webkit_web_view_get_zoom_level(impl_.window()->view()); }
  void iconify() override { gtk_window_iconify(impl_.window()->gtk()); }
  void use_mock_capture_devices() override {
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(impl_.window()->view()), TRUE);
  }
  bool exited() const override { return impl_.has_exited(); }
  // Takes the window's own icon, else the first of the default list. The result stays empty unless
  // the pixbuf has four channels of 8 bits, the layout that can be copied as RGBA.
  Icon window_icon() override {
    Icon out;
    GdkPixbuf* icon = gtk_window_get_icon(impl_.window()->gtk());
    GList* defaults = icon ? nullptr : gtk_window_get_default_icon_list();
    if (!icon && defaults) icon = GDK_PIXBUF(defaults->data);
    if (icon && gdk_pixbuf_get_n_channels(icon) == 4 && gdk_pixbuf_get_bits_per_sample(icon) == 8) {
      out.width = gdk_pixbuf_get_width(icon);
      out.height = gdk_pixbuf_get_height(icon);
      const guchar* pixels = gdk_pixbuf_read_pixels(icon);
      for (int row = 0; row < out.height; ++row) {
        // Rows are copied one at a time because the rowstride may include padding: a 16-pixel row
        // gives 64 bytes, whatever the stride.
        out.rgba.append(reinterpret_cast<const char*>(pixels + row * gdk_pixbuf_get_rowstride(icon)),
                        static_cast<std::size_t>(out.width) * 4);
      }
    }
    // Frees only the list; the pixbufs in it are not owned here. A null list is fine.
    g_list_free(defaults);
    return out;
  }

 private:
  GtkAppImpl impl_;
  guint tick_ = 0;
};

}  // namespace

std::unique_ptr<Application> Application::start(context::AppContext context, Builder builder,
                                                std::vector<std::string> args) {
  return std::make_unique<TestApplication>(std::move(context), std::move(builder), std::move(args));
}

}  // namespace desktop::shell

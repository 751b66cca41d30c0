// The shell's plugins: event, app, window, clipboard, deep link, opener, process, notification,
// updater and single instance. Each answers only the commands the pages use; the permission table
// decides which of them a page may call at all.
#include <fmt/format.h>

#include "base/json/json.hpp"
#include "desktop/shell/gtk_app.hpp"
#include "desktop/shell/page_scripts.hpp"

namespace desktop::shell {

namespace {

// The cast is unchecked: it holds only while the handle passed to these plugins really is a
// GtkAppImpl.
GtkAppImpl& impl_of(AppHandle& app) { return static_cast<GtkAppImpl&>(app); }

// A string argument or the standard argument error.
std::optional<std::string> string_arg(Invocation& inv, std::string_view key) {
  // On nullopt the resolver has already been rejected, so callers just return true. A missing
  // `event` for `emit` reads: invalid args `event` for command `emit`: command emit missing
  // required key event.
  auto args = inv.args();
  if (!args) {
    inv.resolver.reject(argument_error(inv.command, key, "the arguments are not a JSON object"));
    return std::nullopt;
  }
  const base::json::Value* v = args->find(key);
  if (!v) {
    inv.resolver.reject(argument_error(inv.command, key, fmt::format("command {} missing required key {}", inv.command, key)));
    return std::nullopt;
  }
  if (!v->is_string()) {
    inv.resolver.reject(argument_error(inv.command, key, "invalid type: expected a string"));
    return std::nullopt;
  }
  return v->as_string();
}

}  // namespace

// Works on both sides of events: it keeps the shell's count of page listeners per event and passes
// on events the page emits. As in the other plugins here, `invoke` returns true once it has taken
// charge of the command, even if it rejected it, and false for a command it doesn't know.
Plugin event_plugin(GtkAppImpl& impl) {
  Plugin p;
  p.name = "event";
  GtkAppImpl* self = &impl;
  p.invoke = [self](AppHandle& app, std::string_view command, Invocation& inv) {
    if (command == "listen" || command == "unlisten") {
      auto event = string_arg(inv, "event");
      if (!event) return true;
      self->event_listen(*event, command == "listen" ? 1 : -1);
      auto args = inv.args();
      const base::json::Value* id = args ? args->find(command == "listen" ? "handler" : "eventId") : nullptr;
      // listen() answers with the handler id the page sent, while unlisten, or a listen without an
      // id, answers with an empty value.
      inv.resolver.resolve(command == "listen" && id ? *id : base::json::Value());
      return true;
    }
    if (command == "emit" || command == "emit_to") {
      auto event = string_arg(inv, "event");
      if (!event) return true;
      auto args = inv.args();
      // Dereferencing `args` is fine here: string_arg has just parsed the same body as an object.
      // A missing payload is sent as an empty value, not refused.
      const base::json::Value* payload = args->find("payload");
      base::json::Value value = payload ? *payload : base::json::Value();
      if (command == "emit") {
        app.emit(*event, value);
      } else {
        const base::json::Value* target = args->find("target");
        // The target may be a plain string or an object with a string `label`: "main" and
        // {"label": "main"} mean the same. Any other form falls back to "main".
        std::string label = "main";
        if (target && target->is_string()) label = target->as_string();
        else if (target && target->find("label") && target->find("label")->is_string()) label = target->find("label")->as_string();
        app.emit_to(label, *event, value);
      }
      inv.resolver.resolve(nullptr);
      return true;
    }
    return false;
  };
  return p;
}

Plugin app_plugin() {
  Plugin p;
  p.name = "app";
  p.invoke = [](AppHandle& app, std::string_view command, Invocation& inv) {
    if (command == "name") inv.resolver.resolve(app.context().package.name);
    else if (command == "version") inv.resolver.resolve(app.context().package.version);
    else if (command == "identifier") inv.resolver.resolve(app.context().product.identifier);
    else return false;
    return true;
  };
  return p;
}

Plugin window_plugin(GtkAppImpl& impl) {
  Plugin p;
  p.name = "window";
  GtkAppImpl* self = &impl;
  p.invoke = [self](AppHandle&, std::string_view command, Invocation& inv) {
    // Looked up on every call, not captured, because the plugin object can exist while there is no
    // window.
    MainWindow* w = self->window();
    if (command == "is_focused") {
      inv.resolver.resolve(w && gtk_window_is_active(w->gtk()));
    } else if (command == "start_dragging") {
      if (!w) {
        inv.resolver.reject("window not found");
        return true;
      }
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->gtk()));
      GdkSeat* seat = gdk_display_get_default_seat(display);
      int x = 0, y = 0;
      // The drag needs the pointer's position in root window coordinates, which is what this call
      // gives. Button 1 is the primary button. The window manager then carries out the move, so
      // the answer below means the drag was started, not that it ended.
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
      gtk_window_begin_move_drag(w->gtk(), 1, x, y, GDK_CURRENT_TIME);
      inv.resolver.resolve(nullptr);
    } else if (command == "internal_toggle_maximize") {
      // Without a window this does nothing and still resolves, unlike start_dragging, which
      // rejects.
      if (w) gtk_window_is_maximized(w->gtk()) ? gtk_window_unmaximize(w->gtk()) : gtk_window_maximize(w->gtk());
      inv.resolver.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  };
  return p;
}

Plugin clipboard_manager_plugin() {
  Plugin p;
  p.name = "clipboard-manager";
  p.invoke = [](AppHandle&, std::string_view command, Invocation& inv) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (command == "write_text") {
      auto text = string_arg(inv, "text");
      if (!text) return true;
      // GTK makes its own copy of the text, so the local string may go away on return. The length
      // is passed explicitly, so GTK does not search for a terminator.
      gtk_clipboard_set_text(clipboard, text->data(), static_cast<gint>(text->size()));
      inv.resolver.resolve(nullptr);
    } else if (command == "read_text") {
      // The text is requested asynchronously, and the callback may run after this handler has
      // returned and `inv` is gone. A heap copy of the resolver travels along as user data.
      gtk_clipboard_request_text(
          clipboard,
          +[](GtkClipboard*, const gchar* text, gpointer data) {
            // Takes the heap copy back at once, so it is freed whether the text arrives or is
            // null.
            std::unique_ptr<Resolver> resolver(static_cast<Resolver*>(data));
            if (text) resolver->resolve(std::string(text));
            else resolver->reject("The clipboard contents were not available or were not text");
          },
          new Resolver(inv.resolver));
    } else {
      return false;
    }
    return true;
  };
  return p;
}

// Offers the launch links in two ways: the page can ask with get_current, or it hears of them
// through an event when the app is ready. Both use the same filter over the launch arguments,
// worked out anew each time.
Plugin deep_link_plugin() {
  Plugin p;
  p.name = "deep-link";
  // The links of the first instance's command line in the configured schemes.
  auto current = [](AppHandle& app) {
    base::json::Array urls;
    std::vector<std::string> schemes;
    if (const auto* conf = app.context().plugins.find("deep-link")) {
      if (const auto* desktop = conf->find("desktop"); desktop && desktop->find("schemes")) {
        for (const auto& s : desktop->find("schemes")->as_array()) schemes.push_back(s.as_string() + ":");
      }
    }
    for (const auto& arg : app.launch_args()) {
      for (const auto& scheme : schemes) {
        if (arg.starts_with(scheme)) {
          urls.emplace_back(arg);
          // One match is enough; without the break, an argument fitting two configured entries
          // would be listed twice.
          break;
        }
      }
    }
    return urls;
  };
  p.invoke = [current](AppHandle& app, std::string_view command, Invocation& inv) {
    if (command != "get_current") return false;
    auto urls = current(app);
    // No links gives an empty value instead of an empty array, so the page can tell with a plain
    // truth test.
    inv.resolver.resolve(urls.empty() ? base::json::Value() : base::json::Value(std::move(urls)));
    return true;
  };
  p.on_event = [current](AppHandle& app, RunEvent event) {
    if (event != RunEvent::Ready) return;
    auto urls = current(app);
    if (!urls.empty()) app.emit("deep-link://new-url", base::json::Value(std::move(urls)));
  };
  return p;
}

Plugin opener_plugin() {
  Plugin p;
  p.name = "opener";
  p.page_script = kOpenerScript;
  p.invoke = [](AppHandle& app, std::string_view command, Invocation& inv) {
    if (command != "open_url") return false;
    auto url = string_arg(inv, "url");
    if (!url) return true;
    bool allowed = false;
    auto scopes = app.context().permissions.global_scopes.find("opener");
    if (scopes != app.context().permissions.global_scopes.end()) {
      auto matches = [&](const std::string& entry) {
        auto parsed = base::json::parse(entry);
        const base::json::Value* pattern = parsed ? parsed->find("url") : nullptr;
        return pattern && pattern->is_string() && context::glob_match(pattern->as_string(), *url);
      };
      for (const auto& e : scopes->second.allow) allowed = allowed || matches(e);
      for (const auto& e : scopes->second.deny) allowed = allowed && !matches(e);
    }
    if (!allowed) {
      inv.resolver.reject(fmt::format("Not allowed to open url {}", *url));
      return true;
    }
    if (auto opened = open_with_default_handler(*url); !opened) {
      inv.resolver.reject(opened.error());
      return true;
    }
    inv.resolver.resolve(nullptr);
    return true;
  };
  return p;
}

std::expected<void, std::string> open_with_default_handler(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    // The message belongs to the GError, so it is copied before the error is freed. The fixed text
    // covers a failure that left no error set.
    std::string text = error ? error->message : "Failed to open url";
    if (error) g_error_free(error);
    return std::unexpected(std::move(text));
  }
  return {};
}

Plugin process_plugin() {
  Plugin p;
  p.name = "process";
  p.invoke = [](AppHandle& app, std::string_view command, Invocation& inv) {
    if (command == "restart") {
      // Answer first, then exit: the page's call gets its reply before shutdown begins.
      inv.resolver.resolve(nullptr);
      app.exit(0, true);
    } else if (command == "exit") {
      auto args = inv.args();
      const base::json::Value* code = args ? args->find("code") : nullptr;
      // A missing `code`, one that is not a number, or one with no integer value counts as 0.
      int status = code && code->is_number() ? static_cast<int>(code->as_number().as_int().value_or(0)) : 0;
      inv.resolver.resolve(nullptr);
      app.exit(status, false);
    } else {
      return false;
    }
    return true;
  };
  return p;
}

Plugin notification_plugin() {
  Plugin p;
  p.name = "notification";
  p.page_script = kNotificationScript;
  p.invoke = [](AppHandle& app, std::string_view command, Invocation& inv) {
    // Linux has no per-application notification permission: always granted.
    if (command == "is_permission_granted") inv.resolver.resolve(true);
    else if (command == "request_permission" || command == "permission_state") inv.resolver.resolve("granted");
    else if (command == "notify" || command == "show") {
      auto args = inv.args();
      const base::json::Value* options = args ? args->find("options") : nullptr;
      // Each step passes a null along, so bad arguments, absent options and an absent title all
      // end in the one rejection below. The page script copies the title into `options`, which is
      // why it is looked up there.
      const base::json::Value* title = options ? options->find("title") : nullptr;
      if (!title || !title->is_string()) {
        inv.resolver.reject(argument_error(inv.command, "options", "missing title"));
        return true;
      }
      GNotification* n = g_notification_new(title->as_string().c_str());
      if (const auto* body = options->find("body"); body && body->is_string()) {
        g_notification_set_body(n, body->as_string().c_str());
      }
      // With a null id, a new notification doesn't replace an earlier one, and it can't be
      // withdrawn by id later. Sending doesn't take over our reference, hence the unref.
      g_application_send_notification(impl_of(app).gapp(), nullptr, n);
      g_object_unref(n);
      inv.resolver.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  };
  return p;
}

Plugin updater_plugin() {
  Plugin p;
  p.name = "updater";
  // Updates come from the system's packages on this platform.
  p.invoke = [](AppHandle&, std::string_view, Invocation& inv) {
    // Rejects whatever the command is and returns true, so a page's update check fails with a
    // clear message.
    inv.resolver.reject("plugin updater not found");
    return true;
  };
  return p;
}

// Only carries the callback for a later launch; it answers no page commands.
Plugin single_instance_plugin(std::function<void(AppHandle&, std::vector<std::string>, std::string)> on_second) {
  Plugin p;
  p.name = "single-instance";
  p.on_second_instance = std::move(on_second);
  return p;
}

}  // namespace desktop::shell

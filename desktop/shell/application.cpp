// The GTK implementation of the window shell: the application, its one window with the web view,
// the asset and IPC schemes, event delivery and the menu.
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <iostream>

#include <fmt/format.h>

#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "desktop/assets/asset_table.hpp"
#include "desktop/shell/gtk_app.hpp"
#include "desktop/shell/media_permission.hpp"
#include "desktop/shell/page_scripts.hpp"

namespace desktop::shell {

namespace {

constexpr const char* kAssetScheme = "app";
constexpr const char* kIpcScheme = "ipc";
constexpr std::string_view kAssetOrigin = "app://localhost";

// Copies the body into GBytes, so the caller's Response may die as soon as this returns. It does
// not drop a reference on the request: handle_ipc, which holds one of its own, does that after the
// call.
void finish(WebKitURISchemeRequest* request, const Response& r,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header map replaces the response's headers, so the type goes into it too.
  soup_message_headers_append(h, "Content-Type", r.content_type.c_str());
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  // The response takes ownership of the header object here, which is why it is missing from the
  // releases below.
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Splits the text at "+", collecting modifiers in *mods and the key in the result. "CmdOrCtrl+R"
// first yields the part CmdOrCtrl, which sets the control mask, then R, which becomes the key
// value of "r". The result is 0 when no part names a key, and render_menu then adds no shortcut.
guint parse_accelerator(const std::string& text, GdkModifierType* mods) {
  *mods = static_cast<GdkModifierType>(0);
  std::string_view rest = text;
  guint key = 0;
  while (!rest.empty()) {
    // The search starts at index 1 so that a "+" in first place counts as a key and not as a
    // divider. "CmdOrCtrl++" splits at index 9, leaving "+", where nothing is found from index 1
    // on, so the last part is the plus key itself.
    auto plus = rest.find('+', 1);
    std::string_view part = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Control") *mods = static_cast<GdkModifierType>(*mods | GDK_CONTROL_MASK);
    else if (part == "Shift") *mods = static_cast<GdkModifierType>(*mods | GDK_SHIFT_MASK);
    else if (part == "Alt") *mods = static_cast<GdkModifierType>(*mods | GDK_MOD1_MASK);
    else if (part == ",") key = GDK_KEY_comma;
    else if (part == "=") key = GDK_KEY_equal;
    else if (part == "-") key = GDK_KEY_minus;
    else if (part.size() == 1) key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(part[0])));
  }
  return key;
}

// Capture requests get the window's rule; other kinds fall through to WebKit's default, which
// denies them.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  const char* uri = webkit_web_view_get_uri(view);
  CaptureRequest wanted;
  wanted.audio = webkit_user_media_permission_is_for_audio_device(media) != FALSE;
  wanted.video = webkit_user_media_permission_is_for_video_device(media) != FALSE;
  wanted.display = webkit_user_media_permission_is_for_display_device(media) != FALSE;
  // A view without an address is judged as the empty string. The decision rests on the page now
  // shown, the app's origin and the kinds of device asked for together.
  if (grants_capture(uri ? uri : "", kAssetOrigin, wanted)) webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  // TRUE tells WebKit the request has been decided, so its default handler does not run.
  return TRUE;
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string media_type(std::string_view value) {
  // Without a ";" find gives npos and the whole value is taken. " Application/JSON ;
  // charset=utf-8" is cut at the semicolon, trimmed on both sides and lowered to
  // "application/json".
  std::string type(value.substr(0, value.find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  std::size_t start = type.find_first_not_of(" \t");
  type.erase(0, start == std::string::npos ? type.size() : start);
  for (auto& c : type) c = static_cast<char>(g_ascii_tolower(c));
  return type;
}

// False for a missing header as well. handle_ipc uses this to decide whether the body must parse
// as named arguments; raw byte bodies skip that test.
bool is_json_body(const Invocation& inv) {
  auto type = inv.header("Content-Type");
  return type && media_type(*type) == "application/json";
}

// Why a request is not the app's own call, or nothing when it is. WebKit sends no Origin with the
// GETs of images, links and frame navigations, nor with no-cors posts to this scheme, and a page
// of the app's own origin can still send a GET or a form-like post: a call is a POST from the
// app's origin, shown in the view, with one of the IPC's two content types (a page can send
// neither without a preflight, which only the view's own page passes with this origin).
std::optional<std::string> sender_refusal(std::string_view method, std::string_view origin,
                                          std::optional<std::string_view> content_type, std::string_view page) {
  if (method != "POST") return fmt::format("method {}", method.empty() ? "unknown" : method);
  if (origin.empty()) return std::string("no origin");
  if (origin != kAssetOrigin) return fmt::format("origin {}", origin);
  // The Origin header speaks for the sender and this address for what the view is showing; both
  // have to match. The added slash keeps a longer host name from passing as a prefix.
  if (!page.starts_with(std::string(kAssetOrigin) + "/")) return std::string("the view shows another page");
  // Parameters are dropped before comparing, so "application/json; charset=utf-8" is accepted like
  // the bare type.
  std::string type = content_type ? media_type(*content_type) : std::string();
  if (type != "application/json" && type != "application/octet-stream") {
    return fmt::format("content type {}", type.empty() ? "none" : type);
  }
  return std::nullopt;
}

// Boxes a std::function on the heap so that it can travel through GLib's untyped data pointer.
// run_on_main creates it and the destroy notifier there deletes it.
struct MainTask {
  std::function<void()> fn;
};

}  // namespace

// The GTK and WebKit calls behind this and the next four methods return nothing to check, so true
// means the request was made, not that the window manager has carried it out.
bool MainWindow::unminimize() {
  gtk_window_deiconify(window_);
  return true;
}
bool MainWindow::show() {
  gtk_widget_show(GTK_WIDGET(window_));
  return true;
}
bool MainWindow::set_focus() {
  gtk_window_present(window_);
  return true;
}
bool MainWindow::reload() {
  webkit_web_view_reload(view_);
  return true;
}
bool MainWindow::set_zoom(double factor) {
  webkit_web_view_set_zoom_level(view_, factor);
  return true;
}

// Sets up the runtime and the GtkApplication only; the window waits for the first "command-line"
// signal. With HANDLES_COMMAND_LINE, a later launch under the same identifier forwards its command
// line to the first process, so both kinds of launch arrive in this one handler.
GtkAppImpl::GtkAppImpl(context::AppContext context, Builder builder, std::vector<std::string> args)
    : context_(std::move(context)), builder_(std::move(builder)), launch_args_(std::move(args)) {
  runtime_ = std::make_unique<base::async::Runtime>(base::async::RuntimeOptions{2, 4});
  app_ = gtk_application_new(context_.product.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app_, "command-line",
                   G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer self) -> int {
                     auto* impl = static_cast<GtkAppImpl*>(self);
                     int argc = 0;
                     gchar** argv = g_application_command_line_get_arguments(line, &argc);
                     std::vector<std::string> args;
                     // Starts at 1 to leave out the program name.
                     for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
                     g_strfreev(argv);
                     // A remote command line comes from another process and goes to the plugins
                     // with that process's working directory. A local one is this process's own
                     // start and builds the window, once.
                     if (g_application_command_line_get_is_remote(line)) {
                       const gchar* cwd = g_application_command_line_get_cwd(line);
                       impl->second_instance(std::move(args), cwd ? cwd : "");
                     } else if (!impl->built()) {
                       impl->set_launch_args(std::move(args));
                       impl->build_or_stop();
                     }
                     // This becomes the exit status of the launch that sent the command line,
                     // which for a remote one is the other process.
                     return 0;
                   }),
                   this);
}

// The order matters: the window is destroyed while its wrapper still holds the pointer, and the
// web context and the application are released only after the window that uses them.
GtkAppImpl::~GtkAppImpl() {
  runtime_.reset();  // tasks end before the window goes
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_->gtk()));
  window_.reset();
  if (web_context_) g_object_unref(web_context_);
  if (app_) g_object_unref(app_);
}

// Called off the main thread, this queues the task on the default main context and returns before
// it has run. Called on the main thread, it runs the task before returning, so such a call can
// overtake tasks that other threads have queued. Captures must therefore own their data and not
// refer to the caller's locals.
void GtkAppImpl::run_on_main(std::function<void()> fn) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        static_cast<MainTask*>(data)->fn();
        // Removes the source after one run; the notifier then frees the task.
        return G_SOURCE_REMOVE;
      },
      new MainTask{std::move(fn)}, +[](gpointer data) { delete static_cast<MainTask*>(data); });
}

// Puts the built-in plugins ahead of the builder's. Hooks run in this order, and handle_ipc asks
// plugins in this order too, so a later plugin reusing a built-in name sees only the commands the
// built-in one declines. It must run once, before anything walks the list.
void GtkAppImpl::add_builtin_plugins() {
  std::vector<Plugin> all{event_plugin(*this), app_plugin(), window_plugin(*this)};
  for (auto& p : builder_.plugins) all.push_back(std::move(p));
  builder_.plugins = std::move(all);
}

// Builds from the inside out: schemes and proxy, plugin set-up, page scripts, the view, the window
// around it, then the first load and the builder's own steps. The flag is set first, so a later
// command line does not build again even if this attempt throws.
void GtkAppImpl::build() {
  built_ = true;
  add_builtin_plugins();
  context_.assets.setup();

  web_context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      web_context_, kAssetScheme,
      +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkAppImpl*>(self)->handle_asset(request); },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      web_context_, kIpcScheme,
      +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkAppImpl*>(self)->handle_ipc(request); },
      this, nullptr);
  // Secure keeps WebKit from treating the two schemes as mixed content. CORS-enabled lets the
  // page, whose origin is on the asset scheme, make cross-origin requests to the IPC scheme;
  // handle_ipc answers their preflights.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);

  // The context must describe at least one window, since front() on an empty list is undefined.
  const context::WindowConfig& config = context_.windows.front();
  // Set before the view exists, so that its first load already goes through the proxy. The manager
  // keeps its own copy of the settings, which is why they are freed at once.
  if (config.proxy_url) {
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(config.proxy_url->c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(web_context_), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  }

  // Plugin set-up runs while window_ is still null, so a hook that needs the window must wait for
  // the Ready event. An event emitted from here reaches native listeners but no page.
  for (auto& plugin : builder_.plugins) {
    if (plugin.setup) plugin.setup(*this);
  }

  WebKitUserContentManager* scripts = webkit_user_content_manager_new();
  // Injects into the top frame alone, so embedded frames do not get the IPC object. The two null
  // lists mean no address is singled out or excluded. The manager keeps its own reference to the
  // script.
  auto add_script = [&](const char* source) {
    WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts, script);
    webkit_user_script_unref(script);
  };
  // Added ahead of the plugin scripts, so that the IPC object is there when they run.
  add_script(kIpcScript);
  for (const auto& plugin : builder_.plugins) {
    if (!plugin.page_script.empty()) add_script(plugin.page_script.c_str());
  }

  // The app's page starts its audio contexts after awaited IPC calls (talk mode's source, then its
  // level meter), where WebKit's autoplay rule no longer sees the click: audio may start unasked.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // These three properties can be given only at construction, so the context, the scripts and the
  // policies must be complete in kind before this call. The view starts with a floating reference,
  // which the box takes over when the view is packed.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                            scripts, "website-policies", policies, nullptr));
  // The view holds its own references to both objects, so the local ones are given up.
  g_object_unref(policies);
  g_object_unref(scripts);
  // Talk mode and dictation record the page's audio: media streams and MediaRecorder need this on.
  webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(view), TRUE);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                     static_cast<GtkAppImpl*>(self)->page_replaced();
                   }),
                   this);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     auto* impl = static_cast<GtkAppImpl*>(self);
                     // Listener counts belong to a page. Carried over, they would make emit_page
                     // run scripts for events the new page never asked for.
                     if (event == WEBKIT_LOAD_STARTED) impl->page_listeners_.clear();
                     // The old page is gone once the new one commits.
                     if (event == WEBKIT_LOAD_COMMITTED) impl->page_replaced();
                     // Ready goes out once in the life of the application; reloads and later
                     // navigations also finish a load but do not repeat it.
                     if (event == WEBKIT_LOAD_FINISHED && !impl->first_load_done) {
                       impl->first_load_done = true;
                       impl->dispatch_run_event(RunEvent::Ready);
                     }
                   }),
                   this);

  if (const context::WindowIcon& icon = context_.window_icon; icon.rgba) {
    // Borrowed pixels: the context's icon lives as long as the program.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                 icon.width * 4, nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  // Ties the application's life to the window: once its last window is gone, g_application_run can
  // return and run() continues.
  gtk_window_set_application(GTK_WINDOW(window), app_);
  // Created before the menu, the load and the set-up steps, since their callbacks reach the window
  // and view through window_.
  window_ = std::make_unique<MainWindow>(GTK_WINDOW(window), view);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (builder_.menu) {
    // Must exist before render_menu, which attaches it to the submenus and registers the shortcuts
    // in it.
    accel_ = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window), accel_);
    gtk_box_pack_start(GTK_BOX(box), render_menu(builder_.menu(*this)), FALSE, FALSE, 0);
  }
  // The view expands and fills, taking the height the menu bar leaves.
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  std::string page = std::string(kAssetOrigin) + "/" + config.url;
  webkit_web_view_load_uri(view, page.c_str());
  if (config.visible) gtk_widget_show_all(window);

  // These steps run with the window in place and the load already requested. An exception from one
  // ends in build_or_stop and stops the program.
  for (auto& step : builder_.setup) step(*this);

  // GLib calls this from the main loop and not inside the signal handler, so the full exit path,
  // hooks included, may run here.
  auto on_signal = +[](gpointer self) -> gboolean {
    static_cast<GtkAppImpl*>(self)->exit(0, false);
    // Keeps the source installed, so a second signal also lands in exit(), which ignores it, and
    // does not kill the process halfway through closing.
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, on_signal, this);
  g_unix_signal_add(SIGINT, on_signal, this);
}

void GtkAppImpl::build_or_stop() {
  // An exception must not leave this GLib callback: it would end the process without a word.
  std::string cause;
  try {
    build();
    return;
  } catch (const std::exception& e) {
    cause = e.what();
  } catch (...) {
    cause = "unknown error";
  }
  std::cerr << "error while building quellan desktop-ng: " << cause << std::endl;
  // Tells run() to return 1 without sending Exit. built_ is already true by now, so it cannot
  // serve to tell a failed build from a good one.
  build_failed_ = true;
  g_application_quit(gapp());
}

// Turns the description into a menu bar. Each entry carries a heap copy of its MenuItem, so the
// description may be a temporary, as it is in build(). accel_ must be set beforehand.
GtkWidget* GtkAppImpl::render_menu(const Menu& menu) {
  GtkWidget* bar = gtk_menu_bar_new();
  struct Action {
    GtkAppImpl* impl;
    MenuItem item;
  };
  for (const auto& sub : menu) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
    GtkWidget* items = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(items), accel_);
    for (const auto& item : sub.items) {
      if (item.kind == MenuItem::Kind::Separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      if (!item.accelerator.empty()) {
        GdkModifierType mods;
        guint key = parse_accelerator(item.accelerator, &mods);
        // A zero key means the text named none; the entry then works by mouse and menu keys alone.
        if (key) gtk_widget_add_accelerator(entry, "activate", accel_, key, mods, GTK_ACCEL_VISIBLE);
      }
      g_signal_connect_data(
          entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* action = static_cast<Action*>(data);
            GtkAppImpl* impl = action->impl;
            // Looked up when the entry is activated and not when the menu is built, because the
            // window may be missing at either time. Cases that need it check for null.
            MainWindow* w = impl->window();
            WebKitWebView* view = w ? w->view() : nullptr;
            using K = MenuItem::Kind;
            switch (action->item.kind) {
              case K::Custom: impl->menu_event(action->item.id); break;
              case K::About:
                gtk_show_about_dialog(w ? w->gtk() : nullptr, "program-name",
                                      impl->context().product.product_name.c_str(), "version",
                                      impl->context().product.version.c_str(), nullptr);
                break;
              case K::Quit: impl->exit(0, false); break;
              case K::Undo: if (view) webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO); break;
              case K::Redo: if (view) webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO); break;
              case K::Cut: if (view) webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT); break;
              case K::Copy: if (view) webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY); break;
              case K::Paste: if (view) webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE); break;
              case K::SelectAll:
                if (view) webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
                break;
              case K::Minimize: if (w) gtk_window_iconify(w->gtk()); break;
              case K::Maximize:
                // Toggles on the window's present state, so the same entry maximizes and restores.
                if (w) gtk_window_is_maximized(w->gtk()) ? gtk_window_unmaximize(w->gtk()) : gtk_window_maximize(w->gtk());
                break;
              case K::Fullscreen:
                if (w) {
                  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->gtk()));
                  // A window not yet realized has no GdkWindow and counts as not full screen, so
                  // the entry then asks for full screen.
                  bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
                  full ? gtk_window_unfullscreen(w->gtk()) : gtk_window_fullscreen(w->gtk());
                }
                break;
              case K::CloseWindow: if (w) gtk_window_close(w->gtk()); break;
              case K::Separator: break;
            }
          }),
          new Action{this, item}, +[](gpointer data, GClosure*) { delete static_cast<Action*>(data); },
          static_cast<GConnectFlags>(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(items), entry);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

void GtkAppImpl::menu_event(const std::string& id) {
  if (builder_.on_menu_event) builder_.on_menu_event(*this, id);
}

void GtkAppImpl::second_instance(std::vector<std::string> args, std::string cwd) {
  for (auto& plugin : builder_.plugins) {
    // The hook takes both values by value, so each plugin gets its own copies and may move from
    // them.
    if (plugin.on_second_instance) plugin.on_second_instance(*this, args, cwd);
  }
}

// Plugins hear of an event before the callback given to run().
void GtkAppImpl::dispatch_run_event(RunEvent event) {
  for (auto& plugin : builder_.plugins) {
    if (plugin.on_event) plugin.on_event(*this, event);
  }
  if (run_event) run_event(*this, event);
}

// The first call wins: after exit(3), a SIGTERM asking for 0 changes nothing and the program still
// returns 3.
void GtkAppImpl::exit(int code, bool restart) {
  if (exited_) return;
  // Set before the hooks run, so a hook that calls exit() on ExitRequested returns at once and
  // does not recurse.
  exited_ = true;
  exit_code_ = code;
  restart_ = restart;
  dispatch_run_event(RunEvent::ExitRequested);
  // Only ends the loop. run() then sends Exit and reads the code and the restart flag.
  g_application_quit(gapp());
}

void GtkAppImpl::listen(std::string event, std::function<void(const std::string&)> handler) {
  // The map has no lock and emit() reads it on the main thread, so registration belongs there too.
  native_listeners_[std::move(event)].push_back(std::move(handler));
}

// Counts the page's listeners for an event; delta is added to the count.
void GtkAppImpl::event_listen(const std::string& event, int delta) {
  int& count = page_listeners_[event];
  // The floor at 0 matters after a page change has cleared the counts: a late -1 leaves 0, and the
  // next +1 gives 1. Without it the sum would be 0 and emit_page would skip a live listener.
  count = std::max(0, count + delta);
}

void GtkAppImpl::emit_page(const std::string& event, const std::string& payload_json) {
  if (!window_) return;
  auto it = page_listeners_.find(event);
  // With nobody listening in the page, no script is evaluated at all.
  if (it == page_listeners_.end() || it->second == 0) return;
  // The name is quoted into a string literal, while the payload goes in as it is, since compact
  // JSON reads as a script expression. The leading test makes the script do nothing on a page
  // without the IPC object.
  std::string script = "window.__QUELLAN_IPC__ && window.__QUELLAN_IPC__.__emit(" + base::json::quote(event) + ", " +
                       payload_json + ");";
  webkit_web_view_evaluate_javascript(window_->view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

bool GtkAppImpl::emit(std::string_view event, const base::json::Value& payload) {
  std::string name(event);
  // Written out before the hop to the main thread, because the payload is a reference that may be
  // gone by the time the task runs.
  std::string json = base::json::write_compact(payload);
  run_on_main([this, name, json] {
    emit_page(name, json);
    auto it = native_listeners_.find(name);
    if (it == native_listeners_.end()) return;
    // Iterates over a copy: a handler may call listen() for the same event, which would grow the
    // vector under the loop.
    auto handlers = it->second;
    for (auto& h : handlers) h(json);
  });
  // Means the event was handed over, not that someone received it.
  return true;
}

bool GtkAppImpl::emit_to(std::string_view target, std::string_view event, const base::json::Value& payload) {
  // One window exists; a target other than its label reaches only native listeners.
  if (target == "main") return emit(event, payload);
  std::string name(event);
  std::string json = base::json::write_compact(payload);
  // Same delivery as in emit() without the page step, so a target such as "settings" still returns
  // true.
  run_on_main([this, name, json] {
    auto it = native_listeners_.find(name);
    if (it == native_listeners_.end()) return;
    auto handlers = it->second;
    for (auto& h : handlers) h(json);
  });
  return true;
}

// Checks the generation twice: here, to tell the sender that the page is gone, and again on the
// main thread, because the page can be replaced while the task waits. True therefore means queued,
// and the message may still be dropped.
bool GtkAppImpl::channel_send(const ChannelTarget& to, std::uint64_t index, bool binary, std::string data) {
  if (to.generation != page_generation_.load()) return false;
  // Bytes travel as a quoted base64 string, three bytes becoming four characters. Anything else is
  // inserted unquoted, so the caller must pass finished JSON.
  std::string payload = binary ? base::json::quote(base::encode::base64_encode(base::encode::as_bytes(data))) : data;
  // The page drops a message whose mark is not its own, should it arrive after a replacement the
  // generation did not see yet.
  std::string script =
      fmt::format("window.__QUELLAN_IPC__ && window.__QUELLAN_IPC__.__channel({}, {}, {}, {}, {});",
                  base::json::quote(to.page), to.channel, index, binary ? "true" : "false", payload);
  // Copies the number out of the target, which is a reference and may not outlive the call.
  run_on_main([this, generation = to.generation, script = std::move(script)] {
    if (!window_ || generation != page_generation_.load()) return;
    webkit_web_view_evaluate_javascript(window_->view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  });
  return true;
}

void GtkAppImpl::log_refusal(std::string_view command, std::string_view reason) {
  // A page can send these in a loop: one line a second, with the count of those folded into it.
  auto now = std::chrono::steady_clock::now();
  // With refusals at 0, 0.2, 0.5 and 1.3 seconds, the first is printed, the next two are counted,
  // and the fourth is printed with "2 more refused". The flag lets the first one through before
  // any time has been recorded. Counted refusals show up only when a later one is printed.
  if (refusals_logged_ && now - last_refusal_log_ < std::chrono::seconds(1)) {
    ++refusals_folded_;
    return;
  }
  std::string folded = refusals_folded_ ? fmt::format(" ({} more refused since the last line)", refusals_folded_) : "";
  std::cerr << fmt::format("[quellan-desktop] refused an IPC request for {} ({}){}\n", base::log::quote(command),
                           base::log::quote(reason), folded)
            << std::flush;
  refusals_logged_ = true;
  last_refusal_log_ = now;
  refusals_folded_ = 0;
}

// Serves the embedded assets for the app's origin. Another host under the same scheme, or a path
// the table does not serve, ends in a load error and not in a response with an error status.
void GtkAppImpl::handle_asset(WebKitURISchemeRequest* request) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri.starts_with(std::string(kAssetOrigin) + "/")) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, error);
    // WebKit keeps a copy of the error, so ours is freed here.
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = assets::serve(context_.assets, path ? path : "", context_.csp);
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  // The policy header is sent only when the lookup supplies one for this asset.
  if (served->csp) headers.emplace_back("Content-Security-Policy", *served->csp);
  finish(request, Response{200, served->content_type, std::move(served->bytes)}, headers);
}

// Answers preflights, judges the sender, reads the body, then hands the call to a plugin or the
// application's handler. From the point where the resolver is made, answers go through it, so a
// command may keep the resolver and reply later from another thread.
void GtkAppImpl::handle_ipc(WebKitURISchemeRequest* request) {
  Invocation inv;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, h);
    const char *name, *value;
    while (soup_message_headers_iter_next(&iter, &name, &value)) inv.headers.emplace_back(name, value);
  }
  // Copied into its own string; a missing header becomes empty, which sender_refusal turns down.
  inv.origin = std::string(inv.header("Origin").value_or(""));
  // Sent with rejections as well as results, since without it the page's script could not read why
  // a call failed.
  std::vector<std::pair<std::string, std::string>> cors{
      {"Access-Control-Allow-Origin", inv.origin.empty() ? std::string("*") : inv.origin}};

  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // Handled before the sender check, which would refuse it for not being a POST. It ends here and
  // reaches no command.
  if (method && std::string_view(method) == "OPTIONS") {
    cors.emplace_back("Access-Control-Allow-Methods", "POST");
    cors.emplace_back("Access-Control-Allow-Headers",
                      std::string(inv.header("Access-Control-Request-Headers").value_or("*")));
    // In seconds, so the browser engine may reuse the answer for ten minutes.
    cors.emplace_back("Access-Control-Max-Age", "600");
    finish(request, Response{204, "text/plain", ""}, cors);
    return;
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::string_view page = view && webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "";
  auto refusal = sender_refusal(method ? method : "", inv.origin, inv.header("Content-Type"), page);
  // A refused request's body is never read.
  GInputStream* body = refusal ? nullptr : webkit_uri_scheme_request_get_http_body(request);
  bool too_large = false;
  if (body) {
    char buffer[16384];
    while (true) {
      gssize n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr);
      // Zero is the end of the body and a negative count is a read error; both end the loop.
      if (n <= 0) break;
      // Tested before appending, so the stored body never passes the limit; a body of exactly the
      // limit is accepted.
      if (inv.body.size() + static_cast<std::size_t>(n) > context_.ipc_body_limit) {
        too_large = true;
        inv.body.clear();
        // clear() alone would keep the buffer allocated until the call is over.
        inv.body.shrink_to_fit();
        break;
      }
      inv.body.append(buffer, static_cast<std::size_t>(n));
    }
    g_object_unref(body);
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // The path names the command: "/auth_status" becomes "auth_status" once the leading slash is
  // removed below.
  inv.command = assets::percent_decode_path(path ? path : "");
  if (inv.command.starts_with('/')) inv.command.erase(0, 1);
  inv.window_label = "main";
  inv.webview_label = "main";
  inv.local = !refusal;

  // Keeps the request alive after this callback returns, since the answer may come much later. The
  // matching release follows finish() in the resolver, and the pair balances because a resolver
  // delivers once.
  g_object_ref(request);
  // The answer may come from any thread, so it hops to the main thread, where WebKit must be
  // called. The headers are captured by value because this function may have returned by then.
  inv.resolver = Resolver([this, request, cors](Response response) {
    run_on_main([request, cors, response = std::move(response)] {
      finish(request, response, cors);
      g_object_unref(request);
    });
  });

  // A copy of its own, because a handler receives the invocation by reference and may move from
  // it, while the messages below still need the name.
  const std::string command = inv.command;
  if (refusal) {
    log_refusal(command, *refusal);
    inv.resolver.reject(fmt::format("Command {} not allowed by ACL", command));
    return;
  }
  if (too_large) {
    // Shifting by 20 turns bytes into whole MiB: 10485760 >> 20 is 10.
    inv.resolver.reject(arguments_error(
        command, fmt::format("the request is larger than {} MiB", context_.ipc_body_limit >> 20)));
    return;
  }
  // Every call carries its arguments as a JSON object, {} when there are none, or raw bytes.
  if (is_json_body(inv) && !inv.args()) {
    inv.resolver.reject(arguments_error(command, "the arguments are not a JSON object"));
    return;
  }
  // Keeps a command's exception from crossing WebKit's C callback; the page gets its text as the
  // rejection.
  try {
    if (command.starts_with("plugin:")) {
      auto bar = command.find('|');
      // Comes before the plugin search, so a command without permission is turned down in the same
      // words whether or not a plugin serves it.
      if (!context_.permissions.allows(command, inv.window_label, inv.webview_label, inv.local, inv.origin)) {
        inv.resolver.reject(fmt::format("Command {} not allowed by ACL", command));
        return;
      }
      // The prefix is 7 characters long. In "plugin:window|is_focused" the bar is at 13, so the
      // name is the 6 characters from 7, "window", and the rest from 14 is "is_focused". Without a
      // bar the whole remainder is the name and the command part is empty.
      std::string name = command.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
      // A view into the local copy, valid only until this function returns; a plugin that answers
      // later must copy it.
      std::string_view sub = bar == std::string::npos ? std::string_view() : std::string_view(command).substr(bar + 1);
      for (auto& plugin : builder_.plugins) {
        // True means the plugin has taken over the answer. False lets the search go on, and the
        // call is rejected as not found when it runs out.
        if (plugin.name == name && plugin.invoke && plugin.invoke(*this, sub, inv)) return;
      }
      inv.resolver.reject(fmt::format("Command {} not found", command));
      return;
    }
    if (!inv.local) {
      inv.resolver.reject(fmt::format("Command {} not allowed by ACL", command));
      return;
    }
    if (!builder_.invoke_handler || !builder_.invoke_handler(*this, inv)) {
      inv.resolver.reject(fmt::format("Command {} not found", command));
    }
  } catch (const std::exception& e) {
    inv.resolver.reject(e.what());
  }
}

// Owns the application from start to finish and gives back the process's exit code. A later launch
// also passes through here: its loop only forwards the command line to the first instance, nothing
// is built, and the status from that instance is returned.
int run(context::AppContext context, Builder builder, int argc, char** argv,
        std::function<void(AppHandle&, RunEvent)> on_run_event) {
  auto impl = std::make_unique<GtkAppImpl>(std::move(context), std::move(builder), std::vector<std::string>{});
  // Must be set before the loop starts, since Ready is sent from inside it.
  impl->run_event = std::move(on_run_event);
  int status = g_application_run(impl->gapp(), argc, argv);
  // A window that could not be built runs no exit events: its set-up may not have happened.
  if (impl->build_failed()) return 1;
  bool built = impl->built();
  // Sent after the loop has ended but before the object is destroyed, so hooks can still use the
  // runtime and the managed state.
  if (built) impl->dispatch_run_event(RunEvent::Exit);
  // Read now, because the object is gone before either value is used.
  bool restart = impl->restart_requested();
  int code = impl->exit_code();
  impl.reset();  // leaves the session bus, so the restarted program becomes the first instance
  if (restart) {
    // Replaces this process with a fresh start of the same executable and the same arguments. It
    // returns only on failure, hence the 1 below.
    execv("/proc/self/exe", argv);
    return 1;
  }
  return built ? code : status;
}

}  // namespace desktop::shell

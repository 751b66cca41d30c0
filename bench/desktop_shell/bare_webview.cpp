// The baseline of the desktop shell benchmark: a bare GTK + WebKitGTK window of the same size that
// loads the same page bytes from a plain custom scheme, with no IPC, policy, menu or plugins.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <glib-unix.h>

#include <csignal>

#include <map>
#include <string>

#include "desktop/assets/asset_table.hpp"

const desktop::assets::TableData& quellan_test_assets();

namespace {
std::map<std::string, std::pair<std::string, std::string>> files;  // path → (bytes, type)
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  desktop::assets::EmbeddedAssets assets(quellan_test_assets());
  for (const auto& [key, _] : assets.iter()) {
    auto bytes = assets.get(key);
    std::string type = desktop::assets::content_type_for(key, *bytes);
    files[std::string(key)] = {std::move(*bytes), std::move(type)};
  }
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context, "plain",
      +[](WebKitURISchemeRequest* request, gpointer) {
        std::string path = webkit_uri_scheme_request_get_path(request);
        auto it = files.find(path == "/" ? "/index.html" : path);
        if (it == files.end()) it = files.find("/index.html");
        GInputStream* stream = g_memory_input_stream_new_from_data(it->second.first.data(),
                                                                   static_cast<gssize>(it->second.first.size()), nullptr);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(it->second.first.size()),
                                         it->second.second.c_str());
        g_object_unref(stream);
      },
      nullptr, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  webkit_web_view_load_uri(view, "plain://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

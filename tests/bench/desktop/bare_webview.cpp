// The anchor: a bare GTK window with one web view that loads a small page from a
// custom scheme, with WebKitGTK's default settings. Prints when the page has loaded;
// SIGUSR2 shows the window, SIGWINCH hides it (not SIGUSR1: JavaScriptCore stops its
// threads with that one for its collector).
//
// --page DIR: the built page from DIR instead (outside the program it runs on its
// preview data, a running timer among them), in the web view settings the program runs
// with: what the page alone costs, shown, beside the program showing it.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "shell/gtk/web_view_tuning.hpp"

namespace {

const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><style>body{background:#0e1a16;color:#f4f6f4;"
    "font:14px sans-serif}</style></head><body><div id=app>bare</div>"
    "<script>document.getElementById('app').textContent='bare web view';</script></body></html>";

std::string g_folder;  // the built page, when given

const char* content_type(const std::string& path) {
  auto ends = [&](const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return path.size() >= n && path.compare(path.size() - n, n, suffix) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  if (g_folder.empty()) {
    GInputStream* stream = g_memory_input_stream_new_from_data(
        kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)),
                                     "text/html");
    g_object_unref(stream);
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  gchar* body = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (path.find("..") != std::string::npos ||
      !g_file_get_contents((g_folder + path).c_str(), &body, &length, &error)) {
    if (error == nullptr) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no file");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream =
      g_memory_input_stream_new_from_data(body, static_cast<gssize>(length), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length),
                                   content_type(path));
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc == 3 && std::strcmp(argv[1], "--page") == 0) {
    g_folder = argv[2];
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--page DIR]\n", argv[0]);
    return 2;
  }
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 384, 580);
  GtkWidget* view = nullptr;
  if (g_folder.empty()) {
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  } else {
    using namespace ovik::shell::gtk;
    const WebViewTuning tuning;  // what the program runs with
    webkit_web_context_set_cache_model(context, webkit_cache_model(tuning.cache));
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "hardware-acceleration-policy", webkit_acceleration_policy(tuning.acceleration), nullptr);
    view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    g_object_unref(settings);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        auto now = std::chrono::steady_clock::now().time_since_epoch();
        std::printf("loaded %lld\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
        std::fflush(stdout);
      }),
      nullptr);
  g_unix_signal_add(
      SIGUSR2,
      +[](gpointer w) -> gboolean {
        gtk_widget_show(GTK_WIDGET(w));
        gtk_window_present(GTK_WINDOW(w));
        return G_SOURCE_CONTINUE;
      },
      window);
  g_unix_signal_add(
      SIGWINCH,
      +[](gpointer w) -> gboolean {
        gtk_widget_hide(GTK_WIDGET(w));
        return G_SOURCE_CONTINUE;
      },
      window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  gtk_main();
}

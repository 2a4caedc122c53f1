// Loads the built page into a WebKitGTK view from a custom scheme, with a user script
// (a stand-in bridge and the measurements) added at document start. The window and the
// view are set up as the program sets up its popover: the compiled-in window settings and
// the web view tuning the program runs with. The script posts one text to the message
// handler "bench"; it is printed and the program ends.
// Usage: ovik_bench_webkit_page <dist folder> <script file> <page, e.g. index.html>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "context/context.hpp"
#include "shell/gtk/web_view_tuning.hpp"

namespace {

using ovik::shell::gtk::webkit_acceleration_policy;
using ovik::shell::gtk::webkit_cache_model;
using ovik::shell::gtk::WebViewTuning;

// Dist folder from the first argument; serve prefixes each request's path with it, so main sets it
// before the view loads anything.
std::string g_dist;
// Exit status: it stays 1 unless on_message ran, so ending on the 30-minute timeout returns 1.
int g_status = 1;

// Picks the type from the path's suffix alone; anything else, such as /data.json or /font.woff2,
// goes out as application/octet-stream.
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

// Handler of the ovik-bench scheme: an empty path or "/" means /index.html, and a path containing
// ".." is refused before any file is read. A failed read passes its own GError to the request; the
// ".." case has none, so a not-found error naming the path is made for it.
void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  gchar* body = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (path.find("..") != std::string::npos ||
      !g_file_get_contents((g_dist + path).c_str(), &body, &length, &error)) {
    if (!error) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes take ownership of body and the stream keeps its own reference to them, so the local
  // references can be dropped once the response holds the stream.
  GBytes* bytes = g_bytes_new_take(body, length);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* answer =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(answer, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(answer, content_type(path));
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
}

// Handles the page's posts to "bench": the first is printed as a string and flushed so it reaches
// a pipe before the process exits, then the main loop ends with status 0.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  gchar* text = jsc_value_to_string(value);
  std::printf("%s\n", text);
  std::fflush(stdout);
  g_free(text);
  g_status = 0;
  gtk_main_quit();
}

// The popover's window, as the program's shell makes it from the compiled-in settings.
GtkWidget* popover_window(const ovik::context::WindowSettings& settings) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const int width = static_cast<int>(settings.width);
  const int height = static_cast<int>(settings.height);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GdkGeometry hints{};
  // Equal minimum and maximum hints pin the window to the configured size; the pager hint follows
  // skip_taskbar as well.
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_decorated(GTK_WINDOW(window), settings.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window), settings.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), settings.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), settings.skip_taskbar);
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  // gtk_init removes GTK's own options from argv first, so the count of 4 is checked on what is
  // left.
  gtk_init(&argc, &argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <dist folder> <script file> <page>\n", argv[0]);
    return 2;
  }
  g_dist = argv[1];
  gchar* script = nullptr;
  if (!g_file_get_contents(argv[2], &script, nullptr, nullptr)) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  const WebViewTuning tuning;  // what the program runs with
  // Built with empty asset tables only to read the configured window settings; at(0) throws if the
  // configuration has no window.
  const auto program = ovik::context::build_app_context(ovik::context::AssetTable({}, {}, {}));
  const ovik::context::WindowSettings& settings = program.config.windows.at(0);

  // A context of its own carries the scheme; marking it secure and CORS-enabled lets the page
  // count as a secure context and fetch from its own scheme.
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, webkit_cache_model(tuning.cache));
  webkit_web_context_register_uri_scheme(context, "ovik-bench", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ovik-bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ovik-bench");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start into the top frame only, so the script runs before any of the
  // page's own scripts.
  webkit_user_content_manager_add_script(
      content,
      webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  g_free(script);
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "bench");

  WebKitSettings* web_settings = webkit_settings_new_with_settings(
      "enable-developer-extras", settings.devtools, "javascript-can-open-windows-automatically",
      FALSE, "hardware-acceleration-policy", webkit_acceleration_policy(tuning.acceleration),
      "enable-back-forward-navigation-gestures", FALSE, nullptr);
  GtkWidget* window = popover_window(settings);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                              content, "settings", web_settings, nullptr));
  g_object_unref(web_settings);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  // 1800 seconds is the 30 minutes the message names, and quitting here leaves g_status at 1. The
  // unary + turns the captureless lambda into the plain function pointer GSourceFunc takes.
  g_timeout_add_seconds(
      1800,
      +[](gpointer) -> gboolean {
        std::fprintf(stderr, "no result within 30 minutes\n");
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  // For a page argument of index.html, serve gets the path /index.html and reads <dist
  // folder>/index.html.
  const std::string uri = std::string("ovik-bench://localhost/") + argv[3];
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  gtk_main();
  return g_status;
}

// The floors under starting a timer: a bare GTK window with one web view, made as the
// program makes its popover (the compiled-in window settings, the web view tuning and
// WebKit settings the program runs with), whose page on Enter in its input posts to a
// script message handler that answers at once with the running day's JSON text. SIGUSR2
// puts the stopped day back and the focus into the input (not SIGUSR1: JavaScriptCore
// stops its threads with that one for its collector, here in the window's process too).
// Driven by start_timer_bench.
//
// With --page, the same-work floor: the program's built page (its index.html and style
// sheet from <folder>) with <script> in place of the program's script, which builds the
// program's view from the answer (an envelope's text) with the program's own views and
// writes it with one innerHTML. Without, the bare floor: a page of its own with a few
// rules that parses the day and rebuilds a timer block and an entry list.
//
//   ovik_bench_start_timer_floor [--page <folder> <script>] <stopped> <running>
#include <glib-unix.h>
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

const char* kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><style>
body { margin: 0; background: #0e1a16; color: #f4f6f4; font: 14px sans-serif; }
#composer { box-sizing: border-box; width: calc(100% - 24px); margin: 12px; padding: 8px; font: inherit; }
.timer { margin: 0 12px 12px; padding: 12px; border-radius: 8px; background: #16241f; }
.timer.running { background: #11837a; }
.clock { font-size: 22px; font-weight: 600; }
ul { list-style: none; margin: 0 12px; padding: 0; }
li { display: flex; justify-content: space-between; padding: 6px 0; border-bottom: 1px solid #243630; }
</style></head><body>
<input id="composer" autocomplete="off">
<div id="timer" class="timer"></div>
<ul id="entries"></ul>
<script>
const esc = (s) => String(s ?? "").replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`);
const hours = (s) => `${Math.floor(s / 3600)}:${String(Math.floor((s % 3600) / 60)).padStart(2, "0")}`;
function show(day) {
  const running = day.running;
  const timer = document.getElementById("timer");
  timer.className = running ? "timer running" : "timer";
  timer.innerHTML = running
    ? `<div class="clock">&#9679; ${hours(running.duration_seconds)}</div>` +
      `<div>${esc(running.project_name)} &middot; ${esc(running.description)}</div>`
    : `<div class="clock">0:00</div><div>${esc(day.workspace?.name)}</div>`;
  document.getElementById("entries").innerHTML = (day.today_entries || [])
    .map((e) => `<li><span>${esc(e.project_name)} &mdash; ${esc(e.description)}</span><span>${hours(e.duration_seconds)}</span></li>`)
    .join("");
}
const ask = (what) => window.webkit.messageHandlers.floor.postMessage(what).then((text) => show(JSON.parse(text)));
document.getElementById("composer").addEventListener("keydown", (e) => {
  if (e.key !== "Enter") return;
  e.preventDefault();
  ask("start");
});
function reset() {
  const composer = document.getElementById("composer");
  composer.value = "";
  composer.focus();
  return ask("stopped");
}
reset();
</script></body></html>)html";

std::string g_stopped, g_running;
// The same-work floor's page: the built page's folder and the script served in its place.
std::string g_folder, g_script;

bool read(const std::string& path, std::string& out) {
  gchar* text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &text, &length, nullptr)) return false;
  out.assign(text, length);
  g_free(text);
  return true;
}

bool ends_with(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  std::string body = kPage;
  const char* type = "text/html";
  if (!g_folder.empty()) {
    if (path.empty() || path == "/") path = "/index.html";
    const bool script = ends_with(path, ".js");
    type = script ? "text/javascript" : ends_with(path, ".css") ? "text/css" : "text/html";
    if (path.find("..") != std::string::npos || !read(script ? g_script : g_folder + path, body)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, path.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
  }
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), type);
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer) {
  gchar* what = jsc_value_to_string(message);
  const std::string& day = std::strcmp(what, "start") == 0 ? g_running : g_stopped;
  g_free(what);
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), day.c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  int first = 1;
  if (argc == 6 && std::strcmp(argv[1], "--page") == 0) {
    g_folder = argv[2];
    g_script = argv[3];
    first = 4;
  }
  if (argc != first + 2 || !read(argv[first], g_stopped) || !read(argv[first + 1], g_running)) {
    std::fprintf(stderr, "usage: %s [--page <folder> <script>] <stopped> <running>\n", argv[0]);
    return 2;
  }
  const WebViewTuning tuning;  // what the program runs with
  const auto program = ovik::context::build_app_context(ovik::context::AssetTable({}, {}, {}));
  const ovik::context::WindowSettings& settings = program.config.windows.at(0);

  // The program's web context: its memory poll, cache model and a secure scheme.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, 120);
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  webkit_web_context_set_cache_model(context, webkit_cache_model(tuning.cache));
  webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "floor");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "floor");

  WebKitUserContentManager* content = webkit_user_content_manager_new();

  WebKitSettings* web_settings = webkit_settings_new_with_settings(
      "enable-developer-extras", settings.devtools, "javascript-can-open-windows-automatically",
      FALSE, "hardware-acceleration-policy", webkit_acceleration_policy(tuning.acceleration),
      "enable-back-forward-navigation-gestures", FALSE, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "start_timer floor");
  const int width = static_cast<int>(settings.width);
  const int height = static_cast<int>(settings.height);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_decorated(GTK_WINDOW(window), settings.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window), settings.always_on_top);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                              content, "settings", web_settings, nullptr));
  g_object_unref(web_settings);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_message),
                   view);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  // Shown with the keyboard focus, as the program's popover is.
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) {
                     gtk_window_present(GTK_WINDOW(w));
                     gdk_window_focus(gtk_widget_get_window(w), GDK_CURRENT_TIME);
                     return FALSE;
                   }),
                   nullptr);
  g_unix_signal_add(
      SIGUSR2,
      +[](gpointer v) -> gboolean {
        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(v), "reset()", -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return G_SOURCE_CONTINUE;
      },
      view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/index.html");
  gtk_main();
}

// The anchor: a bare GTK window with one web view that loads a small page from a
// custom scheme, with WebKitGTK's default settings. Prints when the page has loaded;
// SIGUSR1 shows the window, SIGUSR2 hides it.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><style>body{background:#0e1a16;color:#f4f6f4;"
    "font:14px sans-serif}</style></head><body><div id=app>bare</div>"
    "<script>document.getElementById('app').textContent='bare web view';</script></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream =
      g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)),
                                   "text/html");
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 384, 580);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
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
      SIGUSR1,
      +[](gpointer w) -> gboolean {
        gtk_widget_show(GTK_WIDGET(w));
        gtk_window_present(GTK_WINDOW(w));
        return G_SOURCE_CONTINUE;
      },
      window);
  g_unix_signal_add(
      SIGUSR2,
      +[](gpointer w) -> gboolean {
        gtk_widget_hide(GTK_WIDGET(w));
        return G_SOURCE_CONTINUE;
      },
      window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  gtk_main();
}

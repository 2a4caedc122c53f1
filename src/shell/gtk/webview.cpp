#include <gdk/gdkx.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cmath>
#include <iostream>

#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/shell_impl.hpp"
#include "shell/gtk/web_view_tuning.hpp"
#include "support/text.hpp"

namespace ovik::shell::gtk {

namespace {

constexpr double kMemoryPollSeconds = 120;

// A show's snapshot covers the view until the page has drawn, but not for long.
constexpr guint kCoverMs = 1000;
constexpr const char* kShowingScript = "window.ovikBridgeEvents.showing()";

bool is_own_page(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view text(uri), origin(kOrigin);
  return text.substr(0, origin.size()) == origin &&
         (text.size() == origin.size() || text[origin.size()] == '/');
}

// ---- asset scheme ----

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<ShellImpl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const auto& context = shell->context();
  auto response = context::serve_asset(*context.assets, context.config.content_security_policy,
                                       kOrigin, uri != nullptr ? uri : "");
  if (!response) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::vector<std::uint8_t>(std::move(response->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(answer, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              response->allow_origin.c_str());
  if (response->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                response->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_response_set_content_type(answer, response->content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
}

// ---- one answer to the page, on the main thread ----

class PageReply final : public Reply {
 public:
  PageReply(WindowImpl& window, WebKitScriptMessageReply* reply, JSCContext* context)
      : shell_(window.shell()),
        window_(window.weak_from_this()),
        load_(window.load_serial()),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PageReply() override {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    if (!answered_.exchange(true)) {
      // Never answered (should not happen): let the page's promise settle anyway.
      shell_.main_thread().post([reply, context] {
        webkit_script_message_reply_return_error_message(reply, "no answer");
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
      return;
    }
    shell_.main_thread().post([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  void resolve(std::string json_value) override {
    answer(
        "{\"ok\":true,\"value\":" + (json_value.empty() ? std::string("null") : json_value) + "}",
        true);
  }
  void reject(std::string message) override {
    answer("{\"ok\":false,\"error\":" + json_string(message) + "}", false);
  }

 private:
  static constexpr std::string_view kValueAt = "{\"ok\":true,\"value\":";

  void answer(std::string json, bool value) {
    if (answered_.exchange(true)) return;  // every call is answered once
    // The page takes only UTF-8: one stray byte (an OS error text in another locale)
    // would make the whole answer unreadable.
    if (!is_valid_utf8(json)) json = utf8_lossy(json);
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
    JSCContext* context = JSC_CONTEXT(g_object_ref(context_));
    // The answer goes as its JSON text, parsed once in the page: a decoded value would be
    // parsed here and then copied over to the page's process member by member.
    shell_.main_thread().post([reply, context, json = std::move(json), value, window = window_,
                               load = load_] {
      std::string text;
      // A command answers the state it has just pushed (the state event comes first):
      // the page already holds that value, and its bridge takes it from the event.
      if (auto target = window.lock();
          target && value && json.starts_with(kValueAt) && json.ends_with('}')) {
        const std::string_view answered =
            std::string_view(json).substr(kValueAt.size(), json.size() - kValueAt.size() - 1);
        if (auto serial = target->sent_as(load, answered))
          text = "{\"ok\":true,\"ref\":" + std::to_string(*serial) + "}";
      }
      JSCValue* answer = jsc_value_new_string(context, text.empty() ? json.c_str() : text.c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  ShellImpl& shell_;
  std::weak_ptr<WindowImpl> window_;
  unsigned load_;  // of the page that called
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

gboolean on_page_message(WebKitUserContentManager*, JSCValue* message,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<WindowImpl*>(data);
  window->heard_from_page();
  auto answer = std::make_shared<PageReply>(*window, reply, jsc_value_get_context(message));
  if (!jsc_value_is_object(message)) {
    answer->reject("malformed call");
    return TRUE;
  }
  JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
  JSCValue* args = jsc_value_object_get_property(message, "args");
  if (!jsc_value_is_string(cmd)) {
    answer->reject("malformed call");
  } else {
    char* name = jsc_value_to_string(cmd);
    window->shell().handle_page_call(*window, name, args, answer);
    g_free(name);
  }
  g_object_unref(cmd);
  g_object_unref(args);
  return TRUE;
}

// Only the program's own page; every other navigation is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      is_own_page(webkit_uri_request_get_uri(request))) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

}  // namespace

WebKitWebContext* ShellImpl::web_context() {
  if (web_context_ == nullptr) {
    // The web process measures its own memory (a walk of /proc/self/smaps) every poll
    // interval, 30 s by default; the page's footprint barely moves, so it is polled
    // rarely. The other memory-pressure settings keep their defaults.
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
    web_context_ = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    webkit_web_context_set_cache_model(web_context_, webkit_cache_model(tuning_.cache));
    webkit_web_context_register_uri_scheme(web_context_, kScheme, serve_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  }
  return web_context_;
}

WindowImpl::WindowImpl(ShellImpl& shell, const context::WindowSettings& settings)
    : shell_(shell), label_(settings.label) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(settings.width),
                              static_cast<int>(settings.height));
  GdkGeometry hints{};
  // Not resizable: minimum and maximum are the window's size. (GTK's own non-resizable
  // mode sizes the window to the page's natural height instead.)
  const bool fixed = !settings.resizable;
  hints.min_width = static_cast<int>(fixed ? settings.width : settings.min_width);
  hints.min_height = static_cast<int>(fixed ? settings.height : settings.min_height);
  hints.max_width = static_cast<int>(settings.width);
  hints.max_height = static_cast<int>(settings.height);
  gtk_window_set_geometry_hints(
      GTK_WINDOW(window_), nullptr, &hints,
      static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | (fixed ? GDK_HINT_MAX_SIZE : 0)));
  gtk_window_set_decorated(GTK_WINDOW(window_), settings.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window_), settings.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), settings.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), settings.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window_), settings.focus);
  if (const auto& icon = shell.context().default_window_icon) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
        g_bytes_new(icon->rgba.data(), icon->rgba.size()), GDK_COLORSPACE_RGB, TRUE, 8,
        static_cast<int>(icon->width), static_cast<int>(icon->height),
        static_cast<int>(icon->width * 4));
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);
  }
  // Closing by the system's means only hides the popover; the process keeps its tray.
  g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = kBridgeScript;
  const std::string marker = "__OVIK_OPENER__";
  script.replace(script.find(marker), marker.size(), "true");
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ovik", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::ovik", G_CALLBACK(on_page_message),
                   this);
  // The bridge says when the page has drawn itself after a show.
  webkit_user_content_manager_register_script_message_handler(content, "ovikDrawn");
  g_signal_connect(content, "script-message-received::ovikDrawn",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer self) {
                     static_cast<WindowImpl*>(self)->drop_cover();
                   }),
                   this);

  WebKitSettings* web_settings = webkit_settings_new_with_settings(
      "enable-developer-extras", settings.devtools, "javascript-can-open-windows-automatically",
      FALSE, "hardware-acceleration-policy",
      webkit_acceleration_policy(shell.tuning().acceleration),
      "enable-back-forward-navigation-gestures", FALSE, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context(),
                                       "user-content-manager", content, "settings", web_settings,
                                       nullptr));
  g_object_unref(content);
  g_object_unref(web_settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* self = static_cast<WindowImpl*>(data);
                     self->heard_from_page();
                     if (event == WEBKIT_LOAD_STARTED) {
                       self->listening_.clear();
                       ++self->load_serial_;
                     }
                     self->page_loaded_ = event == WEBKIT_LOAD_FINISHED;
                     if (event == WEBKIT_LOAD_FINISHED) self->load_finished();
                   }),
                   this);
  g_signal_connect(
      view_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
        static_cast<WindowImpl*>(self)->page_terminated();
      }),
      this);
  // A page that stops answering while the user looks at it (or waits for it) is watched,
  // and ended if it makes no progress.
  g_signal_connect(view_, "notify::is-web-process-responsive",
                   G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer self) {
                     static_cast<WindowImpl*>(self)->responsiveness_changed(
                         webkit_web_view_get_is_web_process_responsive(view));
                   }),
                   this);
  g_signal_connect(view_, "draw", G_CALLBACK(&WindowImpl::on_view_draw), this);
  g_signal_connect(view_, "show-option-menu", G_CALLBACK(&WindowImpl::on_show_option_menu), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                     static_cast<WindowImpl*>(self)->focus_changed(true);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(&WindowImpl::on_key_press), this);
  g_signal_connect(window_, "focus-out-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                     static_cast<WindowImpl*>(self)->focus_changed(false);
                     return FALSE;
                   }),
                   this);
  gtk_widget_realize(window_);
}

WindowImpl::~WindowImpl() {
  drop_cover();
  if (watch_timeout_ != 0) g_source_remove(watch_timeout_);
  if (reload_timeout_ != 0) g_source_remove(reload_timeout_);
  if (cancel_ != nullptr) {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
  }
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
}

bool supersedes_held(std::vector<std::shared_ptr<const PageEvent>>& held, const PageEvent& event) {
  if (std::any_of(held.begin(), held.end(), [&](const auto& waiting) {
        return waiting->name == event.name && waiting->serial >= event.serial;
      }))
    return false;
  std::erase_if(held, [&](const auto& waiting) { return waiting->name == event.name; });
  return true;
}

void WindowImpl::deliver(std::shared_ptr<const PageEvent> event) {
  note_delivered(*event);
  // What waits of this event is older and goes: the page never gets it after this one.
  // One older than what waits is dropped.
  if (!supersedes_held(held_, *event)) return;
  if (listening_.contains(event->name) && (gtk_widget_get_visible(window_) || showing_))
    return send(std::move(event));
  held_.push_back(std::move(event));
}

void WindowImpl::send(std::shared_ptr<const PageEvent> event) {
  evaluate(event->script);
  note_delivered(*event).sent_to = load_serial_;
  if (showing_) {
    std::erase_if(sent_in_show_, [&](const auto& sent) { return sent->name == event->name; });
    sent_in_show_.push_back(std::move(event));
  }
}

// A command's answer is the state it has just pushed, which may be a few events back by
// the time the answer comes (newer ones went out before it was posted); one the page has
// not been sent yet (held) must not be taken for an earlier event that looked the same.
WindowImpl::Delivered& WindowImpl::note_delivered(const PageEvent& event) {
  auto& recent = delivered_[event.name];
  for (auto& known : recent)
    if (known.serial == event.serial) return known;
  recent.push_back({event.serial, event.payload.size(), std::hash<std::string_view>{}(event.payload), {}});
  if (recent.size() > kDeliveredKept) recent.pop_front();
  return recent.back();
}

std::optional<std::uint64_t> WindowImpl::sent_as(unsigned load, std::string_view payload) const {
  if (load != load_serial_) return std::nullopt;  // the page that called is gone
  std::optional<std::size_t> hash;
  const Delivered* latest = nullptr;
  for (const auto& [name, recent] : delivered_) {
    for (const auto& known : recent) {
      if (known.size != payload.size() || (latest && latest->serial > known.serial)) continue;
      if (!hash) hash = std::hash<std::string_view>{}(payload);
      if (known.hash == *hash) latest = &known;
    }
  }
  if (latest && latest->sent_to == load) return latest->serial;
  return std::nullopt;
}

void WindowImpl::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WindowImpl::focus_changed(bool gained) {
  // A focus-out caused by a key grab (our own shortcut) is not the user leaving.
  if (!gained && shell_.focus_out_was_grab()) return;
  for (auto& handler : handlers_)
    handler(gained ? WindowEvent::FocusGained : WindowEvent::FocusLost);
}

double WindowImpl::scale() const {
  return gtk_widget_get_scale_factor(window_);
}

Result<bool> WindowImpl::is_visible() {
  return gtk_widget_get_visible(window_) || showing_;
}

struct WindowImpl::PendingShow {
  WindowImpl* window;
  unsigned serial;
};

// The held events go to the page first, then the page renders them (still hidden) and
// only then the window maps: its first frame shows the current state, not the one
// drawn before it was hidden. A page still loading is waited for first: mapped before
// it has booted, the window shows empty frames.
Result<void> WindowImpl::show() {
  if (gtk_widget_get_visible(window_) || showing_) return {};
  showing_ = true;
  sent_in_show_.clear();
  const unsigned serial = ++show_serial_;
  // A line cut by the page's end ends here too: the user sees the page afresh.
  cut_line_ = false;
  // Asked for: a new series of deaths begins, also for a page that lives now (deaths
  // in earlier shows are no page dying as it stays open). Reopened after the program
  // started again, the series goes on.
  if (!reopening_) reloads_.asked();
  // The page loads now, also after its process died too often.
  if (page_gone_) load();
  reopening_ = false;
  watch_page();
  if (page_ready())
    render_for_show(serial);
  else
    show_waits_for_page_ = true;
  return {};
}

void WindowImpl::render_for_show(unsigned serial) {
  std::erase_if(held_, [&](const auto& held) {
    if (!listening_.contains(held->name)) return false;
    send(held);
    return true;
  });
  if (cancel_ == nullptr) cancel_ = g_cancellable_new();
  // The page runs scripts in the order sent: once this one has run, it has the rest.
  webkit_web_view_evaluate_javascript(view_, kShowingScript, -1, nullptr, nullptr, cancel_,
                                      &WindowImpl::on_show_rendered, new PendingShow{this, serial});
}

void WindowImpl::on_show_rendered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingShow> pending(static_cast<PendingShow*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  // Cancelled: the window is gone. Any other failure: the page went away (its process
  // ended), and the show waits for it to come back, within its bound.
  const bool failed = error != nullptr;
  const bool cancelled = failed && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error != nullptr) g_error_free(error);
  WindowImpl* self = pending->window;
  if (cancelled || !self->showing_ || pending->serial != self->show_serial_) return;
  if (failed) {
    self->show_waits_for_page_ = true;
    return;
  }
  self->heard_from_page();
  // A hidden view is not drawn, and shown it draws what it drew last until the page has
  // drawn anew: the snapshot is the page as it is now.
  webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, self->cancel_,
                               &WindowImpl::on_snapshot, pending.release());
}

void WindowImpl::on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingShow> pending(static_cast<PendingShow*>(data));
  GError* error = nullptr;
  cairo_surface_t* snapshot =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  const bool cancelled =
      error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error != nullptr) g_error_free(error);
  if (cancelled) return;
  WindowImpl& self = *pending->window;
  // Failed: the page is going away (WebKit fails what it asked of the page before it
  // says the page's process ended). The show waits for the page loaded anew; should the
  // page stay, it has not answered, which the watchdog deals with.
  if (snapshot == nullptr && self.showing_ && pending->serial == self.show_serial_) {
    self.show_waits_for_page_ = true;
    return;
  }
  self.heard_from_page();
  if (snapshot != nullptr && self.showing_ && pending->serial == self.show_serial_) {
    self.drop_cover();
    self.cover_ = snapshot;
  } else if (snapshot != nullptr) {
    cairo_surface_destroy(snapshot);
  }
  self.map_shown(pending->serial);
}

gboolean WindowImpl::on_view_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  if (self->cover_ == nullptr) return FALSE;
  cairo_set_source_surface(cr, self->cover_, 0, 0);
  cairo_paint(cr);
  return TRUE;
}

void WindowImpl::drop_cover() {
  if (cover_timeout_ != 0) {
    g_source_remove(cover_timeout_);
    cover_timeout_ = 0;
  }
  if (cover_ == nullptr) return;
  cairo_surface_destroy(cover_);
  cover_ = nullptr;
  gtk_widget_queue_draw(GTK_WIDGET(view_));
}

void WindowImpl::map_shown(unsigned serial) {
  if (!showing_ || serial != show_serial_) return;
  showing_ = false;
  show_waits_for_page_ = false;
  sent_in_show_.clear();
  if (cover_ != nullptr) {
    cover_timeout_ = g_timeout_add(
        kCoverMs,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<WindowImpl*>(data);
          self->cover_timeout_ = 0;
          self->drop_cover();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  gtk_widget_show(window_);
  // Answered: the show's wait is over. Keys WebKit finds unanswered begin one of their own.
  unwatch_page();
  watch_page();
  for (auto& handler : handlers_) handler(WindowEvent::Shown);
  if (focus_time_) {
    const guint32 time = *focus_time_;
    focus_time_.reset();
    (void)focus(time);
  }
}

gboolean WindowImpl::on_show_option_menu(WebKitWebView*, WebKitOptionMenu* menu, GdkEvent*,
                                         GdkRectangle*, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  if (gtk_widget_get_visible(self->window_)) return FALSE;  // shown as WebKit shows it
  // Taken over and closed, which tells the page that its list closed; closed from the main
  // loop, once WebKit has the answer (it listens for the close only then).
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      +[](gpointer refused) -> gboolean {
        webkit_option_menu_close(WEBKIT_OPTION_MENU(refused));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(menu), g_object_unref);
  return TRUE;
}

// WebKit's own list: a COMBO window kept above the popover, which closes on Escape and then
// tells the page. (Held: WebKit destroys it as it closes.)
void WindowImpl::close_option_lists() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) g_object_ref(item->data);
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWidget* list = GTK_WIDGET(item->data);
    GdkWindow* surface = gtk_widget_get_window(list);
    if (gtk_window_get_type_hint(GTK_WINDOW(list)) != GDK_WINDOW_TYPE_HINT_COMBO ||
        gtk_window_get_transient_for(GTK_WINDOW(list)) != GTK_WINDOW(window_) ||
        !gtk_widget_get_visible(list) || surface == nullptr)
      continue;
    GdkEvent* escape = gdk_event_new(GDK_KEY_PRESS);
    escape->key.window = GDK_WINDOW(g_object_ref(surface));
    escape->key.send_event = TRUE;
    escape->key.time = GDK_CURRENT_TIME;
    escape->key.keyval = GDK_KEY_Escape;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
    gdk_event_set_device(escape, gdk_seat_get_keyboard(seat));
    // Straight to its handler: the toolkit drops a key for a window it no longer counts as
    // viewable, and a list left open then eats the next click.
    gboolean handled = FALSE;
    g_signal_emit_by_name(list, "key-press-event", escape, &handled);
    gdk_event_free(escape);
  }
  g_list_free_full(windows, g_object_unref);
}

Result<void> WindowImpl::hide() {
  close_option_lists();
  drop_cover();
  showing_ = false;
  show_waits_for_page_ = false;
  sent_in_show_.clear();
  focus_time_.reset();
  gtk_widget_hide(window_);
  unwatch_page();
  return {};
}

// A line typed into the popover reaches a page whole or not at all. Its keys up to the
// end of the page's process went with it: the rest of that line, up to its Return, goes
// nowhere, and so does every key while no page is there to take it (the page loaded anew
// would take the rest as a line of its own). Keys that go nowhere ring the bell.
gboolean WindowImpl::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  if (event->is_modifier) return FALSE;
  const guint key = event->keyval;
  const bool ends = key == GDK_KEY_Return || key == GDK_KEY_KP_Enter || key == GDK_KEY_ISO_Enter;
  const gunichar character = gdk_keyval_to_unicode(key);
  const bool edits = !ends && ((character != 0 && g_unichar_isprint(character)) ||
                               key == GDK_KEY_BackSpace || key == GDK_KEY_Delete ||
                               key == GDK_KEY_KP_Delete);
  bool refused = true;
  if (!self->page_ready()) {
    self->cut_line_ = edits || (self->cut_line_ && !ends);
  } else if (self->cut_line_ && (edits || ends)) {
    self->cut_line_ = !ends;
  } else {
    refused = false;
    self->line_open_ = edits || (self->line_open_ && !ends);
  }
  if (refused) gtk_widget_error_bell(self->window_);
  return refused;
}

Result<void> WindowImpl::set_focus() {
  // Asked for while the show waits for the page: given when the window maps.
  if (showing_) {
    focus_time_ = gtk_get_current_event_time();
    return {};
  }
  return focus(gtk_get_current_event_time());
}

Result<void> WindowImpl::focus(guint32 time) {
  gtk_window_present_with_time(GTK_WINDOW(window_), time);
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window != nullptr) gdk_window_focus(gdk_window, time);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

Result<PhysicalSize> WindowImpl::outer_size() {
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  const double s = scale();
  return PhysicalSize{static_cast<std::uint32_t>(std::lround(width * s)),
                      static_cast<std::uint32_t>(std::lround(height * s))};
}

namespace {
Monitor monitor_from(GdkMonitor* monitor) {
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const int s = gdk_monitor_get_scale_factor(monitor);
  auto pos = [&](int v) { return static_cast<std::int32_t>(v * s); };
  auto len = [&](int v) { return static_cast<std::uint32_t>(v * s); };
  return Monitor{{pos(geometry.x), pos(geometry.y)},
                 {len(geometry.width), len(geometry.height)},
                 {pos(work.x), pos(work.y)},
                 {len(work.width), len(work.height)},
                 double(s)};
}
}  // namespace

Result<std::optional<Monitor>> WindowImpl::current_monitor() {
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window == nullptr) return std::optional<Monitor>();
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gdk_window);
  if (monitor == nullptr) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_from(monitor));
}

Result<std::optional<Monitor>> WindowImpl::primary_monitor() {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(gtk_widget_get_display(window_));
  if (monitor == nullptr) monitor = gdk_display_get_monitor(gtk_widget_get_display(window_), 0);
  if (monitor == nullptr) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_from(monitor));
}

Result<void> WindowImpl::center() {
  auto monitor = current_monitor();
  if (!monitor || !*monitor) monitor = primary_monitor();
  if (!monitor || !*monitor) return fail("no monitor");
  auto size = outer_size();
  if (!size) return fail(size.error());
  const Monitor& m = **monitor;
  return set_position(
      {static_cast<std::int32_t>(m.position.x + (std::int64_t(m.size.width) - size->width) / 2),
       static_cast<std::int32_t>(m.position.y + (std::int64_t(m.size.height) - size->height) / 2)});
}

Result<void> WindowImpl::set_position(PhysicalPosition position) {
  const double s = scale();
  gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(position.x / s)),
                  static_cast<int>(std::lround(position.y / s)));
  return {};
}

void WindowImpl::on_window_event(std::function<void(WindowEvent)> handler) {
  handlers_.push_back(std::move(handler));
}

// ---- calls from the page ----

namespace {

std::string args_json(JSCValue* args) {
  if (args == nullptr || jsc_value_is_undefined(args) || jsc_value_is_null(args)) return "{}";
  char* json = jsc_value_to_json(args, 0);
  std::string out = json != nullptr ? json : "{}";
  g_free(json);
  return out;
}

// A property of the call's argument object, or null when absent.
struct Property {
  JSCValue* value = nullptr;
  Property(JSCValue* args, const char* key) {
    if (args != nullptr && jsc_value_is_object(args))
      value = jsc_value_object_get_property(args, key);
  }
  ~Property() {
    if (value != nullptr) g_object_unref(value);
  }
  bool present() const { return value != nullptr && !jsc_value_is_undefined(value); }
};

std::string missing_key(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: command " + std::string(command) + " missing required key " + std::string(key);
}

std::string wrong_type(std::string_view command, std::string_view key, std::string_view expected) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: invalid type, expected " + std::string(expected);
}

}  // namespace

void ShellImpl::handle_page_call(WindowImpl& window, const std::string& command, JSCValue* args,
                                 std::shared_ptr<Reply> reply) {
  const char* uri = webkit_web_view_get_uri(window.view());
  const context::Origin origin = is_own_page(uri)
                                     ? context::Origin::local_page()
                                     : context::Origin::remote(uri != nullptr ? uri : "");
  auto route = context_.permissions->decide(command, window.label(), window.label(), origin);
  if (!route) {
    reply->reject(route.error());
    return;
  }
  if (!route->own) {
    plugin_call(window, route->plugin, route->command, args, reply);
    return;
  }
  if (!invoke_ || !invoke_(command, args_json(args), reply)) {
    reply->reject("Command " + command + " not found");
  }
}

void ShellImpl::plugin_call(WindowImpl& window, const std::string& plugin,
                            const std::string& command, JSCValue* args,
                            const std::shared_ptr<Reply>& reply) {
  if (plugin == "event" && command == "listen") {
    Property event(args, "event"), handler(args, "handler");
    if (!event.present()) return reply->reject(missing_key(command, "event"));
    if (!jsc_value_is_string(event.value))
      return reply->reject(wrong_type(command, "event", "a string"));
    if (!handler.present()) return reply->reject(missing_key(command, "handler"));
    if (!jsc_value_is_number(handler.value))
      return reply->reject(wrong_type(command, "handler", "a number"));
    reply->resolve(std::to_string(next_event_id_++));
    // Once the page has its answer (posted after it), it hears the event.
    char* name = jsc_value_to_string(event.value);
    main_thread_.post(
        [target = window.weak_from_this(), load = window.load_serial(), name = std::string(name)] {
          if (auto listener = target.lock()) listener->page_listens(load, name);
        });
    g_free(name);
    return;
  }
  if (plugin == "event" && command == "unlisten") {
    Property event(args, "event"), id(args, "eventId");
    if (!event.present()) return reply->reject(missing_key(command, "event"));
    if (!id.present()) return reply->reject(missing_key(command, "eventId"));
    reply->resolve("null");
    return;
  }
  if (plugin == "opener" && command == "open_url" && opener_) {
    Property url(args, "url"), with(args, "with");
    if (!url.present()) return reply->reject(missing_key(command, "url"));
    if (!jsc_value_is_string(url.value))
      return reply->reject(wrong_type(command, "url", "a string"));
    char* text = jsc_value_to_string(url.value);
    std::string target = text;
    g_free(text);
    std::optional<std::string> program;
    if (with.present() && !jsc_value_is_null(with.value)) {
      char* name = jsc_value_to_string(with.value);
      program = name;
      g_free(name);
    }
    if (auto allowed = context_.permissions->check_open_url(target, program); !allowed) {
      return reply->reject(allowed.error());
    }
    if (auto opened = open_url(target); !opened) return reply->reject(opened.error());
    reply->resolve("null");
    return;
  }
  reply->reject("Command " + command + " not found");
}

}  // namespace ovik::shell::gtk

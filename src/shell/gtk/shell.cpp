#include "shell/gtk/shell_impl.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

#include "platform/config_dir.hpp"
#include "support/text.hpp"

namespace ovik::shell::gtk {

namespace {

// Bytes that a JSON string literal holds as they are: printable ASCII but the quotation
// mark and the reverse solidus.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

constexpr char kHex[] = "0123456789abcdef";

// How many bytes from `at` on need no escape.
std::size_t plain_run(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && kPlain[static_cast<unsigned char>(text[end])]) ++end;
  return end - at;
}

// `prefix` (a reverse solidus or two), "u" and the unit in four hex digits.
void append_unit(std::string& out, std::string_view prefix, unsigned unit) {
  out += prefix;
  out += 'u';
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xf];
}

// One ASCII byte that is not plain, escaped for a JSON string literal.
void append_escaped_ascii(std::string& out, unsigned char c) {
  if (c == '"' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else {
    append_unit(out, "\\", c);
  }
}

// Appends text as the inside of a JSON string literal: plain runs whole, other ASCII
// escaped, and what begins with a byte beyond ASCII through `beyond`, which writes it and
// gives how many bytes it took.
template <class Beyond>
void append_literal_text(std::string& out, std::string_view text, Beyond&& beyond) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t run = plain_run(text, i);
    out.append(text, i, run);
    i += run;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      append_escaped_ascii(out, c);
      ++i;
    } else {
      i += beyond(text.substr(i));
    }
  }
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_literal_text(out, text, [&](std::string_view rest) {
    out += rest.front();
    return std::size_t{1};
  });
  out += '"';
  return out;
}

std::string event_script(std::string_view event, std::string_view payload_json,
                         std::uint64_t serial) {
  // The payload crosses as its JSON text in a string literal: the page's engine parses
  // that much faster than the same value written as a script's literal. In ASCII, with
  // each other character as its \u escape (written escaped in turn): a script of ASCII
  // crosses to the page at one byte a character, one other character makes WebKit
  // convert and send the whole script at two, on the main thread. Text that is not UTF-8
  // (an OS error text in another locale) is repaired, or the event would be lost.
  // One pass, plain runs copied whole: the payload may be a day of thousands of projects.
  static constexpr std::string_view kHead =
      "window.ovikBridgeEvents&&window.ovikBridgeEvents.emit(";
  const std::string name = json_string(event);
  std::string out;
  out.reserve(kHead.size() + name.size() + payload_json.size() + payload_json.size() / 8 + 48);
  out += kHead;
  out += name;
  out += ",JSON.parse(\"";
  append_literal_text(out, payload_json, [&](std::string_view rest) {
    char32_t c = 0;
    const std::size_t taken = next_code_point_lossy(rest, &c);
    if (c < 0x10000) {
      append_unit(out, "\\\\", c);
    } else {
      append_unit(out, "\\\\", 0xd800 + ((c - 0x10000) >> 10));
      append_unit(out, "\\\\", 0xdc00 + ((c - 0x10000) & 0x3ff));
    }
    return taken;
  });
  out += "\"),";
  out += std::to_string(serial);
  out += ')';
  return out;
}

// ---- main-thread dispatch through the GLib main context ----

namespace {
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}
}  // namespace

void MainThreadImpl::post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  free_posted);
}

void MainThreadImpl::post_and_wait(std::function<void()> fn) {
  if (is_main_thread()) {
    fn();
    return;
  }
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  post([&] {
    fn();
    std::lock_guard guard(lock);
    done = true;
    cv.notify_one();
  });
  std::unique_lock guard(lock);
  cv.wait(guard, [&] { return done; });
}

// ---- shell ----

ShellImpl::ShellImpl(context::AppContext context, bool opener, ShortcutHandler shortcut_handler,
                     SetupHook setup, InvokeHandler invoke, std::function<void()> page_loaded,
                     WebViewTuning tuning)
    : context_(std::move(context)),
      opener_(opener),
      shortcut_handler_(std::move(shortcut_handler)),
      setup_(std::move(setup)),
      invoke_(std::move(invoke)),
      page_loaded_(std::move(page_loaded)),
      tuning_(tuning) {}

ShellImpl::~ShellImpl() {
  unguard_launch_aborts();
  trays_.clear();
  windows_.clear();
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

Result<void> ShellImpl::emit(std::string_view event, std::string_view payload_json) {
  auto sent = std::make_shared<PageEvent>();
  sent->name = event;
  sent->serial = next_emit_serial_.fetch_add(1);
  sent->payload = payload_json;
  sent->script = event_script(event, payload_json, sent->serial);
  main_thread_.post([this, sent = std::shared_ptr<const PageEvent>(std::move(sent))] {
    for (auto& [label, window] : windows_) window->deliver(sent);
  });
  return {};
}

std::shared_ptr<Window> ShellImpl::get_window(std::string_view label) {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

Result<Image> ShellImpl::image_from_png(const std::vector<std::uint8_t>& png) {
  auto image = context::decode_png(png);
  if (!image) return fail("the image is not a readable PNG");
  return std::move(*image);
}

Result<void> ShellImpl::build_tray_icon(TrayIconSettings settings) {
  if (settings.icon.width == 0 ||
      settings.icon.rgba.size() != std::size_t{settings.icon.width} * settings.icon.height * 4) {
    return fail("invalid tray icon image");
  }
  std::string id = settings.id;
  trays_[id] = std::make_shared<TrayImpl>(*this, std::move(settings));
  return {};
}

std::shared_ptr<TrayIcon> ShellImpl::tray_by_id(std::string_view id) {
  auto found = trays_.find(id);
  return found == trays_.end() ? nullptr : found->second;
}

namespace {

struct XdgOpening {
  std::string prefix;  // what GIO said, before xdg-open's own failure
  OpenOutcome outcome;
};

void xdg_open_ended(GPid pid, gint status, gpointer data) {
  std::unique_ptr<XdgOpening> opening(static_cast<XdgOpening*>(data));
  g_spawn_close_pid(pid);
  Result<void> result;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    result =
        fail(opening->prefix + "xdg-open ended with status " + std::to_string(WEXITSTATUS(status)));
  else if (WIFSIGNALED(status))
    result = fail(opening->prefix + "xdg-open ended by signal " + std::to_string(WTERMSIG(status)));
  if (opening->outcome) opening->outcome(std::move(result));
}

}  // namespace

Result<void> open_with_xdg_open(const std::string& url, OpenOutcome outcome,
                                const std::string& prefix, const ChildEnvironment& environment) {
  std::string program = "xdg-open";
  std::string target = url;
  char* argv[] = {program.data(), target.data(), nullptr};
  gchar** envp = g_get_environ();
  for (const auto& [name, value] : environment) {
    envp = value ? g_environ_setenv(envp, name.c_str(), value->c_str(), TRUE)
                 : g_environ_unsetenv(envp, name.c_str());
  }
  GPid pid = 0;
  GError* error = nullptr;
  const bool spawned =
      g_spawn_async(nullptr, argv, envp,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                             G_SPAWN_STDIN_FROM_DEV_NULL),
                    nullptr, nullptr, &pid, &error);
  g_strfreev(envp);
  if (!spawned) {
    std::string text = error != nullptr ? error->message : "xdg-open could not be started";
    if (error != nullptr) g_error_free(error);
    return fail(prefix + text);
  }
  // A browser started in the foreground keeps xdg-open running for as long as it runs:
  // its verdict is awaited by the loop, never by a thread.
  g_child_watch_add(pid, xdg_open_ended, new XdgOpening{prefix, std::move(outcome)});
  return {};
}

Result<void> open_url_from(runtime::MainThread& main, const std::string& url, OpenOutcome outcome,
                           const ChildEnvironment& environment) {
  Result<void> result;
  main.post_and_wait([&] {
    GAppLaunchContext* context = g_app_launch_context_new();
    for (const auto& [name, value] : environment) {
      if (value)
        g_app_launch_context_setenv(context, name.c_str(), value->c_str());
      else
        g_app_launch_context_unsetenv(context, name.c_str());
    }
    GError* error = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
    g_object_unref(context);
    if (launched) {
      if (outcome) outcome({});
      return;
    }
    std::string text = error != nullptr ? error->message : "no handler for the URL";
    if (error == nullptr || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED))
      result = open_with_xdg_open(url, std::move(outcome), text + "; ", environment);
    else
      result = fail(text);
    if (error != nullptr) g_error_free(error);
  });
  return result;
}

Result<void> ShellImpl::open_url(std::string_view url, OpenOutcome outcome) {
  return open_url_from(main_thread_, std::string(url), std::move(outcome),
                       session_bus_.for_children());
}

void ShellImpl::prefer_dark_theme(bool dark) {
  main_thread_.post_and_wait([dark] {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", gboolean(dark),
                 nullptr);
  });
}

void ShellImpl::exit(int status) {
  // At once: a second start from now on finds the lock free rather than a copy that
  // would show its popover and end.
  if (instance_) instance_->stop_listening();
  main_thread_.post([this, status] {
    exit_status_ = status;
    gtk_main_quit();
  });
}

void ShellImpl::run_loop() {
  gtk_main();
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks still running end with the process; nothing is saved at exit.
  _exit(exit_status_);
}

void ShellImpl::start() {
  for (const auto& settings : context_.config.windows) {
    if (!settings.create) continue;
    auto window = std::make_shared<WindowImpl>(*this, settings);
    windows_[settings.label] = window;
    if (restarted_)
      window->load_page_after_restart(settings.url, restarted_->deaths);
    else
      window->load_page(settings.url);
  }
  GdkDisplay* display = gdk_display_get_default();
  if (GDK_IS_X11_DISPLAY(display)) {
    int event, error;
    if (XQueryExtension(GDK_DISPLAY_XDISPLAY(display), "XInputExtension", &xi_opcode_, &event,
                        &error) == False) {
      xi_opcode_ = -1;
    }
    gdk_window_add_filter(nullptr, &ShellImpl::x_filter, this);
  }
  if (setup_) {
    if (auto result = setup_(*this); !result) {
      std::cerr << "error while running the application: " << result.error() << std::endl;
      std::fflush(stderr);
      _exit(1);
    }
  }
  reap_earlier_children();
  // Started again with the popover open: it opens again, as a second start opens it,
  // unless the page now waits to be asked for.
  if (restarted_ && restarted_->shown && second_start_ &&
      ReloadSchedule::pause_after(restarted_->deaths)) {
    for (auto& [label, window] : windows_) window->reopening();
    second_start_(*this);
  }
  // Set up: second starts are taken from now on (those that came meanwhile waited).
  if (instance_ && second_start_) {
    instance_->listen([this] { second_start_(*this); }, bus_name_, session_bus_.address());
  }
}

// ---- global shortcut (XGrabKey on the root window) ----

namespace {

constexpr unsigned kRelevantModifiers = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

unsigned num_lock_mask(Display* display) {
  unsigned mask = 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  for (int modifier = 0; modifier < 8 && num_lock != 0; ++modifier) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock) mask = 1u << modifier;
    }
  }
  XFreeModifiermap(map);
  return mask;
}

KeySym keysym_for(const std::string& code) {
  if (code.size() == 4 && code.rfind("Key", 0) == 0 && code[3] >= 'A' && code[3] <= 'Z') {
    return XK_a + (code[3] - 'A');
  }
  if (code.size() == 6 && code.rfind("Digit", 0) == 0 && code[5] >= '0' && code[5] <= '9') {
    return XK_0 + (code[5] - '0');
  }
  return NoSymbol;
}

}  // namespace

Result<void> ShellImpl::register_global_shortcut(const Shortcut& shortcut) {
  GdkDisplay* gdk_display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(gdk_display)) return fail("global shortcuts need an X11 display");
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  KeySym sym = keysym_for(shortcut.key_code);
  if (sym == NoSymbol) return fail("unsupported key " + shortcut.key_code);
  int keycode = XKeysymToKeycode(display, sym);
  if (keycode == 0) return fail("no key for " + shortcut.key_code);
  unsigned modifiers = (shortcut.control ? ControlMask : 0) | (shortcut.shift ? ShiftMask : 0) |
                       (shortcut.alt ? Mod1Mask : 0) | (shortcut.super ? Mod4Mask : 0);
  const unsigned num = num_lock_mask(display);
  ::Window root = DefaultRootWindow(display);
  gdk_x11_display_error_trap_push(gdk_display);
  for (unsigned extra : {0u, unsigned{LockMask}, num, num | LockMask}) {
    XGrabKey(display, keycode, modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
  }
  if (gdk_x11_display_error_trap_pop(gdk_display) != 0) {
    gdk_x11_display_error_trap_push(gdk_display);
    for (unsigned extra : {0u, unsigned{LockMask}, num, num | LockMask}) {
      XUngrabKey(display, keycode, modifiers | extra, root);
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    return fail("the shortcut is held by another program");
  }
  shortcut_ = shortcut;
  shortcut_keycode_ = keycode;
  return {};
}

GdkFilterReturn ShellImpl::x_filter(GdkXEvent* gdk_xevent, GdkEvent*, gpointer data) {
  auto* self = static_cast<ShellImpl*>(data);
  auto* xevent = static_cast<XEvent*>(gdk_xevent);
  if (xevent->type == GenericEvent && xevent->xcookie.extension == self->xi_opcode_ &&
      xevent->xcookie.evtype == XI_FocusOut && xevent->xcookie.data != nullptr) {
    // A key grab (our own shortcut) moves the focus away only for its duration. The
    // tray menu's grab does not: opening a tray menu takes the focus from a window.
    auto* focus = static_cast<XIFocusOutEvent*>(xevent->xcookie.data);
    self->focus_out_grab_ = focus->mode == NotifyGrab && !self->tray_menu_open_;
    return GDK_FILTER_CONTINUE;
  }
  if (self->shortcut_ && (xevent->type == KeyPress || xevent->type == KeyRelease) &&
      static_cast<int>(xevent->xkey.keycode) == self->shortcut_keycode_) {
    const Shortcut& shortcut = *self->shortcut_;
    unsigned wanted = (shortcut.control ? ControlMask : 0) | (shortcut.shift ? ShiftMask : 0) |
                      (shortcut.alt ? Mod1Mask : 0) | (shortcut.super ? Mod4Mask : 0);
    if (xevent->type == KeyPress) {
      if ((xevent->xkey.state & kRelevantModifiers) != wanted) return GDK_FILTER_CONTINUE;
      if (self->shortcut_down_) return GDK_FILTER_REMOVE;  // auto-repeat
      self->shortcut_down_ = true;
      if (self->shortcut_handler_) self->shortcut_handler_(*self, shortcut, ShortcutState::Pressed);
      return GDK_FILTER_REMOVE;
    }
    // The modifiers are often released first: match the release by key alone.
    if (!self->shortcut_down_) return GDK_FILTER_CONTINUE;
    Display* display = xevent->xkey.display;
    if (XEventsQueued(display, QueuedAfterReading) > 0) {
      XEvent next;
      XPeekEvent(display, &next);
      if (next.type == KeyPress && next.xkey.keycode == xevent->xkey.keycode &&
          next.xkey.time == xevent->xkey.time) {
        return GDK_FILTER_REMOVE;  // auto-repeat pair
      }
    }
    self->shortcut_down_ = false;
    if (self->shortcut_handler_) self->shortcut_handler_(*self, shortcut, ShortcutState::Released);
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

// ---- tray icon (GtkStatusIcon on the XEmbed tray) ----

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {
void free_pixels(guchar* pixels, gpointer) {
  g_free(pixels);
}
}  // namespace

TrayImpl::TrayImpl(ShellImpl& shell, TrayIconSettings settings)
    : shell_(shell), settings_(std::move(settings)) {
  auto* pixels =
      static_cast<guchar*>(g_memdup2(settings_.icon.rgba.data(), settings_.icon.rgba.size()));
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(settings_.icon.width),
      static_cast<int>(settings_.icon.height), static_cast<int>(settings_.icon.width * 4),
      free_pixels, nullptr);
  icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  // The icon's window class carries its id. Not through gtk_status_icon_set_name: that
  // re-creates the already docked tray window, and GDK then maps the new window with
  // its updates never frozen (a Gdk-CRITICAL at start-up, and a window that vanishes).
  if (GdkDisplay* display = gdk_display_get_default(); GDK_IS_X11_DISPLAY(display)) {
    std::string id = settings_.id;
    XClassHint hint{id.data(), id.data()};
    XSetClassHint(GDK_DISPLAY_XDISPLAY(display), gtk_status_icon_get_x11_window_id(icon_), &hint);
  }
  gtk_status_icon_set_title(icon_, settings_.tooltip.c_str());
  gtk_status_icon_set_tooltip_text(icon_, settings_.tooltip.c_str());
  tooltip_ = settings_.tooltip;

  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (const MenuItem& item : settings_.menu) {
    GtkWidget* entry = item.separator ? gtk_separator_menu_item_new()
                                      : gtk_menu_item_new_with_label(item.caption.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    if (!item.separator) {
      g_object_set_data_full(G_OBJECT(entry), "ovik-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer self) {
                         auto* tray = static_cast<TrayImpl*>(self);
                         std::string id = static_cast<const char*>(
                             g_object_get_data(G_OBJECT(menu_item), "ovik-id"));
                         if (tray->settings_.on_menu_event) tray->settings_.on_menu_event(id);
                       }),
                       this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
  }
  gtk_widget_show_all(menu_);
  g_signal_connect(menu_, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer self) {
                     static_cast<TrayImpl*>(self)->shell_.set_tray_menu_open(false);
                   }),
                   this);
  g_signal_connect(icon_, "button-press-event", G_CALLBACK(&TrayImpl::on_button), this);
  g_signal_connect(icon_, "button-release-event", G_CALLBACK(&TrayImpl::on_button), this);
  gtk_status_icon_set_visible(icon_, TRUE);
}

TrayImpl::~TrayImpl() {
  if (icon_ != nullptr) {
    g_signal_handlers_disconnect_by_data(icon_, this);
    g_object_unref(icon_);
  }
  if (menu_ != nullptr) {
    g_signal_handlers_disconnect_by_data(menu_, this);
    g_object_unref(menu_);
  }
}

gboolean TrayImpl::on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<TrayImpl*>(data);
  TrayIconEvent out;
  out.kind = event->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick
                                              : TrayIconEvent::Kind::Click;
  out.button = event->button == 1   ? MouseButton::Left
               : event->button == 3 ? MouseButton::Right
                                    : MouseButton::Middle;
  out.button_state = event->type == GDK_BUTTON_RELEASE ? ButtonState::Up : ButtonState::Down;
  GdkRectangle area{};
  gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr);
  out.rect = Rect{LogicalPosition{double(area.x), double(area.y)},
                  LogicalSize{double(area.width), double(area.height)}};
  const bool release = event->type == GDK_BUTTON_RELEASE;
  if (release && (out.button == MouseButton::Right ||
                  (out.button == MouseButton::Left && self->settings_.menu_on_left_click))) {
    self->shell_.set_tray_menu_open(true);
    gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), reinterpret_cast<GdkEvent*>(event));
  }
  if (self->settings_.on_icon_event) self->settings_.on_icon_event(out);
  return TRUE;
}

Result<void> TrayImpl::set_tooltip(std::optional<std::string> text) {
  shell_.main_thread().post_and_wait([&] {
    // Setting a tooltip makes GTK query the pointer on the X server; the running
    // timer's text only changes once a minute although it is set every second.
    if (text == tooltip_) return;
    gtk_status_icon_set_tooltip_text(icon_, text ? text->c_str() : nullptr);
    tooltip_ = std::move(text);
  });
  return {};
}

G_GNUC_END_IGNORE_DEPRECATIONS

// ---- builder and application ----

Builder& Builder::plugin_opener() {
  opener_ = true;
  return *this;
}
Builder& Builder::plugin_global_shortcut(ShortcutHandler handler) {
  shortcut_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}
Builder& Builder::on_page_loaded(std::function<void()> fn) {
  page_loaded_ = std::move(fn);
  return *this;
}
Builder& Builder::web_view_tuning(WebViewTuning tuning) {
  tuning_ = tuning;
  return *this;
}
Builder::Builder() = default;
Builder::~Builder() = default;

Builder& Builder::single_instance(SecondStartHandler on_second_start) {
  second_start_ = std::move(on_second_start);
  claim_ = std::make_unique<StartClaim>();
  claim_->restarted = take_restart_record();
  claim_->session_bus = SessionBus::given();
  const std::string app_id(platform::APP_IDENTIFIER);
  std::optional<std::filesystem::path> folder;
  if (auto base = platform::user_config_base()) folder = *base / app_id;
  auto instance = std::make_unique<SingleInstance>();
  std::vector<int> handed;
  if (claim_->restarted) handed = claim_->restarted->locks;
  SingleInstance::Claim claim =
      instance->claim_lock(folder, private_lock_folders(app_id), std::move(handed));
  const BusName name = BusName::for_folder(folder, app_id);
  const SessionBus& bus = claim_->session_bus;
  SessionBus::Answer answer = SessionBus::Answer::Absent;
  if (claim == SingleInstance::Claim::First) {
    answer = bus.ask(SessionBus::kLimit);
  } else if (claim != SingleInstance::Claim::HandedOver) {
    // Where the lock cannot reach a copy, or guards nothing, the copy's name on the bus
    // may: its holder is asked to show itself.
    answer = bus.ask(SessionBus::kLimit, &name);
    if (answer == SessionBus::Answer::HandedOver) claim = SingleInstance::Claim::HandedOver;
  }
  switch (claim) {
    case SingleInstance::Claim::HandedOver:
      std::fflush(stdout);
      _exit(0);
    case SingleInstance::Claim::Unreachable:
      std::cerr << "another copy is running but could not be reached: " << instance->held_by()
                << std::endl;
      _exit(1);
    case SingleInstance::Claim::First:
    case SingleInstance::Claim::Unguarded:
      break;
  }
  if (answer == SessionBus::Answer::Hung) claim_->session_bus.keep_off();
  claim_->instance = std::move(instance);
  claim_->bus_name = name;
  return *this;
}

Result<std::unique_ptr<Application>> Builder::build(context::AppContext context) {
  if (!claim_) {
    // Before the toolkit starts threads of its own that may read the environment.
    claim_ = std::make_unique<StartClaim>();
    claim_->restarted = take_restart_record();
    claim_->session_bus = SessionBus::given();
  }
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(std::string("no X display could be opened (DISPLAY=") +
                (display != nullptr ? display : "") + ")");
  }
  auto shell = std::make_unique<ShellImpl>(std::move(context), opener_,
                                           std::move(shortcut_handler_), std::move(setup_),
                                           std::move(invoke_), std::move(page_loaded_), tuning_);
  shell->set_second_start_handler(std::move(second_start_));
  shell->guard_launch_aborts(std::move(*claim_));
  return std::make_unique<Application>(std::move(shell));
}

Application::Application(std::unique_ptr<ShellImpl> shell) : shell_(std::move(shell)) {}
Application::~Application() = default;
Shell& Application::shell() {
  return *shell_;
}

void Application::run() {
  shell_->main_thread().post([this] { shell_->start(); });
  shell_->run_loop();
}

}  // namespace ovik::shell::gtk

#pragma once
// Internals of the GTK shell, shared by its source files.

#include <gtk/gtk.h>
#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/start_claim.hpp"

namespace ovik::shell::gtk {

// Hands a URL to xdg-open, run directly (no shell reads the URL): desktops that register
// no handler with GIO still name a browser there, in BROWSER or in their own settings.
// Returns at once; `outcome` hears on the main loop how xdg-open ended, whenever that is
// (a browser in the foreground keeps it running), its failure text after `prefix`.
Result<void> open_with_xdg_open(const std::string& url, OpenOutcome outcome,
                                const std::string& prefix = "",
                                const ChildEnvironment& environment = {});

// Opens a URL with GIO's default handler (on the main thread), else with xdg-open;
// waits for neither.
Result<void> open_url_from(runtime::MainThread& main, const std::string& url, OpenOutcome outcome,
                           const ChildEnvironment& environment = {});

// When a page whose web process ended loads again. A web process that dies as it starts
// (a graphics driver, no memory) dies again at once, and a launch that dies early enough
// ends the program inside WebKit: each quick death in a row doubles the pause, and after
// a few the page waits until it is asked for.
class ReloadSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstPause{500};
  static constexpr std::chrono::milliseconds kLongestPause{4000};
  static constexpr unsigned kReloadsOnItsOwn = 4;
  // A death this soon after its load began counts as quick.
  static constexpr std::chrono::seconds kQuick{10};

  void load_began(Clock::time_point now) { began_ = now; }
  // The pause after this many quick deaths in a row, or none when the page waits.
  static std::optional<std::chrono::milliseconds> pause_after(unsigned deaths);
  unsigned deaths() const { return deaths_; }
  // Goes on with a series of deaths that an earlier image of the program began.
  void resume(unsigned deaths) { deaths_ = deaths; }
  // The page's process ended: the pause before loading again, or none when the page
  // waits to be asked for.
  std::optional<std::chrono::milliseconds> ended(Clock::time_point now);
  // The page is asked for (the popover opens): a new series of deaths begins.
  void asked() { deaths_ = 0; }

 private:
  Clock::time_point began_{};
  unsigned deaths_ = 0;  // quick deaths in a row
};

// Every descriptor but 0-2 closes on the next exec. Allocates nothing, so it may run
// between fork and exec too.
void close_on_exec_beyond_standard_streams();
// How the processes an image before had started are reaped: often while they end (their
// connections went with that image), then seldom for as long as any lives (an opener
// lives as long as the browser it started in the foreground).
struct ReapPace {
  std::chrono::milliseconds often{250};
  std::chrono::milliseconds often_for{60'000};
  std::chrono::milliseconds seldom{5'000};
};
// Reaps each of these children as it ends, polling on the thread's default main context
// until none is left.
void reap_as_they_end(std::vector<pid_t> children, ReapPace pace = {});

// What /proc/PID/stat says of a process (/proc/PID/task/TID/stat: of one of its threads).
struct ProcStat {
  std::string name;  // at most 15 characters
  char state = '?';  // R, S, T, Z, ...
  pid_t parent = 0;
  long long cpu_ticks = 0;  // user and system time, in clock ticks
};
// None where a number is not one the kernel writes (signed, past its type, a sum past it).
std::optional<ProcStat> parse_proc_stat(std::string_view text);
// The CPU time of the main thread of each of this process's live children of this name,
// by pid: a web process runs its page there, and its other threads may go on working
// while the page hangs.
using CpuTimes = std::map<pid_t, long long>;
CpuTimes children_cpu_times(std::string_view name);
// Whether any of them ran in between: one used more time, or a new one has run at all.
bool ran_since(const CpuTimes& before, const CpuTimes& now);
// WebKit's web processes, as the kernel names them.
inline constexpr std::string_view kWebProcessName = "WebKitWebProces";

// Whether a page someone waits for hangs. Someone waits from a show until the page has
// answered it, and while WebKit finds the shown page unresponsive (the user's keys go
// unanswered); a load begins the wait afresh. Looked at every kLook, the page hangs when
// its main thread shows no sign of life (CPU time used, something said) for kStill:
// stopped, or blocked for good; or when the wait has lasted kLongest, whatever its
// process does: a script that loops uses time as a slow page does, and a slow page has
// answered well before.
class PageWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kLook{2000};
  // Two looks: a process held back for a moment (a loaded system) is not taken for hung.
  static constexpr std::chrono::milliseconds kStill{4000};
  static constexpr std::chrono::seconds kLongest{12};
  // The wait begins: signs of life count from now, never from an earlier page's.
  void begin(Clock::time_point now, CpuTimes cpu);
  bool hung(Clock::time_point now, CpuTimes cpu, Clock::time_point heard_at);

 private:
  CpuTimes cpu_;
  Clock::time_point began_{}, looked_at_{}, alive_at_{};
};
// Whether these descriptors stay open across an exec of the program anew.
void keep_across_exec(const std::vector<int>& fds, bool keep);

class MainThreadImpl final : public runtime::MainThread {
 public:
  MainThreadImpl() : owner_(std::this_thread::get_id()) {}
  void post(std::function<void()> fn) override;
  void post_and_wait(std::function<void()> fn) override;
  bool is_main_thread() const override { return std::this_thread::get_id() == owner_; }

 private:
  std::thread::id owner_;
};

class ShellImpl;

// The script that hands an event with its payload (JSON text) to the page.
std::string event_script(std::string_view event, std::string_view payload_json,
                         std::uint64_t serial);

// One emitted event as it goes to a page: its serial (emits numbered in the order they
// were made) lets the page keep the newest of each event whatever order scripts run in,
// and lets an answer equal to its payload refer to it instead of carrying it again.
struct PageEvent {
  std::string name;
  std::uint64_t serial = 0;
  std::string payload;  // JSON text
  std::string script;   // hands it to the page
};

// Of the events that wait for a page, one of each name, the newest. Serials are taken on
// worker threads and the events posted to the main thread, so an older one may come after
// a newer one that waits. Whether `event` is newer than what waits of its name, which then
// goes: it is the one to hand over or keep.
bool supersedes_held(std::vector<std::shared_ptr<const PageEvent>>& held, const PageEvent& event);

class WindowImpl final : public Window, public std::enable_shared_from_this<WindowImpl> {
 public:
  WindowImpl(ShellImpl& shell, const context::WindowSettings& settings);
  ~WindowImpl() override;

  std::string label() const override { return label_; }
  Result<bool> is_visible() override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<void> center() override;
  Result<PhysicalSize> outer_size() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<void> set_position(PhysicalPosition position) override;
  void on_window_event(std::function<void(WindowEvent)> handler) override;

  void load_page(const std::string& page);
  // After the program started again: the page loads as after its process died, on the
  // schedule of that series of deaths.
  void load_page_after_restart(const std::string& page, unsigned deaths);
  // The next show is the one the program had open before it started again: it loads the
  // page at once without beginning a new series of deaths.
  void reopening() { reopening_ = true; }
  struct AbortState {
    unsigned deaths = 0;
    bool shown = false;
  };
  // WebKit is ending the program because a launch failed: counted as a quick death.
  AbortState state_at_launch_abort();
  // The page listens to this event (main thread, after the answer to its listen call).
  void page_listens(unsigned load, const std::string& event);
  unsigned load_serial() const { return load_serial_; }
  // An event for the page: run at once while the window is shown. A hidden page sees
  // nothing (each push would wake the web process for a view no one sees); the latest
  // of each event waits for the next show, which hands them over and lets the page
  // render before the window maps.
  // An event the page does not listen to yet (it is loading) waits the same way.
  void deliver(std::shared_ptr<const PageEvent> event);
  // The serial of the latest event whose payload is this JSON text, when the page of this
  // load has been sent that event (the page then holds it, or a newer one of its name).
  std::optional<std::uint64_t> sent_as(unsigned load, std::string_view payload) const;
  void focus_changed(bool gained);
  // The page said or answered something: its process is alive.
  void heard_from_page() { heard_at_ = std::chrono::steady_clock::now(); }
  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }
  ShellImpl& shell() { return shell_; }

 private:
  double scale() const;
  void evaluate(const std::string& script);
  // Runs an event's script in the page and remembers what the page was sent; during a
  // show, also to send it again should the page go before the window maps.
  void send(std::shared_ptr<const PageEvent> event);
  // Ends the page's web process (hung): the page loads anew as after a crash.
  void end_hung_page();
  // The watchdog looks at the page while someone waits for it: a show, or the user of a
  // shown popover whose page WebKit finds unresponsive.
  bool waited_for() const;
  void responsiveness_changed(bool responsive);
  // Starts looking, unless it does: the page's signs of life count from now.
  void watch_page();
  void unwatch_page();
  void look_later();
  // Ends a page that hangs.
  void look_at_page();
  // Holds back the keys the page cannot take whole (see webview.cpp).
  static gboolean on_key_press(GtkWidget* window, GdkEventKey* event, gpointer data);
  Result<void> focus(guint32 time);
  // A show waits for the page to render what it was sent while hidden, then maps.
  struct PendingShow;
  static void on_show_rendered(GObject* view, GAsyncResult* result, gpointer data);
  static void on_snapshot(GObject* view, GAsyncResult* result, gpointer data);
  // Maps the window of the show with this number, unless it was hidden meanwhile.
  void map_shown(unsigned serial);
  // The view keeps the picture it drew before it was hidden until the page draws again
  // after the map: until then a snapshot of the current page covers it.
  static gboolean on_view_draw(GtkWidget* view, cairo_t* cr, gpointer data);
  void drop_cover();
  // A select's list is a window of its own, which must never stay on the screen without
  // the popover: one the page asks for while the popover is hidden is not shown, and one
  // open as the popover hides is closed first, as Escape closes it.
  static gboolean on_show_option_menu(WebKitWebView* view, WebKitOptionMenu* menu, GdkEvent* event,
                                      GdkRectangle* rectangle, gpointer data);
  void close_option_lists();
  void page_terminated();
  // Loads after the pause, or waits to be asked for.
  void schedule_reload(std::optional<std::chrono::milliseconds> pause);
  void load();
  void load_finished();
  void page_progress();
  // A show waits for the page to have booted: loaded, and listening to events.
  bool page_ready() const { return page_loaded_ && !listening_.empty(); }
  // The show of this number hands the page its held events and lets it render them.
  void render_for_show(unsigned serial);

  ShellImpl& shell_;
  std::string label_;
  std::string page_url_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::vector<std::function<void(WindowEvent)>> handlers_;
  // The rest: main thread only.
  std::vector<std::shared_ptr<const PageEvent>> held_;
  // Per event name, the last few that came to be delivered, by their payload's size and
  // hash (a payload can be large), and the page load each was sent to.
  struct Delivered {
    std::uint64_t serial = 0;
    std::size_t size = 0;
    std::size_t hash = 0;
    std::optional<unsigned> sent_to;
  };
  static constexpr std::size_t kDeliveredKept = 8;
  std::map<std::string, std::deque<Delivered>, std::less<>> delivered_;
  Delivered& note_delivered(const PageEvent& event);
  bool page_loaded_ = false;
  std::set<std::string, std::less<>> listening_;  // events the current page listens to
  unsigned load_serial_ = 0;
  ReloadSchedule reloads_;
  guint reload_timeout_ = 0;
  bool page_gone_ = false;  // its web process ended and no load has begun since
  bool reloaded_ = false;   // the current load follows the end of a web process
  bool showing_ = false;
  bool show_waits_for_page_ = false;
  bool reopening_ = false;
  std::chrono::steady_clock::time_point heard_at_{};
  std::vector<std::shared_ptr<const PageEvent>> sent_in_show_;
  unsigned show_serial_ = 0;
  std::optional<guint32> focus_time_;  // the focus asked for while the show waits
  PageWatch watch_;
  guint watch_timeout_ = 0;  // its next look
  bool unresponsive_ = false;
  bool line_open_ = false;  // a key that edits text went to the page since the last Return
  bool cut_line_ = false;   // the page went while a line was typed; it ends at a Return
  GCancellable* cancel_ = nullptr;
  cairo_surface_t* cover_ = nullptr;
  guint cover_timeout_ = 0;
};

class TrayImpl final : public TrayIcon {
 public:
  TrayImpl(ShellImpl& shell, TrayIconSettings settings);
  ~TrayImpl() override;
  Result<void> set_tooltip(std::optional<std::string> text) override;

 private:
  static gboolean on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer self);
  ShellImpl& shell_;
  TrayIconSettings settings_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::optional<std::string> tooltip_;  // what the icon shows; main thread only
};

class ShellImpl final : public Shell {
 public:
  ShellImpl(context::AppContext context, bool opener, ShortcutHandler shortcut_handler,
            SetupHook setup, InvokeHandler invoke, std::function<void()> page_loaded,
            WebViewTuning tuning);
  ~ShellImpl() override;

  Result<void> emit(std::string_view event, std::string_view payload_json) override;
  std::shared_ptr<Window> get_window(std::string_view label) override;
  Result<Image> image_from_png(const std::vector<std::uint8_t>& png) override;
  Result<void> build_tray_icon(TrayIconSettings settings) override;
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) override;
  Result<void> register_global_shortcut(const Shortcut& shortcut) override;
  using Shell::open_url;
  Result<void> open_url(std::string_view url, OpenOutcome outcome) override;
  void exit(int status) override;
  void prefer_dark_theme(bool dark) override;
  runtime::MainThread& main_thread() override { return main_thread_; }

  // Event loop ready: windows, then the setup hook.
  void start();
  [[noreturn]] void run_loop();
  void set_second_start_handler(SecondStartHandler handler) { second_start_ = std::move(handler); }

  const context::AppContext& context() const { return context_; }
  WebKitWebContext* web_context();
  // One call of the page: checks, then routes it. Main thread.
  void handle_page_call(WindowImpl& window, const std::string& command, JSCValue* args,
                        std::shared_ptr<Reply> reply);
  bool focus_out_was_grab() const { return focus_out_grab_; }
  // While the tray menu is up, its grab takes the focus as a real focus change would.
  void set_tray_menu_open(bool open) { tray_menu_open_ = open; }
  const WebViewTuning& tuning() const { return tuning_; }
  // The program starts again in this process when WebKit ends it over a web process that
  // died as it started; the claim holds what the image before left, if any.
  void guard_launch_aborts(StartClaim claim);
  // From the log writer, on WebKit's fatal message; returns only when it cannot restart.
  void restart_after_launch_abort(std::string_view message);
  void unguard_launch_aborts();
  // The processes the image before had started end (their connections went with it):
  // this image reaps them.
  void reap_earlier_children();
  void page_loaded() {
    if (page_loaded_) page_loaded_();
  }

 private:
  static GdkFilterReturn x_filter(GdkXEvent* xevent, GdkEvent* event, gpointer self);
  void plugin_call(WindowImpl& window, const std::string& plugin, const std::string& command,
                   JSCValue* args, const std::shared_ptr<Reply>& reply);

  context::AppContext context_;
  bool opener_;
  ShortcutHandler shortcut_handler_;
  SetupHook setup_;
  InvokeHandler invoke_;
  std::function<void()> page_loaded_;
  WebViewTuning tuning_;
  MainThreadImpl main_thread_;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::shared_ptr<WindowImpl>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<TrayImpl>, std::less<>> trays_;
  std::int64_t next_event_id_ = 1;
  std::atomic<std::uint64_t> next_emit_serial_{1};
  int exit_status_ = 0;
  SecondStartHandler second_start_;
  std::unique_ptr<SingleInstance> instance_;
  std::optional<BusName> bus_name_;
  SessionBus session_bus_;
  std::optional<RestartRecord> restarted_;

  // Global shortcut.
  std::optional<Shortcut> shortcut_;
  int shortcut_keycode_ = 0;
  bool shortcut_down_ = false;
  int xi_opcode_ = -1;
  bool focus_out_grab_ = false;
  bool tray_menu_open_ = false;
};

}  // namespace ovik::shell::gtk

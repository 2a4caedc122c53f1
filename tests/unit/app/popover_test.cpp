// Tray, popover and start-up handlers against a recording shell.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "lib/app/app.hpp"

using namespace ovik;
using namespace ovik::app;
using namespace std::chrono_literals;

namespace {

// Fake window that logs each visible action (show, hide, focus, center, move) in calls, so tests
// can compare the exact order of effects. size_fails and current_fails make outer_size and
// current_monitor return errors to drive the fallback paths.
class RecordingWindow final : public shell::Window {
 public:
  std::vector<std::string> calls;
  bool visible = false;
  bool size_fails = false;
  bool current_fails = false;
  std::optional<shell::Monitor> current, primary;
  std::optional<shell::PhysicalPosition> position;
  std::function<void(shell::WindowEvent)> handler;

  std::string label() const override { return "main"; }
  Result<bool> is_visible() override { return visible; }
  Result<void> show() override {
    calls.push_back("show");
    visible = true;
    return {};
  }
  Result<void> hide() override {
    calls.push_back("hide");
    visible = false;
    return {};
  }
  Result<void> set_focus() override {
    calls.push_back("focus");
    return {};
  }
  Result<void> center() override {
    calls.push_back("center");
    return {};
  }
  Result<shell::PhysicalSize> outer_size() override {
    if (size_fails) return fail("no size");
    // Every placement in these tests uses this 384 × 580 size, for example 1280 - 384 - 8 = 888.
    return shell::PhysicalSize{384, 580};
  }
  Result<std::optional<shell::Monitor>> current_monitor() override {
    if (current_fails) return fail("no monitor");
    return current;
  }
  Result<std::optional<shell::Monitor>> primary_monitor() override { return primary; }
  Result<void> set_position(shell::PhysicalPosition p) override {
    calls.push_back("move");
    position = p;
    return {};
  }
  void on_window_event(std::function<void(shell::WindowEvent)> h) override {
    handler = std::move(h);
  }
};

// Fake shell. emit records "event payload" strings, and get_window returns the recorded window
// only for the label main while has_window is set. log keeps the order in which the shortcut is
// registered and the tray is built.
class RecordingShell final : public shell::Shell {
 public:
  std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
  bool has_window = true;
  std::vector<std::string> emitted;
  std::vector<std::string> log;
  std::optional<shell::TrayIconSettings> tray;
  bool tray_fails = false;
  std::optional<int> exit_status;

  Result<void> emit(std::string_view event, std::string_view payload) override {
    emitted.push_back(std::string(event) + " " + std::string(payload));
    return {};
  }
  std::shared_ptr<shell::Window> get_window(std::string_view label) override {
    return has_window && label == "main" ? window : nullptr;
  }
  Result<shell::Image> image_from_png(const std::vector<std::uint8_t>& png) override {
    // Any buffer of 8 or more bytes counts as a valid image; shorter ones fail.
    if (png.size() < 8) return fail("bad image");
    return shell::Image{32, 32, std::vector<std::uint8_t>(32 * 32 * 4)};
  }
  Result<void> build_tray_icon(shell::TrayIconSettings settings) override {
    log.push_back("tray");
    if (tray_fails) return fail("no tray");
    tray = std::move(settings);
    return {};
  }
  std::shared_ptr<shell::TrayIcon> tray_by_id(std::string_view) override { return nullptr; }
  Result<void> register_global_shortcut(const shell::Shortcut& s) override {
    log.push_back("shortcut " + s.key_code + (s.control ? " ctrl" : "") +
                  (s.shift ? " shift" : ""));
    // Every registration is refused, so start-up has to carry on without the shortcut.
    return fail("held by another program");
  }
  Result<void> open_url(std::string_view, shell::OpenOutcome) override { return {}; }
  void exit(int status) override { exit_status = status; }
  // Aborts the process, so any tested path that asked for the main thread would end the run at
  // once.
  runtime::MainThread& main_thread() override { std::abort(); }
};

// Fake AppServices. The poisoned flags make the getters report nothing and the setters report
// false, and the counters record how often the spawned tasks and the web app were requested.
class RecordingServices final : public AppServices {
 public:
  std::optional<Clock::time_point> shown;
  std::optional<shell::Rect> rect;
  bool shown_poisoned = false, rect_poisoned = false;
  int refreshes = 0, stops = 0, webs = 0;

  bool set_last_shown_at(Clock::time_point t) override {
    if (shown_poisoned) return false;
    shown = t;
    return true;
  }
  // An empty outer optional means the time could not be read. An engaged outer optional holding
  // nothing means the popover was never shown. The guard cases use both.
  std::optional<std::optional<Clock::time_point>> last_shown_at() override {
    if (shown_poisoned) return std::nullopt;
    return shown;
  }
  bool set_tray_rect(const shell::Rect& r) override {
    if (rect_poisoned) return false;
    rect = r;
    return true;
  }
  std::optional<shell::Rect> tray_rect() override { return rect_poisoned ? std::nullopt : rect; }
  void spawn_popover_refresh() override { ++refreshes; }
  void spawn_tray_stop_timer() override { ++stops; }
  Result<void> open_web_app(std::optional<std::string>) override {
    ++webs;
    // Always fails, so the menu case can check that the handler drops this error.
    return fail("no browser");
  }
};

// Each test gets a fresh shell, fresh services and a clock fixed one hour past the epoch. The
// handle reads time only through the lambda, so tests move time by changing clock.
struct Fixture : ::testing::Test {
  RecordingShell shell;
  std::shared_ptr<RecordingServices> services = std::make_shared<RecordingServices>();
  Clock::time_point clock = Clock::time_point{} + 1h;
  AppHandle app{&shell, services, [this] { return clock; }};
  // Full height 800 with a 768-high second rectangle. Placements here clamp against 800, as in 800
  // - 580 - 8 = 212.
  shell::Monitor screen{{0, 0}, {1280, 800}, {0, 0}, {1280, 768}, 1.0};

  shell::TrayIconEvent click(shell::MouseButton button, shell::ButtonState state) {
    shell::TrayIconEvent e;
    e.button = button;
    e.button_state = state;
    // Logical rectangle at scale 1, so it converts to the same physical numbers: the window lands
    // at 1262 - 192 = 1070, cut to 888 in x, and at 769 - 580 - 8 = 181 above the icon.
    e.rect = shell::Rect{shell::LogicalPosition{1246, 769}, shell::LogicalSize{32, 30}};
    return e;
  }
};

using PopoverTest = Fixture;

TEST_F(PopoverTest, ShowsBesideTheStoredIconOrCentred) {
  shell.window->current = screen;
  show_popover(app, std::nullopt);  // nothing stored yet: centred
  // With neither a stored nor a passed rectangle the window is centred before it is shown and
  // focused, and the composer is told to take the focus through the emitted event.
  EXPECT_EQ(shell.window->calls, (std::vector<std::string>{"center", "show", "focus"}));
  EXPECT_EQ(shell.emitted, (std::vector<std::string>{"ovik:focus-composer null"}));
  EXPECT_EQ(services->refreshes, 1);
  EXPECT_EQ(services->shown, clock);

  // Visible: the next call hides and does nothing else, but records the instant.
  clock += 1s;
  show_popover(app, std::nullopt);
  EXPECT_EQ(shell.window->calls.back(), "hide");
  EXPECT_EQ(shell.emitted.size(), 1u);
  EXPECT_EQ(services->refreshes, 1);
  EXPECT_EQ(services->shown, clock);

  // From here on the stored tray rectangle is used for placement, since none is passed in.
  services->rect = shell::Rect{shell::PhysicalPosition{1246, 769}, shell::PhysicalSize{32, 30}};
  shell.window->calls.clear();
  show_popover(app, std::nullopt);
  EXPECT_EQ(shell.window->calls, (std::vector<std::string>{"move", "show", "focus"}));
  EXPECT_EQ(shell.window->position, (shell::PhysicalPosition{888, 181}));
}

// The icon alone gives x = 3016 - 192 = 2824 and y = 1000 - 580 - 8 = 412. Each step below shows
// which monitor, if any, cuts those numbers.
TEST_F(PopoverTest, MonitorFallbacksAndFailures) {
  const shell::Rect icon{shell::PhysicalPosition{3000, 1000}, shell::PhysicalSize{32, 32}};
  // The hidden window's monitor wins over the icon's: clamped into the primary.
  shell.window->current = screen;
  show_popover(app, icon);
  // Clamped to the current monitor, x 2824 is cut to 888 and y 412 to 212.
  EXPECT_EQ(shell.window->position, (shell::PhysicalPosition{1280 - 384 - 8, 800 - 580 - 8}));

  // Current monitor query fails: the primary (with an offset) is used.
  shell.window->visible = false;
  shell.window->current_fails = true;
  shell.window->primary = shell::Monitor{{2000, 0}, {1920, 1080}, {2000, 0}, {1920, 1040}, 1.0};
  show_popover(app, icon);
  // The primary spans x 2000..3920. Its bounds are x 2008..3528 and a maximum y of 1080 - 588 =
  // 492, so 2824 and 412 already fit.
  EXPECT_EQ(shell.window->position, (shell::PhysicalPosition{2824, 412}));

  // Neither: unclamped.
  shell.window->visible = false;
  shell.window->primary.reset();
  show_popover(app, icon);
  EXPECT_EQ(shell.window->position, (shell::PhysicalPosition{2824, 412}));

  // Outer size fails: shown where it was, no move and no centring.
  shell.window->visible = false;
  shell.window->size_fails = true;
  shell.window->calls.clear();
  show_popover(app, icon);
  EXPECT_EQ(shell.window->calls, (std::vector<std::string>{"show", "focus"}));
  // Each of the four shows requested a refresh, including the one whose size query failed.
  EXPECT_EQ(services->refreshes, 4);
}

TEST_F(PopoverTest, WithoutWindowOnlyRecordsTheInstant) {
  shell.has_window = false;
  services->shown_poisoned = false;
  show_popover(app, std::nullopt);
  EXPECT_EQ(services->shown, clock);
  EXPECT_TRUE(shell.emitted.empty());
  EXPECT_EQ(services->refreshes, 0);
}

// Losing focus hides a visible window unless it was shown less than 220 ms ago. A show time that
// is unreadable or was never set counts as old enough, and other events leave the window alone.
TEST_F(PopoverTest, FocusLossHidesAfterTheGuard) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> since_shown;  // none: never shown
    bool poisoned;
    shell::WindowEvent event;
    bool hidden;
  } cases[] = {
      {"100 ms after showing stays", 100ms, false, shell::WindowEvent::FocusLost, false},
      {"219 ms after showing stays", 219ms, false, shell::WindowEvent::FocusLost, false},
      {"220 ms after showing hides", 220ms, false, shell::WindowEvent::FocusLost, true},
      {"300 ms after showing hides", 300ms, false, shell::WindowEvent::FocusLost, true},
      {"never shown hides", std::nullopt, false, shell::WindowEvent::FocusLost, true},
      {"poisoned lock hides", 10ms, true, shell::WindowEvent::FocusLost, true},
      {"gaining focus is ignored", 1s, false, shell::WindowEvent::FocusGained, false},
      {"other events are ignored", 1s, false, shell::WindowEvent::Other, false},
  };
  for (const auto& c : cases) {
    shell.window->calls.clear();
    shell.window->visible = true;
    services->shown_poisoned = c.poisoned;
    services->shown.reset();
    // The show time is set relative to the fixed clock, so the elapsed time equals since_shown
    // exactly.
    if (c.since_shown) services->shown = clock - *c.since_shown;
    on_main_window_event(shell.window, app, c.event);
    EXPECT_EQ(!shell.window->visible, c.hidden) << c.name;
  }
}

// The window maps only once its page has rendered: the focus changes of mapping come
// well after show_popover and must not hide it.
TEST_F(PopoverTest, GuardCountsFromTheWindowMapping) {
  services->shown = clock - 1s;
  shell.window->visible = true;
  // The Shown event moves the guard's start to now, so the focus loss that follows is 0 ms later
  // and stays inside the 220 ms guard.
  on_main_window_event(shell.window, app, shell::WindowEvent::Shown);
  on_main_window_event(shell.window, app, shell::WindowEvent::FocusLost);
  EXPECT_TRUE(shell.window->visible);
  EXPECT_EQ(services->shown, clock);
}

// The page came back in the shown popover after its web process ended: focused as a
// show focuses it, nothing else of a show (no refresh, the guard untouched).
TEST_F(PopoverTest, PageReloadedWhileShownGetsTheFocusOfAShow) {
  services->shown = clock - 1s;
  shell.window->visible = true;
  on_main_window_event(shell.window, app, shell::WindowEvent::PageReloaded);
  EXPECT_EQ(shell.window->calls, (std::vector<std::string>{"focus"}));
  EXPECT_EQ(shell.emitted, (std::vector<std::string>{"ovik:focus-composer null"}));
  EXPECT_EQ(services->refreshes, 0);
  EXPECT_EQ(services->shown, clock - 1s);
  EXPECT_TRUE(shell.window->visible);
}

// Only Pressed acts, toggling visibility; Released is ignored both when hidden and when shown.
TEST_F(PopoverTest, ShortcutPressToggles) {
  on_global_shortcut(app, popover_shortcut(), shell::ShortcutState::Released);
  EXPECT_FALSE(shell.window->visible);
  on_global_shortcut(app, popover_shortcut(), shell::ShortcutState::Pressed);
  EXPECT_TRUE(shell.window->visible);
  on_global_shortcut(app, popover_shortcut(), shell::ShortcutState::Released);
  EXPECT_TRUE(shell.window->visible);
  on_global_shortcut(app, popover_shortcut(), shell::ShortcutState::Pressed);
  EXPECT_FALSE(shell.window->visible);
}

using TrayTest = Fixture;

// Only a plain left-button release handles a click. A button down, other buttons and a
// double-click, even with the left button up, neither store the rectangle nor show the window.
TEST_F(TrayTest, OnlyLeftButtonUpCounts) {
  using shell::ButtonState;
  using shell::MouseButton;
  on_tray_icon_event(app, click(MouseButton::Left, ButtonState::Down));
  on_tray_icon_event(app, click(MouseButton::Right, ButtonState::Up));
  on_tray_icon_event(app, click(MouseButton::Middle, ButtonState::Up));
  auto twice = click(MouseButton::Left, ButtonState::Up);
  twice.kind = shell::TrayIconEvent::Kind::DoubleClick;
  on_tray_icon_event(app, twice);
  EXPECT_FALSE(services->rect);
  EXPECT_FALSE(shell.window->visible);

  shell.window->current = screen;
  on_tray_icon_event(app, click(MouseButton::Left, ButtonState::Up));
  ASSERT_TRUE(services->rect);
  EXPECT_TRUE(shell.window->visible);
  EXPECT_EQ(shell.window->position, (shell::PhysicalPosition{888, 181}));

  // Poisoned rectangle lock: not stored, still placed at the click.
  shell.window->visible = false;
  services->rect.reset();
  services->rect_poisoned = true;
  // Placement reads the rectangle carried by the event, so a failed store does not change where
  // the window goes: still 888, 181.
  on_tray_icon_event(app, click(MouseButton::Left, ButtonState::Up));
  EXPECT_FALSE(services->rect);
  EXPECT_EQ(shell.window->position, (shell::PhysicalPosition{888, 181}));
}

// Index 3 is the separator, with an empty id and caption. Ids are matched exactly and
// case-sensitively, so Open, QUIT, the empty id and separator do nothing.
TEST_F(TrayTest, MenuItems) {
  const auto items = tray_menu_items();
  ASSERT_EQ(items.size(), 5u);
  const std::pair<const char*, const char*> expected[] = {{"open", "Ovik Bar öffnen"},
                                                          {"stop", "Laufenden Timer stoppen"},
                                                          {"web", "Ovik im Browser öffnen"},
                                                          {"", ""},
                                                          {"quit", "Ovik Bar beenden"}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].id, expected[i].first);
    EXPECT_EQ(items[i].caption, expected[i].second);
    EXPECT_EQ(items[i].separator, i == 3);
    EXPECT_TRUE(items[i].enabled);
    EXPECT_FALSE(items[i].accelerator);
  }

  for (const char* ignored : {"Open", "QUIT", "", "separator"}) on_tray_menu_event(app, ignored);
  EXPECT_FALSE(shell.window->visible);
  EXPECT_FALSE(shell.exit_status);

  on_tray_menu_event(app, "stop");
  EXPECT_EQ(services->stops, 1);
  on_tray_menu_event(app, "web");  // its failure is dropped
  EXPECT_EQ(services->webs, 1);
  on_tray_menu_event(app, "open");
  // Nothing is stored and no monitor is set, so the first open centres the window.
  EXPECT_EQ(shell.window->calls, (std::vector<std::string>{"center", "show", "focus"}));
  // An item labelled open never closes the popover: shown, it only takes the focus.
  shell.window->calls.clear();
  shell.emitted.clear();
  on_tray_menu_event(app, "open");
  EXPECT_TRUE(shell.window->visible);
  EXPECT_EQ(shell.window->calls, (std::vector<std::string>{"focus"}));
  EXPECT_TRUE(shell.emitted.empty());
  on_tray_menu_event(app, "quit");
  EXPECT_EQ(shell.exit_status, 0);
}

// setup_app runs migrate, then create_state, then the sync step with a handle built on the state
// that create_state returned. It registers the ctrl+shift+KeyT shortcut before building the tray
// and puts the handle into the shell's managed store.
TEST(SetupApp, StepsInOrder) {
  RecordingShell shell;
  std::vector<std::string> steps_run;
  auto services = std::make_shared<RecordingServices>();
  StartupSteps steps;
  steps.migrate_legacy_autostart = [&] { steps_run.push_back("migrate"); };
  steps.create_state = [&](shell::Shell&) {
    steps_run.push_back("state");
    return services;
  };
  steps.spawn_background_sync = [&](const AppHandle& app) {
    steps_run.push_back(app.services == services ? "sync" : "sync without state");
  };
  ASSERT_TRUE(setup_app(shell, steps));  // a refused shortcut is ignored
  EXPECT_EQ(steps_run, (std::vector<std::string>{"migrate", "state", "sync"}));
  EXPECT_EQ(shell.log, (std::vector<std::string>{"shortcut KeyT ctrl shift", "tray"}));
  ASSERT_TRUE(shell.tray);
  EXPECT_EQ(shell.tray->id, "ovik-tray");
  EXPECT_EQ(shell.tray->tooltip, "Ovik Bar");
  EXPECT_FALSE(shell.tray->menu_on_left_click);
  EXPECT_EQ(shell.tray->menu.size(), 5u);
  ASSERT_TRUE(shell.managed().get<AppHandle>());

  // The window hook and the tray handlers reach the same state.
  ASSERT_TRUE(shell.window->handler);
  // The tray's menu callback and the window hook share one handle. Open records the show time, so
  // the focus loss right after it falls within the guard.
  shell.tray->on_menu_event("open");
  EXPECT_TRUE(shell.window->visible);
  shell.window->handler(shell::WindowEvent::FocusLost);  // within the guard
  EXPECT_TRUE(shell.window->visible);
}

// A failed tray build returns its error and stops start-up before the window hook is installed and
// before the background sync is spawned.
TEST(SetupApp, TrayFailureStopsStartUp) {
  RecordingShell shell;
  shell.tray_fails = true;
  bool synced = false;
  StartupSteps steps;
  steps.create_state = [](shell::Shell&) { return std::make_shared<RecordingServices>(); };
  steps.spawn_background_sync = [&](const AppHandle&) { synced = true; };
  auto result = setup_app(shell, steps);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no tray");
  EXPECT_FALSE(shell.window->handler);
  EXPECT_FALSE(synced);
}

}  // namespace

// The adapter over the shared state, and the state steps of start-up.
#include <cstdlib>
#include <filesystem>

#include "lib/app/state_services.hpp"

namespace {

// StateServices reads and writes the guarded fields of SharedAppState and runs the CoreTasks
// callbacks. A fresh state reads as never shown, which is an engaged outer optional holding
// nothing, and as having no rectangle.
TEST(StateServices, PoisonedLocksReadAsNone) {
  auto state = std::make_shared<SharedAppState>(default_config());
  int refreshes = 0;
  StateServices services(state, CoreTasks{[&] { ++refreshes; }, nullptr, nullptr});
  EXPECT_EQ(services.last_shown_at(),
            std::optional<std::optional<Clock::time_point>>(std::in_place));
  EXPECT_FALSE(services.tray_rect());
  const auto now = Clock::now();
  EXPECT_TRUE(services.set_last_shown_at(now));
  EXPECT_EQ(services.last_shown_at(), std::optional<std::optional<Clock::time_point>>(now));
  EXPECT_TRUE(services.set_tray_rect(
      shell::Rect{shell::PhysicalPosition{1, 2}, shell::PhysicalSize{3, 4}}));
  EXPECT_TRUE(services.tray_rect());
  services.spawn_popover_refresh();
  services.spawn_tray_stop_timer();  // no task given: nothing
  // With no task given, the web app call still reports success.
  EXPECT_TRUE(services.open_web_app(std::nullopt));
  EXPECT_EQ(refreshes, 1);

  // Throwing inside with poisons the guarded value. The exception is caught here so the checks
  // continue against the poisoned guard.
  auto poison = [](auto& guarded) {
    try {
      guarded.with([](auto&) { throw std::runtime_error("holder failed"); });
    } catch (const std::runtime_error&) {
    }
  };
  poison(state->tray_rect);
  poison(state->last_shown_at);
  EXPECT_FALSE(services.tray_rect());
  EXPECT_FALSE(services.set_tray_rect(shell::Rect{}));
  EXPECT_FALSE(services.last_shown_at());
  EXPECT_FALSE(services.set_last_shown_at(now));

  // The handlers then behave as the poisoned cases say: focus loss always hides.
  RecordingShell shell;
  AppHandle app{&shell, std::make_shared<StateServices>(state, CoreTasks{}),
                [] { return Clock::now(); }};
  // Showing still works with poisoned locks, and the following focus loss hides the window because
  // the show time cannot be read.
  show_popover(app, std::nullopt);
  ASSERT_TRUE(shell.window->visible);
  on_main_window_event(shell.window, app, shell::WindowEvent::FocusLost);
  EXPECT_FALSE(shell.window->visible);
}

// Points HOME and the XDG config variables at a fresh temporary folder and writes a config file
// there. It then runs the real start-up steps and checks that the managed state holds that file's
// lang and token and that the sync callback ran.
TEST(StateServices, StartUpManagesTheLoadedState) {
  char folder[] = "/tmp/ovik-app-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string home = folder;
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (home + "/etc").c_str(), 1);
  std::filesystem::create_directories(home + "/config/com.rendamo.bar");
  {
    std::ofstream out(home + "/config/com.rendamo.bar/config.json");
    out << R"({"server_url": "http://127.0.0.1:1", "token": "t", "lang": "en", "theme": "light"})";
  }
  RecordingShell shell;
  bool synced = false;
  ASSERT_TRUE(
      setup_app(shell, startup_steps(CoreTasks{}, [&](const AppHandle&) { synced = true; })));
  auto state = shell.managed().get<SharedAppState>();
  ASSERT_TRUE(state);
  // with returns the lambda's result wrapped in an optional, which is checked before the fields
  // are read.
  auto config = state->config.with([](AppConfig& c) { return c; });
  ASSERT_TRUE(config);
  EXPECT_EQ(config->lang, "en");
  EXPECT_EQ(config->token, "t");
  EXPECT_TRUE(synced);
  std::filesystem::remove_all(home);
}

}  // namespace

#pragma once
// The tray icon and its menu, the popover, the global shortcut and start-up.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/shell.hpp"
#include "support/result.hpp"

namespace ovik::app {

using Clock = std::chrono::steady_clock;

// What the tray, the popover and start-up use of the shared state and of the core.
// The lock helpers answer none for a poisoned lock.
class AppServices {
 public:
  virtual ~AppServices() = default;
  // last_shown_at: false when its lock is poisoned and nothing was stored.
  virtual bool set_last_shown_at(Clock::time_point instant) = 0;
  // Outer none: the lock is poisoned; inner none: nothing stored yet.
  virtual std::optional<std::optional<Clock::time_point>> last_shown_at() = 0;
  virtual bool set_tray_rect(const shell::Rect& rect) = 0;
  // None when nothing is stored or the lock is poisoned.
  virtual std::optional<shell::Rect> tray_rect() = 0;
  // Detached tasks of the core.
  virtual void spawn_popover_refresh() = 0;
  virtual void spawn_tray_stop_timer() = 0;
  virtual Result<void> open_web_app(std::optional<std::string> path) = 0;
};

// The application handle the handlers are given.
struct AppHandle {
  shell::Shell* shell = nullptr;
  std::shared_ptr<AppServices> services;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTrayId = "ovik-tray";
inline constexpr std::chrono::milliseconds kFocusGuard{220};

// Popover and shortcut.
void show_popover(const AppHandle& app, std::optional<shell::Rect> rect);
// The tray menu's "open": shows the popover like show_popover, but a shown popover
// stays shown and only takes the focus again (an item labelled open never closes it).
void open_popover(const AppHandle& app);
void on_main_window_event(const std::shared_ptr<shell::Window>& window, const AppHandle& app,
                          shell::WindowEvent event);
void on_global_shortcut(const AppHandle& app, const shell::Shortcut& shortcut,
                        shell::ShortcutState state);
shell::Shortcut popover_shortcut();

// Tray.
std::vector<shell::MenuItem> tray_menu_items();
Result<void> build_tray(const AppHandle& app);
void on_tray_menu_event(const AppHandle& app, const std::string& item_id);
void on_tray_icon_event(const AppHandle& app, const shell::TrayIconEvent& event);

// Start-up: the steps of the core that setup_app runs in its order.
struct StartupSteps {
  std::function<void()> migrate_legacy_autostart;
  // Loads the settings, creates the shared state and hands it to the shell's registry.
  std::function<std::shared_ptr<AppServices>(shell::Shell&)> create_state;
  std::function<void(const AppHandle&)> spawn_background_sync;
};
Result<void> setup_app(shell::Shell& shell, const StartupSteps& steps);

}  // namespace ovik::app

#include "lib/app/app.hpp"
#include "lib/app/placement.hpp"

namespace ovik::app {

void show_popover(const AppHandle& app, std::optional<shell::Rect> rect) {
  app.services->set_last_shown_at(app.now());
  auto window = app.shell->get_window(kMainWindow);
  if (!window) return;

  auto visible = window->is_visible();
  if (visible && *visible) {
    (void)window->hide();
    return;
  }
  if (!rect) rect = app.services->tray_rect();

  if (auto size = window->outer_size()) {
    if (!rect) {
      (void)window->center();
    } else {
      std::optional<shell::Monitor> monitor;
      if (auto current = window->current_monitor(); current && *current) {
        monitor = **current;
      } else if (auto primary = window->primary_monitor(); primary && *primary) {
        monitor = **primary;
      }
      (void)window->set_position(popover_position(*rect, *size, monitor));
    }
  }
  (void)window->show();
  (void)window->set_focus();
  (void)app.shell->emit("ovik:focus-composer", "null");
  app.services->spawn_popover_refresh();
}

void open_popover(const AppHandle& app) {
  if (auto window = app.shell->get_window(kMainWindow)) {
    if (auto visible = window->is_visible(); visible && *visible) {
      (void)window->set_focus();
      return;
    }
  }
  show_popover(app, std::nullopt);
}

void on_main_window_event(const std::shared_ptr<shell::Window>& window, const AppHandle& app,
                          shell::WindowEvent event) {
  // The window maps once its page has rendered, which may be well after show_popover:
  // the guard against the focus changes of showing counts from then.
  if (event == shell::WindowEvent::Shown) {
    app.services->set_last_shown_at(app.now());
    return;
  }
  // The page came back in the shown popover (its web process had ended): it gets the
  // focus a show gives it.
  if (event == shell::WindowEvent::PageReloaded) {
    (void)window->set_focus();
    (void)app.shell->emit("ovik:focus-composer", "null");
    return;
  }
  if (event != shell::WindowEvent::FocusLost) return;
  auto last = app.services->last_shown_at();
  if (last && *last && app.now() - **last < kFocusGuard) return;
  (void)window->hide();
}

void on_global_shortcut(const AppHandle& app, const shell::Shortcut&, shell::ShortcutState state) {
  if (state == shell::ShortcutState::Pressed) show_popover(app, std::nullopt);
}

shell::Shortcut popover_shortcut() {
  return {true, true, false, false, "KeyT"};
}

}  // namespace ovik::app

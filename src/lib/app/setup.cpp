/*
 * Runs start-up in a fixed order: autostart migration, shared state, registering the AppHandle,
 * the shortcut, the tray, the window event hook and background sync.
 */
#include "lib/app/app.hpp"

namespace ovik::app {

Result<void> setup_app(shell::Shell& shell, const StartupSteps& steps) {
  if (steps.migrate_legacy_autostart) steps.migrate_legacy_autostart();
  AppHandle app;
  app.shell = &shell;
  app.services = steps.create_state(shell);

  const AppHandle handle = app;
  shell.managed().manage(std::make_shared<AppHandle>(app));
  (void)shell.register_global_shortcut(popover_shortcut());

  // A tray failure returns at once, and the window hook and background sync are then never set up.
  if (auto tray = build_tray(app); !tray) return tray;

  if (auto window = shell.get_window(kMainWindow)) {
    std::weak_ptr<shell::Window> weak = window;
    // The window is held weakly, so the callback does not keep it alive, and events after it is
    // gone are dropped.
    window->on_window_event([weak, handle](shell::WindowEvent event) {
      if (auto target = weak.lock()) on_main_window_event(target, handle, event);
    });
  }
  if (steps.spawn_background_sync) steps.spawn_background_sync(app);
  return {};
}

}  // namespace ovik::app

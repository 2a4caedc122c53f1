/*
 * Implements AppServices over the shared state's locked fields and the core's tasks. startup_steps
 * builds setup_app's steps: create_state loads the config, sets the toolkit theme, registers the
 * shared state with the shell and wraps it in StateServices.
 */
#include "lib/app/state_services.hpp"

#include "lib/state/autostart.hpp"
#include "lib/state/settings.hpp"

namespace ovik::app {

bool StateServices::set_last_shown_at(Clock::time_point instant) {
  return state_->last_shown_at.with([&](auto& value) { value = instant; });
}

std::optional<std::optional<Clock::time_point>> StateServices::last_shown_at() {
  return state_->last_shown_at.with([](auto& value) { return value; });
}

bool StateServices::set_tray_rect(const shell::Rect& rect) {
  return state_->tray_rect.with([&](auto& value) { value = rect; });
}

// The outer none (poisoned lock) and the inner none (nothing stored) both flatten to none.
std::optional<shell::Rect> StateServices::tray_rect() {
  auto stored = state_->tray_rect.with([](auto& value) { return value; });
  return stored ? *stored : std::nullopt;
}

void StateServices::spawn_popover_refresh() {
  if (tasks_.popover_refresh) tasks_.popover_refresh();
}

void StateServices::spawn_tray_stop_timer() {
  if (tasks_.tray_stop_timer) tasks_.tray_stop_timer();
}

Result<void> StateServices::open_web_app(std::optional<std::string> path) {
  // A missing task counts as success.
  if (!tasks_.open_web_app) return {};
  return tasks_.open_web_app(std::move(path));
}

StartupSteps startup_steps(CoreTasks tasks, std::function<void(const AppHandle&)> background_sync) {
  StartupSteps steps;
  steps.migrate_legacy_autostart = [] { migrate_legacy_autostart(); };
  // Because the lambda holds the tasks, each call to create_state passes StateServices its own
  // copy of them.
  steps.create_state = [tasks =
                            std::move(tasks)](shell::Shell& shell) -> std::shared_ptr<AppServices> {
    AppConfig config = load_config();
    // The toolkit's own menus (a select's option list) follow the page's theme.
    shell.prefer_dark_theme(config.theme != "light");
    auto state = std::make_shared<SharedAppState>(std::move(config));
    // Registered in the shell's registry so that it can be looked up there by type later.
    shell.managed().manage(state);
    return std::make_shared<StateServices>(state, tasks);
  };
  steps.spawn_background_sync = std::move(background_sync);
  return steps;
}

}  // namespace ovik::app

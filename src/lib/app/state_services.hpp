#pragma once
// The popover's and the tray's view of the shared state and of the core's tasks.

#include <functional>
#include <memory>

#include "lib/app/app.hpp"
#include "lib/state/shared_state.hpp"

namespace ovik::app {

struct CoreTasks {
  std::function<void()> popover_refresh;
  std::function<void()> tray_stop_timer;
  std::function<Result<void>(std::optional<std::string>)> open_web_app;
};

class StateServices final : public AppServices {
 public:
  StateServices(std::shared_ptr<SharedAppState> state, CoreTasks tasks)
      : state_(std::move(state)), tasks_(std::move(tasks)) {}

  bool set_last_shown_at(Clock::time_point instant) override;
  std::optional<std::optional<Clock::time_point>> last_shown_at() override;
  bool set_tray_rect(const shell::Rect& rect) override;
  std::optional<shell::Rect> tray_rect() override;
  void spawn_popover_refresh() override;
  void spawn_tray_stop_timer() override;
  Result<void> open_web_app(std::optional<std::string> path) override;

  const std::shared_ptr<SharedAppState>& state() const { return state_; }

 private:
  std::shared_ptr<SharedAppState> state_;
  CoreTasks tasks_;
};

// setup_app's state steps: migrate the start-up entry, load the settings, create the
// shared state and hand it to the shell's registry.
StartupSteps startup_steps(CoreTasks tasks, std::function<void(const AppHandle&)> background_sync);

}  // namespace ovik::app

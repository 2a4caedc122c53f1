// Start-up of the program on the GTK shell.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "context/context.hpp"
#include "lib/app/app.hpp"
#include "lib/app/run.hpp"
#include "lib/app/startup_thread.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace ovik::app {

namespace {

// The popover's two members of the shared state, each under its own lock.
// TODO(core): replace with the shared application state and the core's tasks.
class LocalServices final : public AppServices {
 public:
  bool set_last_shown_at(Clock::time_point instant) override {
    std::lock_guard guard(shown_lock_);
    last_shown_at_ = instant;
    return true;
  }
  std::optional<std::optional<Clock::time_point>> last_shown_at() override {
    std::lock_guard guard(shown_lock_);
    return last_shown_at_;
  }
  bool set_tray_rect(const shell::Rect& rect) override {
    std::lock_guard guard(rect_lock_);
    tray_rect_ = rect;
    return true;
  }
  std::optional<shell::Rect> tray_rect() override {
    std::lock_guard guard(rect_lock_);
    return tray_rect_;
  }
  void spawn_popover_refresh() override {}
  void spawn_tray_stop_timer() override {}
  Result<void> open_web_app(std::optional<std::string>) override { return {}; }

 private:
  std::mutex shown_lock_, rect_lock_;
  std::optional<Clock::time_point> last_shown_at_;
  std::optional<shell::Rect> tray_rect_;
};

}  // namespace

[[noreturn]] void run(Measurement measurement) {
  shell::gtk::Builder builder;
  builder.plugin_opener();
  builder.plugin_global_shortcut(
      [](shell::Shell& shell, const shell::Shortcut& shortcut, shell::ShortcutState state) {
        if (auto app = shell.managed().get<AppHandle>()) on_global_shortcut(*app, shortcut, state);
      });
  builder.setup([](shell::Shell& shell) {
    StartupSteps steps;
    steps.create_state = [](shell::Shell&) { return std::make_shared<LocalServices>(); };
    return setup_app(shell, steps);
  });
  builder.invoke_handler(nullptr);
  if (measurement.page_loaded) builder.on_page_loaded(std::move(measurement.page_loaded));
  builder.web_view_tuning(measurement.tuning);

  std::optional<context::AppContext> context;
  auto outcome = run_on_startup_thread(kStartupStack, [&] {
    context = context::build_app_context(context::embedded_assets());
  });
  if (outcome == StartupThreadOutcome::NoThread) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  if (outcome == StartupThreadOutcome::Failed || !context) {
    std::fprintf(stderr, "the generated context failed during its creation\n");
    std::exit(101);
  }

  auto app = builder.build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "Ovik Bar konnte nicht gestartet werden: %s\n", app.error().c_str());
    std::exit(101);
  }
  (*app)->run();
}

}  // namespace ovik::app

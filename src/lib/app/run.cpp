// Start-up of the program on the GTK shell.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "context/context.hpp"
#include "lib/app/app.hpp"
#include "lib/core/core.hpp"
#include "lib/app/run.hpp"
#include "lib/app/state_services.hpp"
#include "lib/app/startup_thread.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace ovik::app {

namespace {

// The core's handle, once setup_app has handed the shared state to the shell.
std::optional<core::AppHandle> core_handle(shell::Shell& shell, runtime::Runtime& runtime) {
  auto state = shell.managed().get<SharedAppState>();
  if (!state) return std::nullopt;
  // One record of the shown tooltip for every handle made here.
  static const auto shown_tooltip = std::make_shared<core::ShownTooltip>();
  core::AppHandle app;
  app.shell = &shell;
  app.shown_tooltip = shown_tooltip;
  app.runtime = &runtime;
  app.state = std::move(state);
  return app;
}

}  // namespace

[[noreturn]] void run(Measurement measurement) {
  // A write past the file size limit then fails with its error (a save reports it)
  // instead of ending the program.
  std::signal(SIGXFSZ, SIG_IGN);
  shell::gtk::Builder builder;
  // First of all, before the program starts threads and the toolkit: a second start
  // (the autostart entry and a start by hand) hands over to the running copy, which opens
  // its popover, and ends here. Two copies would each write the settings from their own
  // memory and undo each other's changes.
  builder.single_instance([](shell::Shell& shell) {
    if (auto app = shell.managed().get<AppHandle>()) open_popover(*app);
  });
  // The asynchronous runtime lives until the process ends (the event loop never returns).
  static runtime::Runtime runtime;
  // Set by the setup hook, which runs before the shell delivers any call of the page.
  static shell::Shell* the_shell = nullptr;
  builder.plugin_opener();
  builder.plugin_global_shortcut(
      [](shell::Shell& shell, const shell::Shortcut& shortcut, shell::ShortcutState state) {
        if (auto app = shell.managed().get<AppHandle>()) on_global_shortcut(*app, shortcut, state);
      });
  builder.setup([](shell::Shell& shell) {
    the_shell = &shell;
    auto core = [target = &shell] { return core_handle(*target, runtime); };
    CoreTasks tasks;
    tasks.popover_refresh = [core] {
      if (auto app = core()) core::spawn_popover_refresh(*app);
    };
    tasks.tray_stop_timer = [core] {
      if (auto app = core()) core::spawn_tray_stop_timer(*app);
    };
    tasks.open_web_app = [core](std::optional<std::string> path) -> Result<void> {
      if (auto app = core()) return core::open_web_app(*app, std::move(path));
      return {};
    };
    return setup_app(shell, startup_steps(std::move(tasks), [core](const AppHandle&) {
                       if (auto app = core()) core::spawn_background_sync_loop(*app);
                     }));
  });
  builder.invoke_handler([](const std::string& name, const std::string& args,
                            std::shared_ptr<shell::Reply> reply) -> bool {
    auto app = the_shell != nullptr ? core_handle(*the_shell, runtime) : std::nullopt;
    return app && core::handle_invoke(*app, name, args, std::move(reply));
  });
  if (measurement.page_loaded) builder.on_page_loaded(std::move(measurement.page_loaded));
  builder.web_view_tuning(measurement.tuning);

  std::optional<context::AppContext> context;
  auto outcome = run_on_startup_thread(
      kStartupStack, [&] { context = context::build_app_context(context::embedded_assets()); });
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

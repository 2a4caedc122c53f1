// Start-up of the program on the GTK shell.
#include <cstdio>
#include <cstdlib>

#include "context/context.hpp"
#include "lib/app/app.hpp"
#include "lib/app/run.hpp"
#include "lib/app/state_services.hpp"
#include "lib/app/startup_thread.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace ovik::app {

[[noreturn]] void run(Measurement measurement) {
  shell::gtk::Builder builder;
  builder.plugin_opener();
  builder.plugin_global_shortcut(
      [](shell::Shell& shell, const shell::Shortcut& shortcut, shell::ShortcutState state) {
        if (auto app = shell.managed().get<AppHandle>()) on_global_shortcut(*app, shortcut, state);
      });
  builder.setup([](shell::Shell& shell) {
    // TODO(core): the refresh and stop tasks, open_web_app, background_sync_loop and
    // handle_invoke join here once the core exists.
    return setup_app(shell, startup_steps(CoreTasks{}, nullptr));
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

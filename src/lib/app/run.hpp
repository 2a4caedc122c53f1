#pragma once
#include <functional>

#include "shell/gtk/gtk_shell.hpp"

namespace ovik::app {

// For measurements only: a hook when the page has loaded, and web view settings to try.
struct Measurement {
  std::function<void()> page_loaded;
  shell::gtk::WebViewTuning tuning;
};

// Configures the shell, builds the context on its start-up thread, builds the
// application and runs its event loop; ends the process.
[[noreturn]] void run(Measurement measurement = {});

}  // namespace ovik::app

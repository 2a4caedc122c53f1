#pragma once
#include <functional>
#include <memory>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/start_claim.hpp"

namespace ovik::app {

// For measurements only: a hook when the page has loaded, and web view settings to try.
struct Measurement {
  std::function<void()> page_loaded;
  shell::gtk::WebViewTuning tuning;
};

// The program once its start holds `claim` (shell::gtk::claim_start): configures the
// shell, builds the context on its start-up thread, builds the application and runs its
// event loop; ends the process.
[[noreturn]] void run(std::unique_ptr<shell::gtk::StartClaim> claim, Measurement measurement = {});

}  // namespace ovik::app

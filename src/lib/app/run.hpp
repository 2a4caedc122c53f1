#pragma once
#include <functional>

namespace ovik::app {

// Configures the shell, builds the context on its start-up thread, builds the
// application and runs its event loop; ends the process. on_page_loaded is for
// measurements only.
[[noreturn]] void run(std::function<void()> on_page_loaded = {});

}  // namespace ovik::app

// A page with an inline and a module script, served by the shell under the program's
// policy; every step reports through the bridge to standard output.
#include <glib.h>

#include <cstdio>
#include <iostream>

#include "context/context.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace ovik::context {
AssetTable probe_assets();
}

int main() {
  using namespace ovik;
  shell::gtk::Builder builder;
  builder.plugin_opener();
  shell::Shell* shell_ptr = nullptr;
  builder.setup([&](shell::Shell& shell) -> Result<void> {
    shell_ptr = &shell;
    (void)shell.get_window("main")->show();
    // Within the test's own wait, which is generous for a loaded machine.
    g_timeout_add_seconds(
        50,
        [](gpointer) -> gboolean {
          std::cout << "timeout" << std::endl;
          std::_Exit(3);
        },
        nullptr);
    return {};
  });
  builder.invoke_handler([&](const std::string& command, const std::string& args,
                             std::shared_ptr<shell::Reply> reply) {
    if (command == "echo") {
      reply->resolve(args);
      return true;
    }
    if (command != "report") return false;
    std::cout << "report " << args << std::endl;
    reply->resolve("null");
    if (args.find("\"listening\"") != std::string::npos) {
      (void)shell_ptr->emit("probe:ping", "{\"n\":1}");
    }
    if (args.find("\"event\"") != std::string::npos &&
        args.find("\"what\":\"event\"") != std::string::npos) {
      shell_ptr->exit(0);
    }
    return true;
  });
  auto app = builder.build(context::build_app_context(context::probe_assets()));
  if (!app) {
    std::cerr << app.error() << std::endl;
    return 2;
  }
  (*app)->run();
}

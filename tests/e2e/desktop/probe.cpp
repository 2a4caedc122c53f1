// A page with an inline and a module script, served by the shell under the program's
// policy; every step reports through the bridge to standard output.
#include <glib.h>

#include <cstdio>
#include <iostream>
#include <string_view>

#include "context/context.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace ovik::context {
AssetTable probe_assets();
}

// Bytes that are not UTF-8: FF FE, and ED A0 80 (an encoded surrogate).
constexpr const char* kNotUtf8 =
    "a\xFF\xFE"
    "b\xED\xA0\x80"
    "c";

// --hidden: the window stays hidden until the page listens; two pings are sent to the
// hidden page, then the window is shown.
// --not-utf8: the ping's text is not valid UTF-8.
int main(int argc, char** argv) {
  using namespace ovik;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const bool hidden = mode == "--hidden";
  shell::gtk::Builder builder;
  builder.plugin_opener();
  shell::Shell* shell_ptr = nullptr;
  builder.setup([&](shell::Shell& shell) -> Result<void> {
    shell_ptr = &shell;
    if (!hidden) (void)shell.get_window("main")->show();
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
    if (command == "not_utf8_answer") {
      reply->resolve(std::string(R"({"text":")") + kNotUtf8 + "\"}");
      return true;
    }
    if (command == "not_utf8_rejection") {
      reply->reject(kNotUtf8);
      return true;
    }
    if (command != "report") return false;
    std::cout << "report " << args << std::endl;
    reply->resolve("null");
    if (args.find("\"listening\"") != std::string::npos) {
      // Quotes, a backslash, an escape and markup must reach the page as they were sent.
      if (mode == "--not-utf8") {
        (void)shell_ptr->emit("probe:ping", std::string(R"({"n":1,"text":")") + kNotUtf8 + "\"}");
      } else {
        (void)shell_ptr->emit("probe:ping",
                              hidden ? R"({"n":1})" : R"({"n":1,"text":"ä\"\\</script>\n"})");
      }
      if (hidden) {
        (void)shell_ptr->emit("probe:ping", "{\"n\":2}");
        // Posted after the pings, so the window shows once they have been handed over.
        shell_ptr->main_thread().post([shell = shell_ptr] { (void)shell->get_window("main")->show(); });
      }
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

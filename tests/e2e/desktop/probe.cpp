// A page with an inline and a module script, served by the shell under the program's
// policy; every step reports through the bridge to standard output.
#include <glib.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
// --newest: the window is shown at once; a ping is held while the page boots and a
// newer one follows as soon as the page listens; then a command answers what its ping
// carried, shown and hidden.
// --order: the window is shown at once; a state, a command's answer that is that state
// and a newer state right behind it (or just before it), again and again, sent from the
// main thread and from a worker thread.
// --list: the window is shown at once; the page opens a select's list, hides the window,
// opens it again while hidden, shows the window and opens it once more.
int main(int argc, char** argv) {
  using namespace ovik;
  const std::string mode = argc > 1 ? std::string(argv[1]).substr(2) : "plain";
  const bool hidden = mode == "hidden";
  shell::gtk::Builder builder;
  builder.plugin_opener();
  shell::Shell* shell_ptr = nullptr;
  std::vector<std::thread> workers;
  builder.setup([&](shell::Shell& shell) -> Result<void> {
    shell_ptr = &shell;
    if (!hidden) (void)shell.get_window("main")->show();
    if (mode == "list") (void)shell.get_window("main")->set_focus();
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
    if (command == "mode") {
      // Before the page listens: held until it does.
      if (mode == "newest") (void)shell_ptr->emit("probe:ping", R"({"n":1})");
      reply->resolve(shell::gtk::json_string(mode));
      return true;
    }
    if (command == "emit_newer") {
      (void)shell_ptr->emit("probe:ping", R"({"n":2})");
      reply->resolve("null");
      return true;
    }
    if (command == "order") {
      auto sequence = [shell = shell_ptr, args, reply] {
        const std::string state = R"({"v":"A","of":)" + args + "}";
        const std::string newer = R"({"v":"B","of":)" + args + "}";
        (void)shell->emit("probe:state", state);
        // late: the newer state goes out before the answer is posted
        const bool late = args.find(R"("late":true)") != std::string::npos;
        if (late) (void)shell->emit("probe:state", newer);
        reply->resolve(state);
        if (!late) (void)shell->emit("probe:state", newer);
      };
      // As the core sends them: from a worker, posted to the main thread.
      if (args.find(R"("worker":true)") != std::string::npos) {
        workers.emplace_back(sequence);
      } else {
        sequence();
      }
      return true;
    }
    if (command == "hide") {
      (void)shell_ptr->get_window("main")->hide();
      reply->resolve("null");
      return true;
    }
    if (command == "show") {
      (void)shell_ptr->get_window("main")->show();
      (void)shell_ptr->get_window("main")->set_focus();
      reply->resolve("null");
      return true;
    }
    if (command == "echo_state") {
      // A command whose answer is the state it has just pushed, as the program's are.
      const std::string state = R"({"n":3,"text":"ä\"\\</script>\n","list":[1,2,3]})";
      (void)shell_ptr->emit("probe:ping", state);
      reply->resolve(state);
      // A newer one right behind the answer.
      (void)shell_ptr->emit("probe:ping", R"({"n":4})");
      return true;
    }
    if (command != "report") return false;
    std::cout << "report " << args << std::endl;
    reply->resolve("null");
    if (args.find("\"listening\"") != std::string::npos) {
      // Quotes, a backslash, an escape and markup must reach the page as they were sent.
      if (mode == "not-utf8") {
        (void)shell_ptr->emit("probe:ping", std::string(R"({"n":1,"text":")") + kNotUtf8 + "\"}");
      } else {
        (void)shell_ptr->emit("probe:ping",
                              hidden ? R"({"n":1})" : R"({"n":1,"text":"ä\"\\</script>\n"})");
      }
      if (hidden) {
        (void)shell_ptr->emit("probe:ping", "{\"n\":2}");
        // Posted after the pings, so the window shows once they have been handed over.
        shell_ptr->main_thread().post(
            [shell = shell_ptr] { (void)shell->get_window("main")->show(); });
      }
    }
    const bool last = mode == "newest" || mode == "order" || mode == "list"
                          ? args.find("\"what\":\"done\"") != std::string::npos
                          : args.find("\"event\"") != std::string::npos &&
                                args.find("\"what\":\"event\"") != std::string::npos;
    if (last) shell_ptr->exit(0);
    return true;
  });
  auto app = builder.build(context::build_app_context(context::probe_assets()));
  if (!app) {
    std::cerr << app.error() << std::endl;
    return 2;
  }
  (*app)->run();
  for (auto& worker : workers) worker.join();
}

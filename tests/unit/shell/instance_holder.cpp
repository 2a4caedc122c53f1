// A copy of the program as far as the one-copy lock goes: claims the lock of the settings
// folder it is given as the program does and says what came of it ("first", "handed
// over", "unreachable"). The first holds the lock and, as the program once set up, takes
// second starts from its main loop, saying "second start" for each; it ends when its
// input ends, taking none after that, as the program quits. With --when-told it says
// "ready" and claims only once a line has come on its input (the harness times the claim
// so).
#include <glib-unix.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "shell/gtk/shell_impl.hpp"

using ovik::shell::gtk::SingleInstance;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::string(argv[2]) != "--when-told")) {
    std::cerr << "usage: ovik_instance_holder FOLDER [--when-told]" << std::endl;
    return 2;
  }
  if (argc == 3) {
    std::cout << "ready" << std::endl;
    for (char byte = 0; byte != '\n';) {
      if (read(STDIN_FILENO, &byte, 1) != 1) return 2;
    }
  }
  static SingleInstance instance;
  switch (instance.claim_lock(std::filesystem::path(argv[1]), {})) {
    case SingleInstance::Claim::First:
      std::cout << "first" << std::endl;
      break;
    case SingleInstance::Claim::HandedOver:
      std::cout << "handed over" << std::endl;
      return 0;
    default:
      std::cout << "unreachable" << std::endl;
      return 1;
  }
  // Told to quit first, it takes no second start that comes with it.
  g_unix_fd_add_full(
      G_PRIORITY_HIGH, STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
      +[](gint fd, GIOCondition, gpointer) -> gboolean {
        char bytes[64];
        if (read(fd, bytes, sizeof bytes) > 0) return G_SOURCE_CONTINUE;
        instance.stop_listening();
        std::_Exit(0);
      },
      nullptr, nullptr);
  instance.listen([] { std::cout << "second start" << std::endl; });
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
}

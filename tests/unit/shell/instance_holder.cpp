// Holds the instance lock of the settings folder it is given, as the program does, and
// says so on its output; it lets go when its input ends.
#include <unistd.h>

#include <iostream>

#include "shell/gtk/shell_impl.hpp"

using ovik::shell::gtk::SingleInstance;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ovik_instance_holder FOLDER" << std::endl;
    return 2;
  }
  SingleInstance instance;
  const auto claim = instance.claim_lock(std::filesystem::path(argv[1]), {}, [] {});
  std::cout << (claim == SingleInstance::Claim::First ? "first" : "not first") << std::endl;
  for (char byte; read(STDIN_FILENO, &byte, 1) > 0;) {
  }
  return 0;
}

// app_main: claims the start, then loads the rest of the program from beside the executable.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "lib/app/module.hpp"
#include "platform/executable_path.hpp"
#include "shell/gtk/start_claim.hpp"

namespace {

[[noreturn]] void cannot_load(const std::string& module, const std::string& why) {
  std::fprintf(stderr, "Ovik Bar could not load %s: %s\n", module.c_str(), why.c_str());
  std::fflush(stderr);
  _exit(101);
}

}  // namespace

int main() {
  // Read first: the module comes from the executable's own folder.
  const auto executable = ovik::platform::current_executable_path();
  auto claim = ovik::shell::gtk::claim_start();
  // This start runs: only now the toolkit loads.
  if (!executable) cannot_load(OVIK_MODULE_FILE, executable.error());
  const std::string module =
      (std::filesystem::path(*executable).parent_path() / OVIK_MODULE_FILE).string();
  void* loaded = dlopen(module.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (loaded == nullptr) cannot_load(module, dlerror());
  void* entry = dlsym(loaded, kModuleEntry);
  if (entry == nullptr)
    cannot_load(module, std::string("another version's (no ") + kModuleEntry + ")");
  reinterpret_cast<decltype(&OVIK_MODULE_ENTRY)>(entry)(claim.release());
}

/*
 * Picks the settings base from XDG_CONFIG_HOME, then HOME, then the password-database home of the
 * real user, and joins the application identifier onto it.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/config_dir.hpp"

namespace ovik::platform {

std::optional<std::filesystem::path> user_config_base() {
  // An empty XDG_CONFIG_HOME counts as unset, so it falls through to HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    // Only reached when HOME is unset or empty.
    const passwd* pw = ::getpwuid(::getuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home) / ".config";
}

Result<std::filesystem::path> app_config_dir() {
  auto base = user_config_base();
  if (!base) return fail("unknown path");
  return *base / std::string(APP_IDENTIFIER);
}

}  // namespace ovik::platform

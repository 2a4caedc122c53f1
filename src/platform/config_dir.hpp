#pragma once
// The per-user folder where the program keeps its settings.

#include <filesystem>
#include <optional>
#include <string_view>

#include "support/result.hpp"

namespace ovik::platform {

// The application identifier; it names the settings folder.
inline constexpr std::string_view APP_IDENTIFIER = "com.rendamo.bar";

// $XDG_CONFIG_HOME, else ~/.config; on Windows the roaming application-data folder.
// None when it cannot be determined.
std::optional<std::filesystem::path> user_config_base();

// user_config_base() joined with the identifier; "unknown path" when there is none.
Result<std::filesystem::path> app_config_dir();

}  // namespace ovik::platform

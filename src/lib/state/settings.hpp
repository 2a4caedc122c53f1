#pragma once
// The persisted settings: the record, its file "config.json" in the per-user
// configuration folder, and the rule that turns the stored address into the one used.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"
#include "support/result.hpp"

namespace ovik {

// The service's main installation; the page holds the same constant.
inline constexpr std::string_view DEFAULT_SERVER_URL = "https://app.ovik.io";

struct AppConfig {
  std::string server_url;
  std::optional<std::string> token;  // none, empty or blank: not connected
  std::string lang;
  std::string theme;
  // Kept in memory only, never written: the last load found the file present but
  // unreadable, so the next save moves it aside before writing.
  bool file_unreadable = false;
  bool operator==(const AppConfig&) const = default;
};

AppConfig default_config();

// The full path of "config.json"; creates the folder (mode 0700) and its missing
// parents on every call.
Result<std::filesystem::path> config_path();

// The settings from the file, or the defaults on any failure. Never fails. Only a
// regular file of at most 1 MiB is read; when something else is there, or the file
// does not hold the settings, the defaults come marked file_unreadable. Temporary
// files that a save cut short left beside the file are removed.
AppConfig load_config();

// Writes the whole record (mode 0600) through a temporary file in the same folder
// that replaces "config.json" only once it is complete; through a link, the link's
// regular target is replaced in its own folder. A file_unreadable record first moves
// the old file aside to the first free name of "<name>.unreadable",
// "<name>.unreadable.1", ... beside it, then clears the mark. The folder loses any
// access of group and others.
Result<void> save_config(AppConfig& config);

// Trimmed of white space, stripped of trailing "/", DEFAULT_SERVER_URL when empty.
std::string server_base_url(std::string_view stored);

// Reads the file's JSON: an object with the four keys, or an array of the four values.
Result<AppConfig> visit_app_config(std::string_view json);

// The file's text: six lines, two-space indent, no final line feed.
std::string write_app_config(const AppConfig& config);

}  // namespace ovik

template <>
struct ovik::json::Record<ovik::AppConfig> {
  static constexpr std::string_view name = "AppConfig";
  static constexpr auto fields = std::tuple{
      required_field("server_url", &AppConfig::server_url),
      optional_field("token", &AppConfig::token),
      required_field("lang", &AppConfig::lang),
      required_field("theme", &AppConfig::theme),
  };
};

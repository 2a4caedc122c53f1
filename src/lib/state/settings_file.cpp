// The settings file on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "lib/state/settings.hpp"
#include "platform/config_dir.hpp"
#include "platform/files.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace ovik {

namespace fs = std::filesystem;

namespace {

// Creates the folder and its missing parents, readable by the owner only.
Result<void> make_private_dirs(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(os_error_text(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

// What a save replaces: "config.json" itself, or, when it is a link, the link's
// final target if that is a regular file, or missing in a folder that exists, so a
// link kept by a dotfile manager stays. Through any other link (a device, a folder, a
// loop) nothing is written: the link itself is replaced.
fs::path save_target(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  fs::path target = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    fs::path next = fs::read_symlink(target, ec);
    if (ec) return path;
    target = next.is_absolute() ? next : target.parent_path() / next;
    if (::lstat(target.c_str(), &st) != 0) {
      struct stat dir;
      bool folder_exists = errno == ENOENT && ::stat(target.parent_path().c_str(), &dir) == 0 &&
                           S_ISDIR(dir.st_mode);
      return folder_exists ? target : path;
    }
    if (!S_ISLNK(st.st_mode)) return S_ISREG(st.st_mode) ? target : path;
  }
  return path;
}

// Renames without replacing what is there: EEXIST then.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system that cannot rename that way.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Keeps the bytes of a file that could not be read: the save would overwrite them. A
// file kept before is never replaced: the first free name of "<name>.unreadable",
// "<name>.unreadable.1", "<name>.unreadable.2", ... is taken.
Result<void> move_aside(const fs::path& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(os_error_text(errno));
  }
  fs::path aside;
  int err = EEXIST;
  for (int n = 0; err == EEXIST && n < 1000; ++n) {
    aside = file;
    aside += n == 0 ? std::string(".unreadable") : ".unreadable." + std::to_string(n);
    err = rename_no_replace(file, aside);
  }
  if (err != 0) return fail(os_error_text(err));
  // It may hold a token.
  if (S_ISREG(st.st_mode)) ::chmod(aside.c_str(), 0600);
  std::fprintf(stderr, "Ovik Bar: unlesbare Einstellungsdatei verschoben nach %s\n", aside.c_str());
  return {};
}

// A folder opened to others by hand is closed to them again when the settings are
// written; what the user allows themselves stays as they set it.
void tighten_folder(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
    ::chmod(dir.c_str(), st.st_mode & 07700);
}

}  // namespace

AppConfig default_config() {
  return AppConfig{std::string(DEFAULT_SERVER_URL), std::nullopt, "de", "dark"};
}

Result<fs::path> config_path() {
  auto dir = platform::app_config_dir();
  if (!dir) return fail("Konfigurationsverzeichnis nicht gefunden: " + dir.error());
  if (auto made = make_private_dirs(*dir); !made)
    return fail("Verzeichnis konnte nicht erstellt werden: " + made.error());
  return *dir / "config.json";
}

AppConfig load_config() {
  AppConfig defaults = default_config();
  auto path = config_path();
  if (!path) return defaults;
  // What a save cut short (the process ended mid-write) left beside the file.
  platform::remove_stale_temp_files(save_target(*path));
  auto file = platform::read_small_file(*path);
  if (file.error == ENOENT) return defaults;
  if (file.error == 0) {
    if (auto config = visit_app_config(file.data)) return std::move(*config);
  }
  defaults.file_unreadable = true;
  return defaults;
}

Result<void> save_config(AppConfig& config) {
  auto path = config_path();
  if (!path) return fail(std::move(path).error());
  tighten_folder(path->parent_path());
  const fs::path target = save_target(*path);
  if (config.file_unreadable) {
    if (auto moved = move_aside(target); !moved)
      return fail("Konfiguration konnte nicht gespeichert werden: " + moved.error());
    config.file_unreadable = false;
  }
  if (int err =
          platform::replace_file(target, write_app_config(config), 0600, platform::ModeRule::Exact))
    return fail("Konfiguration konnte nicht gespeichert werden: " + os_error_text(err));
  return {};
}

std::string server_base_url(std::string_view stored) {
  std::string_view url = trim_white_space(stored);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.empty()) return std::string(DEFAULT_SERVER_URL);
  return std::string(url);
}

}  // namespace ovik

namespace ovik {

Result<AppConfig> visit_app_config(std::string_view json) {
  return json::read<AppConfig>(json);
}

std::string write_app_config(const AppConfig& config) {
  return json::to_indented(config);
}

}  // namespace ovik

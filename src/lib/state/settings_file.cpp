// The settings file on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/state/settings.hpp"
#include "platform/config_dir.hpp"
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

std::optional<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<void> write_whole(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(os_error_text(errno));
  return {};
}

// A complete new file or none: the old file stays whole when any step fails.
Result<void> replace_file(const fs::path& path, std::string_view data) {
  std::string temp = path.string() + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return fail(os_error_text(errno));
  auto written = write_whole(fd, data);
  if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(os_error_text(errno));
  if (!written) ::unlink(temp.c_str());
  return written;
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
  auto path = config_path();
  if (!path) return default_config();
  auto data = read_file(*path);
  if (!data) return default_config();
  auto config = visit_app_config(*data);
  if (!config) return default_config();
  return std::move(*config);
}

Result<void> save_config(const AppConfig& config) {
  auto path = config_path();
  if (!path) return fail(std::move(path).error());
  if (auto saved = replace_file(*path, write_app_config(config)); !saved)
    return fail("Konfiguration konnte nicht gespeichert werden: " + saved.error());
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

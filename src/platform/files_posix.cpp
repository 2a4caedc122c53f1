#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string_view>

#include "platform/files.hpp"

namespace ovik::platform {

namespace {

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

constexpr std::size_t kTempSuffix = 9;  // "." and eight hexadecimal digits

bool is_temp_name(std::string_view name, std::string_view base) {
  if (name.size() != base.size() + kTempSuffix || name.substr(0, base.size()) != base ||
      name[base.size()] != '.')
    return false;
  for (char c : name.substr(base.size() + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A new file beside `path` that no one else has opened, held locked so that a load
// removes it only once its writer is gone; mode as open() gives it. A file removed as
// stale between its creation and the lock is given up for another.
int create_temp(const std::filesystem::path& path, mode_t mode, std::string& name) {
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(entropy()));
    name = path.string() + suffix;
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return fd;
    // Where the file system has no locks, the file is written unlocked.
    struct stat opened, named;
    if (::flock(fd, LOCK_EX) != 0 ||
        (::fstat(fd, &opened) == 0 && ::lstat(name.c_str(), &named) == 0 &&
         same_file(opened, named)))
      return fd;
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

SmallFile read_small_file(const std::filesystem::path& path, std::size_t limit) {
  // Non-blocking, so a FIFO opens at once; it is then refused by type.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {errno, {}};
  SmallFile file;
  struct stat st;
  if (::fstat(fd, &st) != 0)
    file.error = errno;
  else if (S_ISDIR(st.st_mode))
    file.error = EISDIR;
  else if (!S_ISREG(st.st_mode))
    file.error = EINVAL;
  else if (static_cast<std::uintmax_t>(st.st_size) > limit)
    file.error = EFBIG;
  char buf[8192];
  while (file.error == 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) file.error = errno;
    if (n <= 0) break;
    file.data.append(buf, static_cast<std::size_t>(n));
    if (file.data.size() > limit) file.error = EFBIG;  // it grew while being read
  }
  ::close(fd);
  if (file.error != 0) file.data.clear();
  return file;
}

int replace_file(const std::filesystem::path& path, std::string_view data, mode_t mode,
                 ModeRule rule) {
  bool set_mode = rule == ModeRule::Exact;
  struct stat st;
  if (rule == ModeRule::KeepExisting && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
    set_mode = true;
  }
  std::string temp;
  int fd = create_temp(path, mode, temp);
  if (fd < 0) return errno;
  int err = set_mode && ::fchmod(fd, mode) != 0 ? errno : 0;
  if (err == 0) err = write_all(fd, data);
  // Renamed while still locked: once unlocked under its own name, a load elsewhere
  // would take it for stale.
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(temp.c_str());
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

void remove_stale_temp_files(const std::filesystem::path& path) {
  const std::string folder = path.parent_path().empty() ? "." : path.parent_path().string();
  const std::string base = path.filename().string();
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_temp_name(entry->d_name, base)) continue;
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened, named;
    // Locked: a save is writing it. Another user's: theirs, even in a folder the user may
    // write (config.json may link into one).
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(opened, named))
      ::unlinkat(dir_fd, entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace ovik::platform

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>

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

// A new file beside `path` that no one else has opened; mode as open() gives it.
int create_temp(const std::filesystem::path& path, mode_t mode, std::string& name) {
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(entropy()));
    name = path.string() + suffix;
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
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
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(temp.c_str());
  return err;
}

}  // namespace ovik::platform

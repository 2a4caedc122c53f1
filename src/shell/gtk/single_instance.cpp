#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/config_dir.hpp"
#include "shell/gtk/shell_impl.hpp"

namespace ovik::shell::gtk {

namespace {

// The running copy listens for this signal. Not SIGUSR1: JavaScriptCore stops its
// threads for garbage collection with it, in this process too.
constexpr int kSecondStartSignal = SIGUSR2;
constexpr const char* kLockName = "instance.lock";

// The first copy writes its process id right after it took the lock; a second start
// that comes in between waits this long for it.
constexpr std::chrono::seconds kPidWait{5};

std::string host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// The lock file names its holder: "PID\nHOST\n". An earlier version wrote "PID\n" alone.
struct Holder {
  pid_t pid = 0;
  std::optional<std::string> host;
};

// The holder, once the file names it whole; none while it is empty or being written.
std::optional<Holder> read_holder(int fd) {
  char text[320] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  std::string_view content(text, static_cast<std::size_t>(n));
  const auto pid_end = content.find('\n');
  if (pid_end == std::string_view::npos || pid_end == 0 || pid_end > 9) return std::nullopt;
  Holder holder;
  for (char c : content.substr(0, pid_end)) {
    if (c < '0' || c > '9') return std::nullopt;
    holder.pid = holder.pid * 10 + (c - '0');
  }
  if (holder.pid <= 0) return std::nullopt;
  content.remove_prefix(pid_end + 1);
  if (!content.empty()) {
    const auto host_end = content.find('\n');
    if (host_end == std::string_view::npos) return std::nullopt;
    holder.host = std::string(content.substr(0, host_end));
  }
  return holder;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The signal's own action ends a process: only this program, running on this host, gets
// it. A folder shared between hosts names a pid of another host; a holder that could not
// write leaves an earlier copy's pid, which may now be anyone's.
bool is_this_program_here(const Holder& holder) {
  if (holder.host && *holder.host != host_name()) return false;
  return same_file("/proc/self/exe", "/proc/" + std::to_string(holder.pid) + "/exe");
}

}  // namespace

SingleInstance::~SingleInstance() {
  if (signal_source_ != 0) g_source_remove(signal_source_);
  if (application_ != nullptr) g_object_unref(application_);
  if (lock_fd_ >= 0) close(lock_fd_);
}

void SingleInstance::release_for_restart() {
  if (application_ == nullptr || g_application_get_is_remote(application_)) return;
  GDBusConnection* bus = g_application_get_dbus_connection(application_);
  if (bus == nullptr) return;
  // Answered by the bus once the name is free: the new image cannot find it taken.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", g_application_get_application_id(application_)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

SingleInstance::Claim SingleInstance::claim(const std::string& app_id,
                                            const std::optional<std::filesystem::path>& folder,
                                            std::function<void()> on_second_start) {
  on_second_start_ = std::move(on_second_start);

  // The session bus, as GApplication uses it. Without one (or with a broken one) the
  // lock alone decides.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    application_ = g_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(application_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<SingleInstance*>(self)->on_second_start_();
                     }),
                     this);
    if (g_application_register(application_, nullptr, nullptr) &&
        g_application_get_is_remote(application_)) {
      g_application_activate(application_);
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
      return Claim::HandedOver;
    }
    g_object_unref(bus);
  }

  // The lock. No folder leaves nothing to guard with: the program runs as it would
  // without the guard.
  if (!folder) return Claim::First;
  return claim_lock(*folder, on_second_start_);
}

SingleInstance::Claim SingleInstance::claim_lock(const std::filesystem::path& folder,
                                                 std::function<void()> on_second_start) {
  on_second_start_ = std::move(on_second_start);
  // The settings folder is the user's own, as the settings file makes it.
  std::error_code ignored;
  std::filesystem::create_directories(folder.parent_path(), ignored);
  ::mkdir(folder.c_str(), 0700);
  const std::string path = (folder / kLockName).string();
  // Where writing is refused (a lock file of another owner, a read-only folder) a
  // read-only descriptor still locks, of the file or else of the folder itself; such a
  // holder cannot name itself, and a second start ends rather than running beside it.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const bool writable = fd >= 0;
  bool names_holder = true;
  if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    names_holder = false;
  }
  if (fd < 0) return Claim::First;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Listening before the id is out: the signal's own action would end the process.
    signal_source_ = g_unix_signal_add(
        kSecondStartSignal,
        +[](gpointer self) -> gboolean {
          static_cast<SingleInstance*>(self)->on_second_start_();
          return G_SOURCE_CONTINUE;
        },
        this);
    if (writable) {
      // An earlier copy's pid goes at once: a second start waits for ours instead of
      // signalling a process that may now be someone else's.
      [[maybe_unused]] const bool emptied = ftruncate(fd, 0) == 0;
      // Unwritten, a second start finds this copy unreachable and ends all the same.
      const std::string holder = std::to_string(getpid()) + "\n" + host_name() + "\n";
      [[maybe_unused]] const bool written = pwrite(fd, holder.data(), holder.size(), 0) > 0;
    }
    lock_fd_ = fd;  // held until the process ends
    return Claim::First;
  }
  if (errno != EWOULDBLOCK) {
    close(fd);
    return Claim::First;
  }
  std::optional<Holder> holder;
  if (names_holder) {
    const auto deadline = std::chrono::steady_clock::now() + kPidWait;
    holder = read_holder(fd);
    while (!holder && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      holder = read_holder(fd);
    }
  }
  close(fd);
  if (holder && is_this_program_here(*holder) && kill(holder->pid, kSecondStartSignal) == 0)
    return Claim::HandedOver;
  return Claim::Unreachable;
}

SingleInstance::Claim ShellImpl::claim_instance() {
  if (!second_start_) return SingleInstance::Claim::First;
  std::optional<std::filesystem::path> folder;
  if (auto base = platform::user_config_base()) folder = *base / context_.config.identifier;
  return instance_.claim(context_.config.identifier, folder, [this] {
    if (!set_up_) {
      second_start_waiting_ = true;
      return;
    }
    second_start_(*this);
  });
}

}  // namespace ovik::shell::gtk

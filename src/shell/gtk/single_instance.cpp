#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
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

// The first copy writes its name right after it took the lock; a second start that
// comes in between waits this long for it.
constexpr std::chrono::seconds kPidWait{5};

std::string host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// What names a process for its whole life, a re-execution of it included, and no other
// process: the boot, its pid namespace and its start time, beside its pid. A host name
// changes under a running process, and an upgrade replaces its executable.
struct Life {
  std::string boot;
  unsigned long long pid_namespace = 0;
  unsigned long long start = 0;  // clock ticks from the boot
  bool operator==(const Life&) const = default;
};

std::optional<std::string> boot_id() {
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::string id;
  if (!std::getline(file, id) || id.empty() || id.find(' ') != std::string::npos)
    return std::nullopt;
  return id;
}

// As this process's /proc shows the process with this pid.
std::optional<Life> life_of(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  Life life;
  auto boot = boot_id();
  struct stat ns {};
  if (!boot || stat((dir + "/ns/pid").c_str(), &ns) != 0) return std::nullopt;
  life.boot = std::move(*boot);
  life.pid_namespace = ns.st_ino;
  // The start time is field 22; the name in field 2 may hold spaces and parentheses.
  std::ifstream file(dir + "/stat");
  const std::string stat_line{std::istreambuf_iterator<char>(file), {}};
  const auto name_end = stat_line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat_line.substr(name_end + 1));
  std::string field;
  for (int n = 3; n <= 22; ++n) {
    if (!(fields >> field)) return std::nullopt;
  }
  if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  life.start = std::stoull(field);
  return life;
}

// Ours, where /proc numbers processes as this process does (not one of another pid
// namespace): only then do pids read there name the processes a signal reaches.
std::optional<Life> own_life() {
  char self[32] = {};
  const ssize_t n = readlink("/proc/self", self, sizeof self - 1);
  if (n <= 0 || std::string_view(self, static_cast<std::size_t>(n)) != std::to_string(getpid()))
    return std::nullopt;
  return life_of(getpid());
}

// The lock file names its holder: "PID\nHOST\nBOOT PIDNS START\n". Earlier versions
// wrote "PID\nHOST\n" and "PID\n"; they read only the lines they know.
struct Holder {
  pid_t pid = 0;
  std::optional<std::string> host;
  std::optional<Life> life;
};

std::optional<Life> parse_life(std::string_view line) {
  std::istringstream fields{std::string(line)};
  Life life;
  std::string pid_namespace, start, rest;
  if (!(fields >> life.boot >> pid_namespace >> start) || fields >> rest) return std::nullopt;
  for (const std::string* number : {&pid_namespace, &start}) {
    if (number->size() > 19 || number->find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
  }
  life.pid_namespace = std::stoull(pid_namespace);
  life.start = std::stoull(start);
  return life;
}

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
  if (content.empty()) return holder;
  const auto host_end = content.find('\n');
  if (host_end == std::string_view::npos) return std::nullopt;
  holder.host = std::string(content.substr(0, host_end));
  content.remove_prefix(host_end + 1);
  if (content.empty()) return holder;
  const auto life_end = content.find('\n');
  if (life_end == std::string_view::npos) return std::nullopt;
  // A line this version cannot read leaves the checks of the earlier formats.
  holder.life = parse_life(content.substr(0, life_end));
  return holder;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The signal's own action ends a process: only the holder gets it. A holder named for
// its life is that process, whatever its host name or executable are now; a folder
// shared between hosts names another boot. Without that name (an earlier version, or a
// file someone else could have written), only this program running on this host. A
// holder that could not write leaves an earlier copy's name, which no longer fits.
bool is_holder(const Holder& holder, bool trust_life) {
  if (holder.life && trust_life) {
    const auto own = own_life();
    return own && own->boot == holder.life->boot &&
           own->pid_namespace == holder.life->pid_namespace && life_of(holder.pid) == holder.life;
  }
  if (holder.host && *holder.host != host_name()) return false;
  return same_file("/proc/self/exe", "/proc/" + std::to_string(holder.pid) + "/exe");
}

bool signal_holder(const Holder& holder, bool trust_life) {
  // Pinned before the checks, so that the signal reaches the process they were about
  // and not a later one with its pid. Where pidfds are refused, kill() after them.
  // (Called directly: Debian 12's glibc declares the wrappers for C alone.)
  const int pinned = static_cast<int>(syscall(SYS_pidfd_open, holder.pid, 0));
  if (pinned < 0 && errno == ESRCH) return false;
  bool sent = false;
  if (is_holder(holder, trust_life)) {
    sent = pinned >= 0 ? syscall(SYS_pidfd_send_signal, pinned, kSecondStartSignal, nullptr, 0) == 0
                       : kill(holder.pid, kSecondStartSignal) == 0;
  }
  if (pinned >= 0) close(pinned);
  return sent;
}

// The folder the lock goes in: the settings folder, made as the settings file makes it
// (the user's own), else the first of `elsewhere` that is a real folder of the user's
// that no one else can write. -1 when there is none.
int open_lock_folder(const std::optional<std::filesystem::path>& folder,
                     const std::vector<std::filesystem::path>& elsewhere) {
  if (folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder->parent_path(), ignored);
    ::mkdir(folder->c_str(), 0700);
    // A linked settings folder is the user's choice (settings kept elsewhere).
    const int fd = open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return fd;
  }
  for (const auto& place : elsewhere) {
    ::mkdir(place.c_str(), 0700);
    const int fd = open(place.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 022) == 0) return fd;
    close(fd);
  }
  return -1;
}

}  // namespace

std::vector<std::filesystem::path> private_lock_folders(const std::string& app_id) {
  std::vector<std::filesystem::path> places;
  const std::string uid = std::to_string(geteuid());
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
    places.push_back(std::filesystem::path(runtime) / app_id);
  // Where XDG_RUNTIME_DIR is not set (su, a session without a login manager): the same
  // folder as a copy that has it finds, where the system keeps one.
  places.push_back(std::filesystem::path("/run/user") / uid / app_id);
  places.push_back(std::filesystem::path("/tmp") / (app_id + "-" + uid));
  return places;
}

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

  return claim_lock(folder, private_lock_folders(app_id), on_second_start_);
}

SingleInstance::Claim SingleInstance::claim_lock(
    const std::optional<std::filesystem::path>& folder,
    const std::vector<std::filesystem::path>& elsewhere, std::function<void()> on_second_start) {
  on_second_start_ = std::move(on_second_start);
  const int folder_fd = open_lock_folder(folder, elsewhere);
  if (folder_fd < 0) {
    std::cerr << "no folder for the instance lock: a second copy could run beside this one"
              << std::endl;
    return Claim::First;
  }
  // Never through a link: the holder's name would overwrite the linked file. Where
  // writing is refused (a lock file of another owner, a read-only folder) a read-only
  // descriptor still locks. Anything but a file of its own (a link, a second name of
  // another file, a pipe, a folder) leaves the folder itself to lock; such a holder
  // cannot name itself, and a second start ends rather than running beside it.
  constexpr int kOpen = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = openat(folder_fd, kLockName, O_RDWR | O_CREAT | kOpen, 0600);
  bool writable = fd >= 0;
  if (fd < 0) fd = openat(folder_fd, kLockName, O_RDONLY | kOpen);
  struct stat file {};
  if (fd >= 0 && (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_nlink != 1)) {
    close(fd);
    fd = -1;
  }
  const bool names_holder = fd >= 0;
  // The name of a holder's life is taken from a file no one else can have written: the
  // earlier checks still apply to any other.
  const bool trust_life = names_holder && file.st_uid == geteuid() && (file.st_mode & 022) == 0;
  if (names_holder) {
    close(folder_fd);
  } else {
    fd = folder_fd;
    writable = false;
  }

  const auto deadline = std::chrono::steady_clock::now() + kPidWait;
  std::optional<Holder> holder;
  for (;;) {
    // Tried again while the holder's name is awaited: a holder that ended as it started,
    // before it named itself, leaves the lock to this copy.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return hold(fd, writable);
    if (errno != EWOULDBLOCK) {
      close(fd);
      return Claim::First;
    }
    if (names_holder) holder = read_holder(fd);
    if (holder || !names_holder || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(fd);
  if (holder && signal_holder(*holder, trust_life)) return Claim::HandedOver;
  return Claim::Unreachable;
}

SingleInstance::Claim SingleInstance::hold(int fd, bool writable) {
  // Listening before the name is out: the signal's own action would end the process.
  signal_source_ = g_unix_signal_add(
      kSecondStartSignal,
      +[](gpointer self) -> gboolean {
        static_cast<SingleInstance*>(self)->on_second_start_();
        return G_SOURCE_CONTINUE;
      },
      this);
  // A signal blocked by whoever started this process (or by this process before it
  // executed itself anew, so that one arriving meanwhile waits) is heard from now on.
  sigset_t second_start;
  sigemptyset(&second_start);
  sigaddset(&second_start, kSecondStartSignal);
  pthread_sigmask(SIG_UNBLOCK, &second_start, nullptr);
  if (writable) {
    // An earlier copy's name goes at once: a second start waits for ours instead of
    // signalling a process that may now be someone else's.
    [[maybe_unused]] const bool emptied = ftruncate(fd, 0) == 0;
    // Unwritten, a second start finds this copy unreachable and ends all the same.
    std::string holder = std::to_string(getpid()) + "\n" + host_name() + "\n";
    if (const auto life = own_life()) {
      holder += life->boot + " " + std::to_string(life->pid_namespace) + " " +
                std::to_string(life->start) + "\n";
    }
    [[maybe_unused]] const bool written = pwrite(fd, holder.data(), holder.size(), 0) > 0;
  }
  lock_fd_ = fd;  // held until the process ends; closed by an exec, which takes it anew
  return Claim::First;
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

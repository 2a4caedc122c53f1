#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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
#include "shell/gtk/start_claim.hpp"

namespace ovik::shell::gtk {

namespace {

// The running copy listens for this signal. Not SIGUSR1: JavaScriptCore stops its
// threads for garbage collection with it, in this process too.
constexpr int kSecondStartSignal = SIGUSR2;
// The copy answers a start it took with the same signal, marked with this value: the start
// then knows its signal was taken, not lost with a copy that was ending.
constexpr int kTakenMark = 0x6f76;
constexpr const char* kLockName = "instance.lock";

// How soon a start looks again at a lock that another process holds.
constexpr std::chrono::milliseconds kLookAgain{5};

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

// Whether /proc numbers processes as this process does (it is not one of another pid
// namespace): only then do pids read there name the processes a signal reaches.
bool proc_is_own() {
  char self[32] = {};
  const ssize_t n = readlink("/proc/self", self, sizeof self - 1);
  return n > 0 && std::string_view(self, static_cast<std::size_t>(n)) == std::to_string(getpid());
}

std::optional<Life> own_life() {
  if (!proc_is_own()) return std::nullopt;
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

// A file or folder as the kernel knows it, whatever its names are now.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> id_of(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// A line of /proc/locks, or of a descriptor's fdinfo after "lock:", about an flock held
// (not waited for): "1: FLOCK  ADVISORY  WRITE PID MAJOR:MINOR:INODE 0 EOF".
struct FlockLine {
  pid_t pid = 0;  // the process that took it; those it shares the descriptor with hold it too
  unsigned long long inode = 0;
};

std::optional<FlockLine> parse_flock(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  const auto kind = std::find(fields.begin(), fields.end(), "FLOCK");
  if (kind == fields.end() || std::find(fields.begin(), kind, "->") != kind ||
      fields.end() - kind < 5)
    return std::nullopt;
  const std::string& pid = kind[3];
  const std::string& file = kind[4];
  const auto inode_at = file.rfind(':');
  if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos ||
      inode_at == std::string::npos || inode_at + 1 == file.size() || file.size() - inode_at > 20 ||
      file.find_first_not_of("0123456789", inode_at + 1) != std::string::npos)
    return std::nullopt;
  return FlockLine{static_cast<pid_t>(std::stol(pid)), std::stoull(file.substr(inode_at + 1))};
}

// Whether the process holds an flock on `lock` through a descriptor of its own: its
// fdinfo lists the locks held through that open file. A name in the lock file proves
// nothing by itself; this holds after an upgrade or a host rename too.
bool holds_lock(pid_t pid, const FileId& lock) {
  if (!proc_is_own()) return false;
  const std::string process = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(process + "/fdinfo", error)) {
    std::ifstream info(entry.path());
    bool locked = false;
    for (std::string line; !locked && std::getline(info, line);) {
      const auto flock_line =
          line.rfind("lock:", 0) == 0 ? parse_flock(line.substr(5)) : std::nullopt;
      locked = flock_line && flock_line->inode == lock.ino;
    }
    // Only then is the descriptor looked at (what it names may be slow to reach).
    struct stat st {};
    if (locked && stat((process + "/fd/" + entry.path().filename().string()).c_str(), &st) == 0 &&
        FileId{st.st_dev, st.st_ino} == lock)
      return true;
  }
  return false;
}

// Whether this process's descriptor holds an flock that this process took: a restart
// keeps its pid, a descriptor taken from another process names that one.
bool locked_here(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("lock:", 0) != 0) continue;
    const auto flock_line = parse_flock(line.substr(5));
    if (flock_line && flock_line->pid == getpid()) return true;
  }
  return false;
}

// The processes that took an flock on a file with this inode number, by /proc/locks.
std::vector<pid_t> lockers_of(const FileId& lock) {
  std::vector<pid_t> lockers;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    const auto flock_line = parse_flock(line);
    if (flock_line && flock_line->pid > 0 && flock_line->inode == lock.ino)
      lockers.push_back(flock_line->pid);
  }
  return lockers;
}

// Whether the process has a handler for the second start's signal (whose own action
// ends it).
bool listens(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long caught = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (caught >> (kSecondStartSignal - 1) & 1) != 0;
  }
  return false;
}

// What the process runs, as a path; " (deleted)" taken off, where an upgrade replaced it.
std::string executable_of(const std::string& process) {
  std::error_code error;
  std::string path = std::filesystem::read_symlink(process + "/exe", error).string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// Whether the process runs this program: the same file, or the file at the same place
// (one of them started before an upgrade replaced it).
bool runs_this_program(pid_t pid) {
  const std::string process = "/proc/" + std::to_string(pid);
  if (same_file("/proc/self/exe", process + "/exe")) return true;
  const std::string theirs = executable_of(process);
  return !theirs.empty() && theirs == executable_of("/proc/self");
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

// A process pinned by a pidfd, so that what is done to it reaches it and not a later
// process with its pid. Where pidfds are refused, by its pid. (Called directly: Debian 12's
// glibc declares the wrappers for C alone.)
class Pinned {
 public:
  explicit Pinned(pid_t pid) : pid_(pid), fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {
    found_ = fd_ >= 0 || errno != ESRCH;
  }
  Pinned(Pinned&& other) noexcept
      : pid_(other.pid_), fd_(std::exchange(other.fd_, -1)), found_(other.found_) {}
  Pinned& operator=(Pinned&& other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(fd_, other.fd_);
    std::swap(found_, other.found_);
    return *this;
  }
  ~Pinned() {
    if (fd_ >= 0) close(fd_);
  }
  pid_t pid() const { return pid_; }
  bool found() const { return found_; }
  bool gone() const {
    if (fd_ < 0) return !found_ || (kill(pid_, 0) != 0 && errno == ESRCH);
    pollfd ended{fd_, POLLIN, 0};
    return poll(&ended, 1, 0) != 0;
  }
  bool signal() const {
    return fd_ >= 0 ? syscall(SYS_pidfd_send_signal, fd_, kSecondStartSignal, nullptr, 0) == 0
                    : kill(pid_, kSecondStartSignal) == 0;
  }
  // Whether it answered that it took the signal. (Only an answer counts: a process that has
  // begun to end drops a signal unseen, as if it had taken it.) Other signals of the kind
  // that wait for this start are let go: no copy has this start to show yet.
  bool answered() const {
    sigset_t second_start;
    sigemptyset(&second_start);
    sigaddset(&second_start, kSecondStartSignal);
    const timespec now{};
    bool answer = false;
    for (siginfo_t info; sigtimedwait(&second_start, &info, &now) == kSecondStartSignal;) {
      answer = answer || (info.si_code == SI_QUEUE && info.si_pid == pid_ &&
                          info.si_value.sival_int == kTakenMark);
    }
    return answer;
  }

 private:
  pid_t pid_;
  int fd_;
  bool found_ = false;
};

// A folder of the user's own that no one else can write.
bool private_to_user(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

// The settings folder, made as the settings file makes it (the user's own); -1 where
// it cannot be made, or where another user could hold its lock (it is not the user's,
// or others can write it).
int open_settings_folder(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return -1;
  std::error_code ignored;
  std::filesystem::create_directories(folder->parent_path(), ignored);
  ::mkdir(folder->c_str(), 0700);
  // A linked settings folder is the user's choice (settings kept elsewhere).
  const int fd = open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && private_to_user(st)) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// The first of `places` that is a private folder of the user's, made where `make` and
// missing. Only in a folder from which no other user can move it away: the user's own
// or root's, that others cannot write or that has the sticky bit (as /tmp).
int open_private_folder(const std::vector<std::filesystem::path>& places, bool make,
                        std::filesystem::path* opened = nullptr) {
  for (const auto& place : places) {
    const int parent = open(place.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) continue;
    struct stat up {};
    const bool kept = fstat(parent, &up) == 0 && (up.st_uid == geteuid() || up.st_uid == 0) &&
                      ((up.st_mode & 022) == 0 || (up.st_mode & S_ISVTX) != 0);
    const std::string name = place.filename().string();
    int fd = -1;
    if (kept && !name.empty()) {
      if (make) mkdirat(parent, name.c_str(), 0700);
      fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    close(parent);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && private_to_user(st)) {
      if (opened != nullptr) *opened = place;
      return fd;
    }
    if (fd >= 0) close(fd);
  }
  return -1;
}

// The lock file in the folder, as a file of its own: never through a link (the holder's
// name would overwrite the linked file), and -1 where it is anything else (a second
// name of another file, a pipe, a folder).
int open_lock_file(int folder, int flags) {
  constexpr int kOpen = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int fd = openat(folder, kLockName, flags | kOpen, 0600);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// What a folder's lock file says of the holder.
struct Name {
  enum { None, Unwritten, Named } state = None;  // None: no lock file of its own
  Holder holder;
  // The name of a holder's life is taken from a file no one else can have written: the
  // earlier checks still apply to any other.
  bool trust_life = false;
};

Name read_name(int folder) {
  Name name;
  const int fd = open_lock_file(folder, O_RDONLY);
  if (fd < 0) return name;
  struct stat st {};
  name.trust_life = fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
  const auto holder = read_holder(fd);
  close(fd);
  name.state = holder ? Name::Named : Name::Unwritten;
  if (holder) name.holder = *holder;
  return name;
}

// Takes the lock on fd; the image before this one (the program started again in this
// process) may hold it already, through a descriptor it handed over: one that is this
// file and holds this process's lock on it. That one is taken over (and closes on exec
// from now on); any other handed descriptor is left as it is.
int lock(int fd, std::vector<int>& handed) {
  const auto id = id_of(fd);
  const auto same = std::find_if(handed.begin(), handed.end(), [&](int old) {
    return id && id_of(old) == id && locked_here(old);
  });
  if (same != handed.end() && dup3(*same, fd, O_CLOEXEC) == fd) {
    close(*same);
    handed.erase(same);
  }
  return flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

// What taking the lock on a folder came to.
struct Taking {
  enum { Taken, Held, Unguarded } outcome = Unguarded;
  int file = -1;  // Taken: the lock file, where it is a file of its own
  bool writable = false;
  FileId held;             // Held: what the other copy locks
  bool held_file = false;  // the lock file (an earlier version's copy), not the folder
};

// The lock is the folder itself, which no removal or rename of its files undoes; its
// lock file too, where it is a file of its own, as earlier versions lock and look for it.
Taking take(int folder, std::vector<int>& handed) {
  Taking taking;
  const int on_folder = lock(folder, handed);
  if (on_folder == EWOULDBLOCK) {
    taking.outcome = Taking::Held;
    taking.held = id_of(folder).value_or(FileId{});
    return taking;
  }
  // Where writing is refused (a lock file of another owner, a read-only folder) a
  // read-only descriptor still locks.
  int file = open_lock_file(folder, O_RDWR | O_CREAT);
  if (file < 0) file = open_lock_file(folder, O_RDONLY);
  const int on_file = file >= 0 ? lock(file, handed) : EBADF;
  taking.writable = file >= 0 && (fcntl(file, F_GETFL) & O_ACCMODE) == O_RDWR;
  if (on_file == EWOULDBLOCK) {
    // An earlier version's copy.
    if (on_folder == 0) flock(folder, LOCK_UN);
    taking.outcome = Taking::Held;
    taking.held = id_of(file).value_or(FileId{});
    taking.held_file = true;
    close(file);
    return taking;
  }
  // A file system without locks guards nothing.
  if (on_folder != 0 && on_file != 0) {
    if (file >= 0) close(file);
    return taking;
  }
  taking.outcome = Taking::Taken;
  taking.file = file;
  return taking;
}

// The copy that holds the lock on `held` in `folder`, pinned, once it is proven to: the
// process a name in the lock file names, where it holds the lock, runs this program and
// listens; with no lock file naming anyone (removed, or a link), the process that holds
// the lock, where it runs this program and listens. None while none is (yet).
std::optional<Pinned> proven_holder(int folder, const FileId& held,
                                    const std::vector<std::filesystem::path>& name_elsewhere) {
  std::vector<Name> names = {read_name(folder)};
  if (const int other = open_private_folder(name_elsewhere, false); other >= 0) {
    names.push_back(read_name(other));
    close(other);
  }
  const auto proven = [&](const Pinned& pinned, const Name* name) {
    const pid_t pid = pinned.pid();
    return pinned.found() && holds_lock(pid, held) &&
           (name == nullptr || is_holder(name->holder, name->trust_life)) &&
           runs_this_program(pid) && listens(pid);
  };
  for (const Name& name : names) {
    if (name.state != Name::Named) continue;
    if (Pinned pinned(name.holder.pid); proven(pinned, &name)) return pinned;
  }
  if (names.front().state != Name::None) return std::nullopt;
  for (pid_t pid : lockers_of(held)) {
    if (Pinned pinned(pid); proven(pinned, nullptr)) return pinned;
  }
  return std::nullopt;
}

// What holds the lock, as /proc/locks shows it.
std::string lock_holders(const std::filesystem::path& locked, const FileId& held) {
  std::string text;
  for (pid_t pid : lockers_of(held)) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    text += (text.empty() ? "" : ", ") + std::string("process ") + std::to_string(pid) + " (" +
            name + ")";
  }
  return locked.string() + " is locked by " +
         (text.empty() ? std::string("a process not seen from here") : text);
}

// A handler marks a copy that takes the signal (a start signals no other process, whose
// own action for it would end it). It never runs: blocked before the process has other
// threads, the signal is blocked in every thread made later and waits for the main loop,
// which takes it from a signalfd; one sent while the program starts itself again waits
// for the new image.
void take_no_action(int) {}

void block_second_start_signal() {
  sigset_t second_start;
  sigemptyset(&second_start);
  sigaddset(&second_start, kSecondStartSignal);
  pthread_sigmask(SIG_BLOCK, &second_start, nullptr);
  struct sigaction action {};
  action.sa_handler = &take_no_action;
  sigemptyset(&action.sa_mask);
  sigaction(kSecondStartSignal, &action, nullptr);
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
  if (bus_cancel_ != nullptr) {
    g_cancellable_cancel(bus_cancel_);
    g_object_unref(bus_cancel_);
  }
  if (bus_owner_ != 0) g_bus_unown_name(bus_owner_);
  if (bus_object_ != 0) g_dbus_connection_unregister_object(bus_, bus_object_);
  if (bus_ != nullptr) g_object_unref(bus_);
  if (signal_source_ != 0) g_source_remove(signal_source_);
  if (signal_fd_ >= 0) close(signal_fd_);
  for (int fd : lock_fds_) close(fd);
}

SingleInstance::Claim SingleInstance::claim_lock(
    const std::optional<std::filesystem::path>& folder,
    const std::vector<std::filesystem::path>& elsewhere, std::vector<int> handed,
    std::chrono::milliseconds limit) {
  block_second_start_signal();
  std::filesystem::path locked;
  int place = open_settings_folder(folder);
  if (place >= 0) locked = *folder;
  // The private folder keeps the holder's name where the settings folder cannot.
  const std::vector<std::filesystem::path> name_elsewhere =
      place >= 0 ? elsewhere : std::vector<std::filesystem::path>{};
  if (place < 0) place = open_private_folder(elsewhere, true, &locked);
  if (place < 0) {
    std::cerr << "no folder for the instance lock: a second copy could run beside this one"
              << std::endl;
    return Claim::Unguarded;
  }

  // Tried again until the limit: a holder that ends (or ended as it started, before it
  // named itself) leaves the lock to this start; one being named or starting itself again
  // is proven in a moment. A signalled holder that ends without taking the signal (it was
  // quitting) leaves the lock too: only its answer that it took the signal hands over.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<Pinned> signalled;
  for (;;) {
    const Taking taking = take(place, handed);
    if (taking.outcome == Taking::Taken)
      return hold(place, taking.file, taking.writable, name_elsewhere);
    if (taking.outcome == Taking::Unguarded) {
      close(place);
      return Claim::Unguarded;
    }
    if (signalled && signalled->gone()) signalled.reset();
    if (!signalled) {
      signalled = proven_holder(place, taking.held, name_elsewhere);
      if (signalled && !signalled->signal()) signalled.reset();
    } else if (signalled->answered()) {
      close(place);
      return Claim::HandedOver;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      close(place);
      // One that lives on holding the lock takes the signal when it can (it is still
      // starting, or busy, or an earlier version).
      if (signalled && !signalled->gone()) return Claim::HandedOver;
      held_by_ = lock_holders(taking.held_file ? locked / kLockName : locked, taking.held);
      return Claim::Unreachable;
    }
    std::this_thread::sleep_for(kLookAgain);
  }
}

SingleInstance::Claim SingleInstance::hold(int folder, int file, bool writable,
                                           const std::vector<std::filesystem::path>& elsewhere) {
  int name = writable ? file : -1;
  int name_elsewhere = -1;
  if (name < 0) {
    if (const int other = open_private_folder(elsewhere, true); other >= 0) {
      name_elsewhere = open_lock_file(other, O_RDWR | O_CREAT);
      name = name_elsewhere;
      close(other);
    }
  }
  if (name >= 0) {
    // An earlier copy's name goes at once: a second start waits for ours instead of
    // signalling a process that may now be someone else's.
    [[maybe_unused]] const bool emptied = ftruncate(name, 0) == 0;
    // Unwritten, a second start finds this copy unreachable and ends all the same. A
    // copy that cannot name its life (in a pid namespace whose /proc is not its own)
    // writes no pid: its pid would name another process there.
    if (const auto life = own_life()) {
      const std::string holder = std::to_string(getpid()) + "\n" + host_name() + "\n" +
                                 life->boot + " " + std::to_string(life->pid_namespace) + " " +
                                 std::to_string(life->start) + "\n";
      [[maybe_unused]] const bool written = pwrite(name, holder.data(), holder.size(), 0) > 0;
    }
  }
  if (name_elsewhere >= 0) close(name_elsewhere);
  // Held until the process ends, and across a start of the program anew in it.
  lock_fds_ = {folder};
  if (file >= 0) lock_fds_.push_back(file);
  return Claim::First;
}

void SingleInstance::listen(std::function<void()> on_second_start,
                            const std::optional<BusName>& name,
                            const std::optional<std::string>& bus_address) {
  on_second_start_ = std::move(on_second_start);
  sigset_t second_start;
  sigemptyset(&second_start);
  sigaddset(&second_start, kSecondStartSignal);
  signal_fd_ = signalfd(-1, &second_start, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd_ >= 0) signal_source_ = g_unix_fd_add(signal_fd_, G_IO_IN, &on_signal, this);
  if (name && bus_address) join_bus(*name, *bus_address);
}

gboolean SingleInstance::on_signal(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<SingleInstance*>(data);
  // An ending copy leaves the signal untaken: the start that sent it takes the lock.
  if (self->deaf_) {
    self->signal_source_ = 0;
    return G_SOURCE_REMOVE;
  }
  bool taken = false;
  for (signalfd_siginfo info; read(fd, &info, sizeof info) == sizeof info;) {
    // An answer meant for this copy while it was a start itself.
    if (info.ssi_code == SI_QUEUE && info.ssi_int == kTakenMark) continue;
    taken = true;
    // Answered only where the answer waits to be read: any other process's own action
    // for the signal would end it.
    const auto sender = static_cast<pid_t>(info.ssi_pid);
    if (sender > 0 && listens(sender)) {
      sigval mark{};
      mark.sival_int = kTakenMark;
      sigqueue(sender, kSecondStartSignal, mark);
    }
  }
  if (taken && self->on_second_start_) self->on_second_start_();
  return G_SOURCE_CONTINUE;
}

}  // namespace ovik::shell::gtk

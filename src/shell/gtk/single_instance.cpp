#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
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

pid_t read_pid(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  return n > 0 ? static_cast<pid_t>(std::atol(text)) : 0;
}

}  // namespace

SingleInstance::~SingleInstance() {
  if (application_ != nullptr) g_object_unref(application_);
  if (lock_fd_ >= 0) close(lock_fd_);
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

  // The lock. No folder, or a folder or file that cannot be made, leaves nothing to
  // guard with: the program runs as it would without the guard.
  if (!folder) return Claim::First;
  // The settings folder is the user's own, as the settings file makes it.
  std::error_code ignored;
  std::filesystem::create_directories(folder->parent_path(), ignored);
  ::mkdir(folder->c_str(), 0700);
  const std::string path = (*folder / kLockName).string();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Claim::First;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // An earlier copy's pid goes at once: a second start waits for ours instead of
    // signalling a process that may now be someone else's.
    [[maybe_unused]] const bool emptied = ftruncate(fd, 0) == 0;
    // Listening before the id is out: the signal's own action would end the process.
    g_unix_signal_add(
        kSecondStartSignal,
        +[](gpointer self) -> gboolean {
          static_cast<SingleInstance*>(self)->on_second_start_();
          return G_SOURCE_CONTINUE;
        },
        this);
    // Unwritten, a second start finds this copy unreachable and ends all the same.
    const std::string pid = std::to_string(getpid()) + "\n";
    [[maybe_unused]] const bool written = pwrite(fd, pid.data(), pid.size(), 0) > 0;
    lock_fd_ = fd;  // held until the process ends
    return Claim::First;
  }
  if (errno != EWOULDBLOCK) {
    close(fd);
    return Claim::First;
  }
  const auto deadline = std::chrono::steady_clock::now() + kPidWait;
  pid_t pid = read_pid(fd);
  while (pid <= 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pid = read_pid(fd);
  }
  close(fd);
  if (pid > 0 && kill(pid, kSecondStartSignal) == 0) return Claim::HandedOver;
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

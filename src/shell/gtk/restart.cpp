// WebKit ends the program when a web process dies before it has told WebKit its process
// id (the system ended it as it started: memory pressure, a sandbox that failed). The
// program outlives that by starting itself again in the same process: same pid, same
// arguments; the lock is kept across (the bus name is taken anew), the tray icon comes
// back, and the popover opens again if it was open.
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "shell/gtk/shell_impl.hpp"

namespace ovik::shell::gtk {

namespace {

// The one image hands the next what it needs through its environment; the next takes
// it out again at once, so no process it starts inherits it.
constexpr const char* kRestartVariable = "OVIK_BAR_RESTART";
// WebKit's fatal message for a web process that died before its pid was read.
constexpr std::string_view kLaunchAbort = "Unexpected short read from PID socket";

std::atomic<ShellImpl*> restarting_shell{nullptr};

std::int64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize count,
                           gpointer data) {
  if ((level & G_LOG_LEVEL_ERROR) != 0) {
    for (gsize i = 0; i < count; ++i) {
      if (std::string_view(fields[i].key) != "MESSAGE" || fields[i].length >= 0) continue;
      const std::string_view message(static_cast<const char*>(fields[i].value));
      ShellImpl* shell = restarting_shell.load();
      // Returns only where the program cannot or must not start again: then the
      // library's own end follows.
      if (shell != nullptr && message.find(kLaunchAbort) != std::string_view::npos)
        shell->restart_after_launch_abort(message);
    }
  }
  return g_log_writer_default(level, fields, count, data);
}

// The processes this image started (web processes, the network process, a browser
// opener): after the restart they are the new image's children, which reaps them.
std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  GDir* tasks = g_dir_open("/proc/self/task", 0, nullptr);
  if (tasks == nullptr) return children;
  while (const char* task = g_dir_read_name(tasks)) {
    std::ifstream list(std::string("/proc/self/task/") + task + "/children");
    for (pid_t pid = 0; list >> pid;) children.push_back(pid);
  }
  g_dir_close(tasks);
  return children;
}

std::vector<std::string> own_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    arguments.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return arguments;
}

}  // namespace

namespace {

template <typename T>
std::string joined(const std::vector<T>& values) {
  std::string text;
  for (const T& value : values) text += (text.empty() ? "" : ",") + std::to_string(value);
  return text;
}

template <typename T>
bool split(std::string_view text, std::vector<T>& values) {
  std::istringstream in{std::string(text)};
  for (std::string item; std::getline(in, item, ',');) {
    std::size_t used = 0;
    try {
      values.push_back(static_cast<T>(std::stoll(item, &used)));
    } catch (...) {
      return false;
    }
    if (used != item.size()) return false;
  }
  return true;
}

}  // namespace

// "DEATHS SHOWN TIMES CHILDREN LOCKS", the lists comma-separated (a lone "-" when empty).
std::string RestartRecord::encode() const {
  auto list = [](const auto& values) { return values.empty() ? "-" : joined(values); };
  return std::to_string(deaths) + " " + (shown ? "1" : "0") + " " + list(times_ms) + " " +
         list(children) + " " + list(locks);
}

std::optional<RestartRecord> RestartRecord::decode(std::string_view text) {
  std::istringstream in{std::string(text)};
  RestartRecord record;
  std::string shown, times, children, locks, rest;
  if (!(in >> record.deaths >> shown >> times >> children >> locks) || (in >> rest))
    return std::nullopt;
  if (shown != "0" && shown != "1") return std::nullopt;
  record.shown = shown == "1";
  if ((times != "-" && !split(times, record.times_ms)) ||
      (children != "-" && !split(children, record.children)) ||
      (locks != "-" && !split(locks, record.locks)))
    return std::nullopt;
  if (record.times_ms.size() > kMostPerMinute) return std::nullopt;
  // Never one of the standard streams.
  if (std::any_of(record.locks.begin(), record.locks.end(), [](int fd) { return fd < 3; }))
    return std::nullopt;
  return record;
}

std::optional<RestartRecord> RestartRecord::next(const std::optional<RestartRecord>& before,
                                                 std::int64_t now_ms) {
  RestartRecord record;
  if (before) {
    for (std::int64_t at : before->times_ms) {
      if (now_ms - at < 60'000) record.times_ms.push_back(at);
    }
  }
  if (record.times_ms.size() >= kMostPerMinute) return std::nullopt;
  record.times_ms.push_back(now_ms);
  return record;
}

std::optional<RestartRecord> take_restart_record() {
  const char* text = std::getenv(kRestartVariable);
  if (text == nullptr) return std::nullopt;
  auto record = RestartRecord::decode(text);
  unsetenv(kRestartVariable);
  // The lock stays this image's own: no process it starts may hold it.
  if (record) keep_across_exec(record->locks, false);
  return record;
}

void keep_across_exec(const std::vector<int>& fds, bool keep) {
  for (int fd : fds) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, keep ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC);
  }
}

void ShellImpl::guard_launch_aborts(std::optional<RestartRecord> restarted) {
  static std::atomic<bool> installed{false};
  restarted_ = std::move(restarted);
  restarting_shell.store(this);
  // One writer per process, for good: later shells (tests make several) take it over.
  if (!installed.exchange(true)) g_log_set_writer_func(write_log, nullptr, nullptr);
}

void ShellImpl::reap_earlier_children() {
  if (!restarted_ || restarted_->children.empty()) return;
  // Polled, not watched: the image before may have reaped some already, and a watch
  // on a process that is not (or no longer) a child complains.
  struct Earlier {
    std::vector<pid_t> children;
    int rounds = 0;
  };
  auto* earlier = new Earlier{std::move(restarted_->children)};
  restarted_->children.clear();
  g_timeout_add_full(
      G_PRIORITY_LOW, 250,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Earlier*>(data);
        std::erase_if(self->children,
                      [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
        // They end as soon as they find their connection gone; a minute is plenty.
        return !self->children.empty() && ++self->rounds < 240 ? G_SOURCE_CONTINUE
                                                               : G_SOURCE_REMOVE;
      },
      earlier, [](gpointer data) { delete static_cast<Earlier*>(data); });
}

void ShellImpl::unguard_launch_aborts() {
  ShellImpl* self = this;
  restarting_shell.compare_exchange_strong(self, nullptr);
}

void ShellImpl::restart_after_launch_abort(std::string_view message) {
  auto next = RestartRecord::next(restarted_, monotonic_ms());
  if (!next) {
    std::fprintf(stderr,
                 "Ovik Bar ended: its page's web process ended as it started %zu times within a "
                 "minute (%.*s)\n",
                 RestartRecord::kMostPerMinute, static_cast<int>(message.size()), message.data());
    return;
  }
  // WebKit ends the program from its main thread, where the window's state is read.
  if (!main_thread_.is_main_thread()) return;
  for (auto& [label, window] : windows_) {
    const auto state = window->state_at_launch_abort();
    next->deaths = std::max(next->deaths, state.deaths);
    next->shown = next->shown || state.shown;
  }
  next->children = own_children();
  next->locks = instance_.lock_descriptors();
  instance_.release_for_restart();

  const std::vector<std::string> arguments = own_arguments();
  std::vector<std::string> environment;
  const std::string prefix = std::string(kRestartVariable) + "=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).rfind(prefix, 0) != 0) environment.emplace_back(*entry);
  }
  environment.push_back(prefix + next->encode());
  std::vector<char*> argv, envp;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  if (arguments.empty()) return;

  std::fprintf(stderr, "Ovik Bar starts again: its page's web process ended as it started (%.*s)\n",
               static_cast<int>(message.size()), message.data());
  std::fflush(stdout);
  std::fflush(stderr);
  // A second start that signals meanwhile must not end the new image before it listens:
  // the signal waits, blocked, and the new image takes it once it listens again.
  sigset_t second_start, before;
  sigemptyset(&second_start);
  sigaddset(&second_start, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &second_start, &before);
  // Last before the exec: the lock goes to the new image on purpose, so that no second
  // start can take it meanwhile and the program runs on in this process.
  keep_across_exec(next->locks, true);
  execve("/proc/self/exe", argv.data(), envp.data());
  keep_across_exec(next->locks, false);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  std::fprintf(stderr, "Ovik Bar could not start again: %s\n", g_strerror(errno));
}

}  // namespace ovik::shell::gtk

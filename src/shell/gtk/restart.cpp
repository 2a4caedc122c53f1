// WebKit ends the program when a web process dies before it has told WebKit its process
// id (the system ended it as it started: memory pressure, a sandbox that failed). The
// program outlives that by starting itself again in the same process: same pid, same
// arguments; the lock and the bus name are taken anew, the tray icon comes back, and the
// popover opens again if it was open.
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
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

void close_on_exec_beyond_standard_streams() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Refused (a kernel before 5.11, a filter that does not know the call): each open one
  // by hand.
  const int folder = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  alignas(dirent64) char buffer[4096];
  for (ssize_t size; (size = getdents64(folder, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < size;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      int fd = entry->d_name[0] == '\0' ? -1 : 0;
      for (const char* digit = entry->d_name; *digit != '\0' && fd >= 0; ++digit)
        fd = *digit >= '0' && *digit <= '9' ? fd * 10 + (*digit - '0') : -1;
      if (fd < 3 || fd == folder) continue;
      const int flags = fcntl(fd, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  close(folder);
}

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

// "DEATHS SHOWN TIMES CHILDREN", the lists comma-separated (a lone "-" when empty).
std::string RestartRecord::encode() const {
  auto list = [](const auto& values) { return values.empty() ? "-" : joined(values); };
  return std::to_string(deaths) + " " + (shown ? "1" : "0") + " " + list(times_ms) + " " +
         list(children);
}

std::optional<RestartRecord> RestartRecord::decode(std::string_view text) {
  std::istringstream in{std::string(text)};
  RestartRecord record;
  std::string shown, times, children, rest;
  if (!(in >> record.deaths >> shown >> times >> children) || (in >> rest)) return std::nullopt;
  if (shown != "0" && shown != "1") return std::nullopt;
  record.shown = shown == "1";
  if ((times != "-" && !split(times, record.times_ms)) ||
      (children != "-" && !split(children, record.children)))
    return std::nullopt;
  if (record.times_ms.size() > kMostPerMinute) return std::nullopt;
  // 0 and -1 would make waitpid reap any child, 1 is no child of ours.
  if (std::ranges::any_of(record.children, [](pid_t pid) { return pid <= 1; }))
    return std::nullopt;
  return record;
}

namespace {

// The restarts of `before` within the minute up to now_ms.
std::vector<std::int64_t> last_minute(const std::optional<RestartRecord>& before,
                                      std::int64_t now_ms) {
  std::vector<std::int64_t> times;
  if (before) {
    for (std::int64_t at : before->times_ms) {
      if (now_ms - at < 60'000) times.push_back(at);
    }
  }
  return times;
}

}  // namespace

std::optional<RestartRecord> RestartRecord::next(const std::optional<RestartRecord>& before,
                                                 std::int64_t now_ms) {
  RestartRecord record;
  record.times_ms = last_minute(before, now_ms);
  if (record.times_ms.size() >= kMostPerMinute) return std::nullopt;
  record.times_ms.push_back(now_ms);
  return record;
}

std::string RestartRecord::limit_message(const std::optional<RestartRecord>& before,
                                         std::int64_t now_ms, std::string_view why) {
  // Each restart of the last minute followed one such end; this one ends the program.
  const std::size_t ends = last_minute(before, now_ms).size() + 1;
  return "Ovik Bar ended: its page's web process ended as it started " + std::to_string(ends) +
         " times within a minute (" + std::string(why) + ")\n";
}

std::optional<RestartRecord> take_restart_record() {
  const char* text = std::getenv(kRestartVariable);
  if (text == nullptr) return std::nullopt;
  auto record = RestartRecord::decode(text);
  unsetenv(kRestartVariable);
  return record;
}

void ShellImpl::guard_launch_aborts(std::optional<RestartRecord> restarted) {
  static std::atomic<bool> installed{false};
  restarted_ = std::move(restarted);
  restarting_shell.store(this);
  // One writer per process, for good: later shells (tests make several) take it over.
  if (!installed.exchange(true)) g_log_set_writer_func(write_log, nullptr, nullptr);
}

namespace {

// Polled, not watched: the image before may have reaped some already, and a watch on a
// process that is not (or no longer) a child complains.
struct Reaping {
  std::vector<pid_t> children;
  ReapPace pace;
  std::int64_t quick_rounds = 0;  // left before the pace slows; none once slow
};

void poll(std::unique_ptr<Reaping> reaping, std::chrono::milliseconds every) {
  GSource* source = g_timeout_source_new(static_cast<guint>(every.count()));
  g_source_set_priority(source, G_PRIORITY_LOW);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Reaping*>(data);
        std::erase_if(self->children,
                      [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
        if (self->children.empty()) return G_SOURCE_REMOVE;
        if (self->quick_rounds == 0 || --self->quick_rounds > 0) return G_SOURCE_CONTINUE;
        const auto seldom = self->pace.seldom;
        poll(std::make_unique<Reaping>(std::move(*self)), seldom);
        return G_SOURCE_REMOVE;
      },
      reaping.release(), [](gpointer data) { delete static_cast<Reaping*>(data); });
  GMainContext* context = g_main_context_ref_thread_default();
  g_source_attach(source, context);
  g_main_context_unref(context);
  g_source_unref(source);
}

}  // namespace

void reap_as_they_end(std::vector<pid_t> children, ReapPace pace) {
  if (children.empty()) return;
  const std::int64_t rounds = std::max<std::int64_t>(1, pace.often_for / pace.often);
  poll(std::make_unique<Reaping>(Reaping{std::move(children), pace, rounds}), pace.often);
}

void ShellImpl::reap_earlier_children() {
  if (!restarted_ || restarted_->children.empty()) return;
  reap_as_they_end(std::move(restarted_->children));
  restarted_->children.clear();
}

void ShellImpl::unguard_launch_aborts() {
  ShellImpl* self = this;
  restarting_shell.compare_exchange_strong(self, nullptr);
}

void ShellImpl::restart_after_launch_abort(std::string_view message) {
  const std::int64_t now_ms = monotonic_ms();
  auto next = RestartRecord::next(restarted_, now_ms);
  if (!next) {
    std::fputs(RestartRecord::limit_message(restarted_, now_ms, message).c_str(), stderr);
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
  // What the new image needs it is handed on purpose: nothing else of this image's
  // (connections to the service, sockets, files) lives on in it and in what it starts.
  close_on_exec_beyond_standard_streams();
  execve("/proc/self/exe", argv.data(), envp.data());
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  std::fprintf(stderr, "Ovik Bar could not start again: %s\n", g_strerror(errno));
}

}  // namespace ovik::shell::gtk

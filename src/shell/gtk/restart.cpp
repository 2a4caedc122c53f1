// WebKit ends the program when a web process dies before it has told WebKit its process
// id (the system ended it as it started: memory pressure, a sandbox that failed). The
// program outlives that by starting itself again in the same process: same pid, same
// arguments and name; the lock is kept across (the bus name is taken anew), the tray icon
// comes back, and the popover opens again if it was open.
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A number in [low, high], written as an image writes it (digits, a minus for a
// negative); none for anything else or out of range.
template <typename T>
std::optional<T> number(std::string_view text, T low, T high) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high)
    return std::nullopt;
  return value;
}

// A comma-separated list of such numbers, "-" when empty, of at most `most`.
template <typename T>
bool split(std::string_view text, T low, T high, std::size_t most, std::vector<T>& values) {
  if (text == "-") return true;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    const auto value = number<T>(text.substr(start, end - start), low, high);
    if (!value || values.size() == most) return false;
    values.push_back(*value);
    if (end == text.size()) return true;
    start = end + 1;
  }
}

constexpr char kHexDigits[] = "0123456789abcdef";

std::string to_hex(std::string_view text) {
  std::string hex;
  for (unsigned char c : text) {
    hex += kHexDigits[c >> 4];
    hex += kHexDigits[c & 0xf];
  }
  return hex;
}

// A name written by to_hex: no NUL, at most the 15 bytes of a process's name.
std::optional<std::string> name_from_hex(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 30) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const char* high = std::strchr(kHexDigits, hex[i]);
    const char* low = std::strchr(kHexDigits, hex[i + 1]);
    if (hex[i] == '\0' || hex[i + 1] == '\0' || high == nullptr || low == nullptr)
      return std::nullopt;
    const char byte = static_cast<char>((high - kHexDigits) << 4 | (low - kHexDigits));
    if (byte == '\0') return std::nullopt;
    text += byte;
  }
  return text;
}

}  // namespace

// "DEATHS SHOWN TIMES CHILDREN LOCKS NAME", the lists comma-separated (a lone "-" when
// empty), the name in hex; an image that could not read its name hands none.
std::string RestartRecord::encode() const {
  auto list = [](const auto& values) { return values.empty() ? "-" : joined(values); };
  std::string text = std::to_string(deaths) + " " + (shown ? "1" : "0") + " " + list(times_ms) +
                     " " + list(children) + " " + list(locks);
  if (!name.empty()) text += " " + to_hex(name);
  return text;
}

std::optional<RestartRecord> RestartRecord::decode(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string deaths, shown, times, children, locks, name, rest;
  if (!(in >> deaths >> shown >> times >> children >> locks) || (in >> name && in >> rest))
    return std::nullopt;
  RestartRecord record;
  const auto death_count = number<unsigned>(deaths, 0, UINT_MAX);
  if (!death_count || (shown != "0" && shown != "1")) return std::nullopt;
  record.deaths = *death_count;
  record.shown = shown == "1";
  // Times of CLOCK_MONOTONIC. Children: 0 and -1 would make waitpid reap any child, 1 is
  // no child of ours. Locks: never one of the standard streams, and no more than an
  // image holds.
  if (!split<std::int64_t>(times, 0, INT64_MAX, kMostPerMinute, record.times_ms) ||
      !split<pid_t>(children, 2, INT_MAX, SIZE_MAX, record.children) ||
      !split<int>(locks, 3, INT_MAX, 2, record.locks))
    return std::nullopt;
  if (!name.empty()) {
    auto decoded = name_from_hex(name);
    if (!decoded) return std::nullopt;
    record.name = std::move(*decoded);
  }
  return record;
}

namespace {

// The restarts of `before` within the minute up to now_ms.
std::vector<std::int64_t> last_minute(const std::optional<RestartRecord>& before,
                                      std::int64_t now_ms) {
  std::vector<std::int64_t> times;
  if (before) {
    for (std::int64_t at : before->times_ms) {
      if (at <= now_ms && at > now_ms - 60'000) times.push_back(at);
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
  // Executed as /proc/self/exe, the image is named "exe" until it takes its name back.
  if (record && !record->name.empty()) prctl(PR_SET_NAME, record->name.c_str());
  return record;
}

void keep_across_exec(const std::vector<int>& fds, bool keep) {
  for (int fd : fds) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, keep ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC);
  }
}

void ShellImpl::guard_launch_aborts(StartClaim claim) {
  static std::atomic<bool> installed{false};
  restarted_ = std::move(claim.restarted);
  instance_ = std::move(claim.instance);
  bus_name_ = std::move(claim.bus_name);
  session_bus_ = std::move(claim.session_bus);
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
  if (instance_) next->locks = instance_->lock_descriptors();
  std::ifstream comm("/proc/self/comm");
  std::getline(comm, next->name);

  const std::vector<std::string> arguments = own_arguments();
  // The environment as the session gave it: the new image finds the session bus anew.
  const ChildEnvironment given = session_bus_.for_children();
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const std::string_view name = variable.substr(0, variable.find('='));
    if (name != kRestartVariable && std::none_of(given.begin(), given.end(), [&](const auto& set) {
          return set.first == name;
        }))
      environment.emplace_back(variable);
  }
  for (const auto& [name, value] : given) {
    if (value) environment.push_back(name + "=" + *value);
  }
  environment.push_back(std::string(kRestartVariable) + "=" + next->encode());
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
  // A second start's signal that comes meanwhile waits, blocked in every thread, for the
  // new image. What the new image needs it is handed on purpose: nothing else of this image's
  // (connections to the service, sockets, files) lives on in it and in what it starts.
  close_on_exec_beyond_standard_streams();
  // Last before the exec: the lock goes to the new image on purpose, so that no second
  // start can take it meanwhile and the program runs on in this process.
  keep_across_exec(next->locks, true);
  execve("/proc/self/exe", argv.data(), envp.data());
  keep_across_exec(next->locks, false);
  std::fprintf(stderr, "Ovik Bar could not start again: %s\n", g_strerror(errno));
}

}  // namespace ovik::shell::gtk

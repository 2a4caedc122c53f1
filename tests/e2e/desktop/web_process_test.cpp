// The page's web process ends (a crash, the memory limit, a kill): the popover must not
// stay blank until the program is started again, and the program must outlive a web
// process that keeps dying. A show while the page loads maps only the drawn page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "program_test.hpp"
#include "x_session.hpp"

using namespace ovik::e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A drawn page holds text and controls; a blank view one or two colours.
constexpr int kDrawnColours = 16;

// The program's child processes running this executable (by its short name).
std::vector<pid_t> children(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = read_file(entry.path().string() + "/stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    const pid_t ppid = std::atoi(stat.c_str() + close + 4);  // ") S ppid"
    if (ppid == parent && name.rfind(comm, 0) == 0) found.push_back(std::stoi(stat));
  }
  return found;
}

// Whether the web process has told WebKit its process id, which it does before it
// opens its connection to the program (its thread "ReceiveQueue"). One that dies before
// that ends the program inside WebKit ("Unexpected short read from PID socket"), which
// no program can prevent.
bool announced(pid_t pid) {
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    if (read_file(task.path().string() + "/comm") == "ReceiveQueue\n") return true;
  }
  return false;
}

// The program's child processes that are web processes, from the children lists of its
// threads: read fast enough to find one within a millisecond or so of its start.
std::vector<pid_t> page_processes(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", error)) {
    std::istringstream list(read_file(task.path().string() + "/children"));
    for (pid_t pid = 0; list >> pid;) {
      if (read_file("/proc/" + std::to_string(pid) + "/comm").rfind("WebKitWebProces", 0) == 0)
        found.push_back(pid);
    }
  }
  return found;
}

// What each open descriptor of a process is ("socket:[INODE]", a path, ...).
std::vector<std::string> open_files(pid_t pid) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code gone;
    files.push_back(std::filesystem::read_symlink(fd.path(), gone).string());
  }
  return files;
}

std::string listed(const std::vector<std::string>& files) {
  std::string text;
  for (const auto& file : files) text += "  " + file + "\n";
  return text;
}

// The process's open sockets ("socket:[INODE]"; an inode is not used again while the
// system runs).
std::set<std::string> sockets_of(pid_t pid) {
  std::set<std::string> sockets;
  for (const auto& file : open_files(pid)) {
    if (file.rfind("socket:[", 0) == 0) sockets.insert(file);
  }
  return sockets;
}

bool alive(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close, 4, ") Z ") != 0;
}

// Where a share of a core can be set for a process (root, the cpu controller mounted):
// cgroup v1's cpu hierarchy or the v2 hierarchy with its cpu controller on.
struct CpuGroups {
  std::string root;
  bool v2 = false;
};
std::optional<CpuGroups> cpu_groups() {
  if (access("/sys/fs/cgroup/cpu/cgroup.procs", W_OK) == 0) return CpuGroups{"/sys/fs/cgroup/cpu"};
  if (read_file("/sys/fs/cgroup/cgroup.subtree_control").find("cpu") != std::string::npos &&
      access("/sys/fs/cgroup/cgroup.procs", W_OK) == 0)
    return CpuGroups{"/sys/fs/cgroup", true};
  return std::nullopt;
}

// The group of the process in that hierarchy, as /proc/PID/cgroup names it.
std::string group_of(pid_t pid, bool v2) {
  std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    if (v2 ? line.starts_with("0::") : controllers.find(",cpu,") != std::string::npos)
      return line.substr(second + 1);
  }
  return "/";
}

// Holds a process back as a loaded system does: stopped for `frozen`, then held to
// `percent` of a core (a cgroup's quota where the test may make one, else stopped and
// let run in turns) until released.
class Hold {
 public:
  Hold(pid_t pid, std::chrono::milliseconds frozen, int percent) : pid_(pid) {
    if (frozen > 0ms) kill(pid_, SIGSTOP);
    const auto groups = percent < 100 ? cpu_groups() : std::nullopt;
    if (groups) {
      const std::string group = groups->root + "/ovik-hold-" + std::to_string(pid);
      std::filesystem::create_directory(group);
      if (groups->v2) {
        std::ofstream(group + "/cpu.max") << percent * 1000 << " 100000";
      } else {
        std::ofstream(group + "/cpu.cfs_period_us") << 100000;
        std::ofstream(group + "/cpu.cfs_quota_us") << percent * 1000;
      }
      home_ = groups->root + group_of(pid, groups->v2);
      group_ = group;
      std::ofstream(group + "/cgroup.procs") << pid;
    }
    const bool turns = percent < 100 && !groups;
    thread_ = std::thread([=, this] {
      if (!pause(frozen)) return;
      kill(pid_, SIGCONT);
      while (turns) {
        if (!pause(1ms)) return;
        kill(pid_, SIGSTOP);
        if (!pause(std::chrono::milliseconds(100 / percent - 1))) return;
        kill(pid_, SIGCONT);
      }
    });
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { release(); }
  // From now on it runs freely.
  void release() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    wake_.notify_all();
    thread_.join();
    kill(pid_, SIGCONT);
    if (group_.empty()) return;
    std::ofstream(home_ + "/cgroup.procs") << pid_;
    std::error_code ignored;
    std::filesystem::remove(group_, ignored);
  }

 private:
  // Waits; false once released.
  bool pause(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, time, [this] { return released_; });
  }
  pid_t pid_;
  std::string group_, home_;  // the group it is held in, the one it came from
  std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false;
  std::thread thread_;
};

// Every web process the program has had while it is watched (some live only briefly).
class PageWatch {
 public:
  explicit PageWatch(pid_t program)
      : thread_([this, program](std::stop_token stop) {
          while (!stop.stop_requested()) {
            for (pid_t pid : page_processes(program)) {
              std::lock_guard lock(mutex_);
              seen_.insert(pid);
            }
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  std::set<pid_t> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::set<pid_t> seen_;
  std::jthread thread_;
};

// Where "jmp ." (EB FE) stands in the process's code: a thread sent there runs in
// place, as a page whose script loops does.
[[maybe_unused]] std::uintptr_t jump_to_itself(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return 0;
  std::uintptr_t found = 0;
  std::string chunk(1 << 20, '\0');
  for (std::string line; found == 0 && std::getline(maps, line);) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[2] != 'x')
      continue;
    // Chunks overlap by a byte, so a pair across their border is found.
    for (std::uintptr_t at = start; found == 0 && at + 1 < end; at += chunk.size() - 1) {
      const ssize_t got =
          pread(mem, chunk.data(), std::min<std::uintptr_t>(chunk.size(), end - at), at);
      if (got < 2) break;
      const auto hit = std::string_view(chunk.data(), got).find("\xEB\xFE");
      if (hit != std::string_view::npos) found = at + hit;
    }
  }
  close(mem);
  return found;
}

// Stops one thread of another process (the tracer is the calling thread); false when it
// cannot. A signal that reaches it first is noted in `signal`, to be passed on.
bool stop_thread(pid_t tid, int& signal) {
  signal = 0;
  if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return false;
  if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
    ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    return false;
  }
  int status = 0;
  if (waitpid(tid, &status, __WALL) != tid || !WIFSTOPPED(status)) return false;
  if (status >> 16 != PTRACE_EVENT_STOP) signal = WSTOPSIG(status);
  return true;
}

// Where a thread can be sent round a loop (its registers set).
#if defined(__x86_64__)
constexpr bool kLoopsHere = true;
#else
constexpr bool kLoopsHere = false;
#endif

// One thread of a web process taken from the others as a hang takes it: blocked (held
// stopped, as by a lock it waits for), or sent round a loop in place (a script that
// loops), until given back.
class ThreadHang {
 public:
  enum class How { Block, Loop };
  ThreadHang(pid_t pid, pid_t tid, How how) : tid_(tid), how_(how) {
    if (how == How::Block) {
      std::promise<bool> stopped;
      auto result = stopped.get_future();
      // The tracer keeps it stopped, and lets go of it once it ended.
      tracer_ = std::jthread([this, stopped = std::move(stopped)](std::stop_token stop) mutable {
        int signal = 0;
        const bool ok = stop_thread(tid_, signal);
        stopped.set_value(ok);
        if (!ok) return;
        while (!stop.stop_requested()) {
          int status = 0;
          const pid_t seen = waitpid(tid_, &status, __WALL | WNOHANG);
          if (seen < 0 || (seen == tid_ && (WIFEXITED(status) || WIFSIGNALED(status)))) return;
          if (seen == tid_ && WIFSTOPPED(status) && status >> 16 != PTRACE_EVENT_STOP)
            signal = WSTOPSIG(status);  // held back while it is; passed on when let go
          std::this_thread::sleep_for(5ms);
        }
        ptrace(PTRACE_DETACH, tid_, nullptr, reinterpret_cast<void*>(std::intptr_t{signal}));
      });
      held_ = result.get();
      return;
    }
#if defined(__x86_64__)
    const std::uintptr_t loop = jump_to_itself(pid);
    int signal = 0;
    if (loop == 0 || !stop_thread(tid_, signal)) return;
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, tid_, nullptr, &regs) == 0) {
      saved_ = regs;
      regs.rip = loop;
      regs.orig_rax = static_cast<unsigned long long>(-1);  // a call it was in is not resumed
      held_ = ptrace(PTRACE_SETREGS, tid_, nullptr, &regs) == 0;
    }
    ptrace(PTRACE_DETACH, tid_, nullptr, reinterpret_cast<void*>(std::intptr_t{signal}));
#else
    (void)pid;
#endif
  }
  ThreadHang(const ThreadHang&) = delete;
  ThreadHang& operator=(const ThreadHang&) = delete;
  ~ThreadHang() { give_back(); }
  bool held() const { return held_; }
  // It goes on where it was taken (a call it was in begins again).
  void give_back() {
    if (!held_) return;
    held_ = false;
    if (how_ == How::Block) {
      tracer_ = {};
      return;
    }
#if defined(__x86_64__)
    int signal = 0;
    if (!stop_thread(tid_, signal)) return;
    ptrace(PTRACE_SETREGS, tid_, nullptr, &saved_);
    ptrace(PTRACE_DETACH, tid_, nullptr, reinterpret_cast<void*>(std::intptr_t{signal}));
#endif
  }

 private:
  pid_t tid_;
  How how_;
  bool held_ = false;
#if defined(__x86_64__)
  user_regs_struct saved_{};
#endif
  std::jthread tracer_;
};

// A thread of the process other than its main one.
pid_t other_thread(pid_t pid) {
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const pid_t tid = std::stoi(task.path().filename().string());
    if (tid != pid) return tid;
  }
  return -1;
}

// The CPU time its main thread has used, in clock ticks (utime + stime).
long long main_thread_ticks(pid_t pid) {
  const std::string stat =
      read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  long long user = 0, system = 0;
  fields >> user >> system;
  return user + system;
}

class WebProcess : public ProgramTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_connected("web-process-token"));
    if (!IsSkipped()) mark_window();
  }

  // Marks the program's window: one of the image that follows a restart, which the X
  // server may give the same id once the image before has let go of its own, has no mark.
  void mark_window() const {
    session_->run({"xprop", "-id", window_, "-f", "_OVIK_TEST_SEEN", "8s", "-set",
                   "_OVIK_TEST_SEEN", "1"});
  }
  bool marked_window_gone(const std::string& id) const {
    const ToolResult props = session_->call({"xprop", "-id", id, "_OVIK_TEST_SEEN"});
    return !props.ok() || props.output.find("= \"1\"") == std::string::npos;
  }

  // The next web process of the program, once it has started as far as it can die
  // without taking the program along.
  pid_t next_page_process() {
    pid_t found = -1;
    EXPECT_TRUE(eventually([&] {
      for (pid_t pid : children(program_.pid(), "WebKitWebProcess")) {
        if (!known_.contains(pid) && announced(pid)) found = pid;
      }
      return found > 0 || !program_.running();
    })) << "no new web process\n"
        << read_file(log_);
    known_.insert(found);
    return found;
  }

  // Typed into the shown popover, the text starts a timer at the service.
  void expect_typing_starts_a_timer(const std::string& text) {
    ASSERT_TRUE(eventually([&] { return composer_focused(); })) << "the composer has no focus\n"
                                                                << read_file(log_);
    xdo({"type", text});
    xdo({"key", "Return"});
    expect_timer_started(text);
  }

  void expect_timer_started(const std::string& text) {
    EXPECT_TRUE(eventually([&] {
      return service_request("GET", "/api/v1/desktop/state")
                 .find("\"description\":\"" + text + "\"") != std::string::npos;
    })) << read_file(log_);
  }

  // Records the popover's frames from its next map on, into `frames`.
  Process watch_frames(const std::string& frames) {
    std::filesystem::create_directories(frames);
    const std::string out = frames + "/watch.out";
    Process watch({OVIK_FRAME_WATCH_PATH, window_, frames}, session_->environment(), out);
    EXPECT_TRUE(eventually([&] { return read_file(out).find("watching") != std::string::npos; }));
    return watch;
  }

  // When the watched popover mapped (the monotonic clock, as Clock's).
  static std::optional<Clock::time_point> mapped_at(const std::string& frames) {
    const std::string text = read_file(frames + "/watch.out");
    const auto at = text.find("mapped ");
    if (at == std::string::npos) return std::nullopt;
    return Clock::time_point{std::chrono::milliseconds(std::stoll(text.substr(at + 7)))};
  }

  // The first frame the watched popover showed holds the drawn page.
  void expect_first_frame_drawn(const std::string& frames, const std::string& name) {
    const Pixels first = Pixels::from_ppm(read_file(frames + "/frame-000.ppm"));
    ASSERT_FALSE(first.empty()) << "no frame was drawn";
    EXPECT_GE(first.colours(), kDrawnColours) << "the popover mapped blank";
    if (first.colours() < kDrawnColours) {
      std::filesystem::copy_file(frames + "/frame-000.ppm",
                                 output_dir() + "/" + name + "-first-frame.ppm",
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }

  // The next web process of the program, killed the moment it is seen: before it can
  // have told WebKit its process id, which ends the program inside WebKit ("Unexpected
  // short read from PID socket").
  pid_t kill_next_page_process_at_once(std::chrono::milliseconds bound) {
    return signal_next_page_process_at_once(SIGKILL, bound);
  }

  pid_t signal_next_page_process_at_once(int signal, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      for (pid_t pid : page_processes(program_.pid())) {
        if (known_.insert(pid).second && kill(pid, signal) == 0) return pid;
      }
      if (!program_.running()) return -1;
      std::this_thread::sleep_for(1ms);
    }
    return -1;
  }

  std::size_t restarts() const {
    const std::string log = read_file(log_);
    std::size_t count = 0;
    for (auto at = log.find("Ovik Bar starts again"); at != std::string::npos;
         at = log.find("Ovik Bar starts again", at + 1))
      ++count;
    return count;
  }

  // After a kill, once the program has either started again (it says so before it does)
  // or loads the page anew in a web process that lives. Started again, its windows are
  // new ones: those of the image before are gone first.
  void settle_after_kill(std::size_t restarts_before) {
    const std::string old_window = window_;
    auto lives = [](pid_t pid) {
      const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
      const auto close = stat.rfind(')');
      return close != std::string::npos && stat.compare(close, 4, ") Z ") != 0;
    };
    ASSERT_TRUE(eventually([&] {
      if (restarts() > restarts_before || !program_.running()) return true;
      for (pid_t pid : page_processes(program_.pid())) {
        if (!known_.contains(pid) && lives(pid)) return true;
      }
      return false;
    })) << read_file(log_);
    ASSERT_TRUE(program_.running()) << read_file(log_);
    if (restarts() == restarts_before) return;
    ASSERT_TRUE(eventually([&] { return marked_window_gone(old_window); })) << windows();
    ASSERT_NO_FATAL_FAILURE(find_program_windows());
    mark_window();
  }

  // The page up (shown once, drawn, the composer focused) and hidden again.
  void hide_a_drawn_popover() {
    ASSERT_NO_FATAL_FAILURE(reopen_popover());
    pass_the_guard();
    press_shortcut();
    ASSERT_TRUE(eventually([&] { return !popover_shown(); })) << windows();
  }

  // The one web process the program has now.
  pid_t current_page_process() {
    std::vector<pid_t> pages;
    EXPECT_TRUE(eventually([&] {
      pages = page_processes(program_.pid());
      return pages.size() == 1;
    })) << pages.size()
        << " web processes";
    return pages.size() == 1 ? pages[0] : -1;
  }

  // Second starts fired as the program starts itself again (a web process died as it
  // started): each reaches the program and ends, and the program runs on in its own
  // process with one tray icon, rather than handing over to one of them and ending.
  void start_again_under_second_starts() {
    const pid_t original = program_.pid();
    const std::size_t before = restarts();
    // Each web process killed as soon as it is seen, until one dies before WebKit has read
    // its pid, which starts the program anew (one killed later only loads the page again;
    // how soon that is depends on the machine).
    const auto deadline = Clock::now() + kPatience;
    while (restarts() == before && program_.running() && Clock::now() < deadline) {
      for (pid_t pid : page_processes(program_.pid())) {
        if (known_.insert(pid).second) kill(pid, SIGKILL);
      }
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(restarts(), before) << "the program did not start again\n" << read_file(log_);
    const auto abort = Clock::now();
    std::vector<Process> seconds;
    // The moments are the point of this test: right at the abort and while the new
    // image starts up.
    for (const auto after : {0ms, 10ms, 25ms, 50ms, 100ms, 200ms}) {
      std::this_thread::sleep_until(abort + after);
      seconds.emplace_back(std::vector<std::string>{OVIK_BAR_PATH}, program_environment(),
                           session_->home() + "/second-" + std::to_string(after.count()) + ".log");
    }
    for (auto& second : seconds) {
      const auto status = second.wait_for_exit(kPatience);
      EXPECT_TRUE(status) << "a second start runs on\n" << read_file(log_);
      if (status) {
        EXPECT_EQ(*status, 0);
      }
    }
    ASSERT_TRUE(program_.running()) << "the program ended\n" << read_file(log_);
    EXPECT_EQ(program_.pid(), original);
    ASSERT_NO_FATAL_FAILURE(settle_after_kill(before));
    EXPECT_EQ(session_->find_windows("Ovik Bar", "ovik-tray").size(), 1u) << windows();
    EXPECT_TRUE(program_.running());
  }

  // The descriptions of the entries the service holds today, each once (the running one
  // is also told apart).
  std::multiset<std::string> descriptions() const {
    const std::string state = service_request("GET", "/api/v1/desktop/state");
    const std::string key = "\"description\":";
    auto text_at = [&](std::size_t at) -> std::optional<std::string> {
      const auto begin = at + key.size() + 1;
      if (at == std::string::npos || state.compare(at + key.size(), 1, "\"") != 0) return {};
      return state.substr(begin, state.find('"', begin) - begin);
    };
    std::multiset<std::string> found;
    for (auto at = state.find(key); at != std::string::npos; at = state.find(key, at + 1)) {
      if (auto text = text_at(at)) found.insert(*text);
    }
    if (const auto running = state.find("\"running\":{"); running != std::string::npos) {
      if (auto text = text_at(state.find(key, running)); text && found.count(*text) > 1)
        found.erase(found.find(*text));
    }
    return found;
  }

  // Its main thread has come to rest (the page loaded and booted): its time stays the
  // same for a second.
  void wait_until_at_rest(pid_t page) const {
    long long last = -1;
    auto since = Clock::now();
    ASSERT_TRUE(eventually([&] {
      const long long now = main_thread_ticks(page);
      if (now != last) {
        last = now;
        since = Clock::now();
      }
      return Clock::now() - since >= 1s;
    }));
  }

  std::set<pid_t> known_;
};

TEST_F(WebProcess, SecondStartsAtARestartLeaveTheProgramRunning) {
  ASSERT_NO_FATAL_FAILURE(start_again_under_second_starts());
  // A second start shows the popover.
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  expect_typing_starts_a_timer("Nach dem Neustart");
}

TEST_F(WebProcess, KilledThePageComesBackAndStartsATimer) {
  // The page is up (shown once and drawn), and hidden again.
  ASSERT_NO_FATAL_FAILURE(reopen_popover());
  pass_the_guard();
  press_shortcut();
  ASSERT_TRUE(eventually([&] { return !popover_shown(); }));

  std::vector<pid_t> pages;
  ASSERT_TRUE(eventually([&] {
    pages = children(program_.pid(), "WebKitWebProcess");
    return pages.size() == 1;
  })) << pages.size()
      << " web processes";
  ASSERT_EQ(kill(pages[0], SIGKILL), 0);

  press_shortcut();
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  // Shown once more: the composer takes the focus in the page booted anew.
  ASSERT_NO_FATAL_FAILURE(reopen_popover());
  xdo({"type", "Nach dem Absturz"});
  xdo({"key", "Return"});
  EXPECT_TRUE(eventually([&] {
    return service_request("GET", "/api/v1/desktop/state")
               .find("\"description\":\"Nach dem Absturz\"") != std::string::npos;
  })) << read_file(log_);
}

// A web process that dies as it starts (a graphics driver, no memory) is loaded again
// after a pause that grows; after five such deaths the page waits for the popover.
TEST_F(WebProcess, DyingAsItStartsLoadsAgainSlowerThenWhenThePopoverOpens) {
  pid_t page = next_page_process();
  ASSERT_GT(page, 0);
  Clock::time_point killed = Clock::now();
  ASSERT_EQ(kill(page, SIGKILL), 0);
  for (const auto pause : {500ms, 1000ms, 2000ms, 4000ms}) {
    page = next_page_process();
    ASSERT_GT(page, 0) << "the program ended";
    EXPECT_GE(Clock::now() - killed, pause);
    killed = Clock::now();
    ASSERT_EQ(kill(page, SIGKILL), 0);
  }
  // Opening the popover loads the page; it dies once more, and then no more.
  press_shortcut();
  page = next_page_process();
  ASSERT_GT(page, 0) << "the program ended";
  ASSERT_EQ(kill(page, SIGKILL), 0);
  ASSERT_GT(next_page_process(), 0) << "the program ended";
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  expect_typing_starts_a_timer("Nach sechs Abstuerzen");
  EXPECT_TRUE(program_.running());
}

// A web process that dies as it starts, even before WebKit knows its process id, does
// not end the program for good: it comes back with its tray icon, and after five quick
// deaths the page waits for the popover, which then works.
TEST_F(WebProcess, KilledTheMomentItAppearsSixTimesTheProgramComesBack) {
  for (int death = 1; death <= 5; ++death) {
    ASSERT_GT(kill_next_page_process_at_once(kPatience), 0)
        << "death " << death << ": the program ended\n"
        << read_file(log_);
  }
  // Now the page waits for the popover. The program may be starting anew, deaf to the
  // shortcut until it is set up: the shortcut goes again while no page loads.
  pid_t page = -1;
  std::size_t before = restarts();
  for (int press = 0; press < 5 && page < 0 && program_.running(); ++press) {
    before = restarts();
    press_shortcut();
    page = kill_next_page_process_at_once(std::chrono::seconds(20));
  }
  ASSERT_GT(page, 0) << "death 6: " << (program_.running() ? "no page loads" : "the program ended")
                     << "\n"
                     << read_file(log_);
  // It opens again with a page that lives.
  ASSERT_NO_FATAL_FAILURE(settle_after_kill(before));
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  expect_typing_starts_a_timer("Nach sechs fruehen Abstuerzen");
  EXPECT_TRUE(program_.running());
}

// The web process ends while a show waits for the page (it was stopped, so the show
// waits for it): the popover maps with a page that lives, the composer has the focus, and
// what the user types reaches the service.
TEST_F(WebProcess, KilledWhileAShowWaitsThePopoverMapsWithALivePage) {
  ASSERT_NO_FATAL_FAILURE(hide_a_drawn_popover());
  const pid_t page = current_page_process();
  ASSERT_GT(page, 0);
  const int refreshes = program_calls("GET", "/api/v1/desktop/state");
  ASSERT_EQ(kill(page, SIGSTOP), 0);
  press_shortcut();
  // The show has begun (it refreshes the state as it shows) and waits for the page.
  ASSERT_TRUE(
      eventually([&] { return program_calls("GET", "/api/v1/desktop/state") > refreshes; }));
  ASSERT_FALSE(popover_shown());
  ASSERT_EQ(kill(page, SIGKILL), 0);
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  expect_typing_starts_a_timer("Waehrend des Zeigens abgestuerzt");
}

// The web process ends at some moment of a show, as the system may end it. Ended before
// the window maps, the popover maps with a page that takes what is typed at once; ended
// after (a show done quickly), the page comes back and the next show has it. Which
// moment a kill meets depends on the machine's speed: the test above forces the first.
TEST_F(WebProcess, KilledAtAnyMomentOfAShowTheTypingArrives) {
  int round = 0, before_the_map = 0;
  for (const auto after : {0ms, 10ms, 25ms, 50ms, 100ms}) {
    ASSERT_NO_FATAL_FAILURE(hide_a_drawn_popover());
    const pid_t page = current_page_process();
    ASSERT_GT(page, 0);
    const std::string out = session_->home() + "/watch-" + std::to_string(round) + ".out";
    Process watch({OVIK_FRAME_WATCH_PATH, window_, session_->home(), "1"}, session_->environment(),
                  out);
    ASSERT_TRUE(eventually([&] { return read_file(out).find("watching") != std::string::npos; }));
    press_shortcut();
    std::this_thread::sleep_for(after);  // the moment is the point of this test
    const auto killed = Clock::now();
    ASSERT_EQ(kill(page, SIGKILL), 0);
    ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready()) << "killed " << after.count() << " ms in";
    ASSERT_TRUE(eventually([&] { return read_file(out).find("mapped ") != std::string::npos; }));
    watch.stop();
    const std::string text = read_file(out);
    const Clock::time_point mapped{
        std::chrono::milliseconds(std::stoll(text.substr(text.find("mapped ") + 7)))};
    const std::string words = "Runde " + std::to_string(++round);
    // Seen mapped well after the kill: mapped after it (what the watch sees lags a little).
    if (mapped - killed > 50ms) {
      ++before_the_map;
      expect_typing_starts_a_timer(words);
    } else {
      ASSERT_NO_FATAL_FAILURE(reopen_popover());
      expect_typing_starts_a_timer(words);
    }
    ASSERT_TRUE(program_.running());
  }
  std::cout << before_the_map << " of " << round << " kills came before the window mapped"
            << std::endl;
}

// A stopped (hung) web process: the shortcut brings a popover that works within seconds,
// the hung process ended by the program.
TEST_F(WebProcess, StoppedTheShortcutStillBringsAWorkingPopover) {
  ASSERT_NO_FATAL_FAILURE(hide_a_drawn_popover());
  const pid_t page = current_page_process();
  ASSERT_GT(page, 0);
  ASSERT_EQ(kill(page, SIGSTOP), 0);
  press_shortcut();
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  expect_typing_starts_a_timer("Nach dem Haengen");
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(page) + "/stat") &&
               read_file("/proc/" + std::to_string(page) + "/stat").find(") T ") !=
                   std::string::npos)
      << "the stopped web process was left";
  kill(page, SIGKILL);
}

// A page that hangs while its process still works (its main thread loops, or it waits
// while another thread works): the show waits only so long for it whatever its process
// does, ends it, and the popover comes with a page loaded anew. A picture the page drew
// before never maps for typing meanwhile: what is typed into the popover arrives, once.
struct Hang {
  const char* name;
  bool drawn;             // the window showed the page before; else loaded anew while hidden
  ThreadHang::How main;   // what becomes of the page's main thread
  bool helper_works;      // another of its threads runs all along
  int percent;            // of a core, its process held to
  friend void PrintTo(const Hang& hang, std::ostream* out) { *out << hang.name; }
};

class HungPage : public WebProcess, public ::testing::WithParamInterface<Hang> {};

TEST_P(HungPage, TheShowEndsItAndWhatIsTypedArrivesOnce) {
  if (!kLoopsHere) GTEST_SKIP() << "a thread is sent round a loop on x86-64 only";
  const Hang& hang = GetParam();
  ASSERT_NO_FATAL_FAILURE(hide_a_drawn_popover());
  pid_t page = current_page_process();
  ASSERT_GT(page, 0);
  if (!hang.drawn) {
    known_.insert(page);
    ASSERT_EQ(kill(page, SIGKILL), 0);
    page = next_page_process();
    ASSERT_GT(page, 0);
    ASSERT_NO_FATAL_FAILURE(wait_until_at_rest(page));
  }
  std::optional<Hold> hold;
  if (hang.percent < 100) hold.emplace(page, 0ms, hang.percent);
  ThreadHang main_thread(page, page, hang.main);
  ASSERT_TRUE(main_thread.held()) << "its main thread could not be taken (ptrace)";
  std::optional<ThreadHang> helper;
  if (hang.helper_works) {
    helper.emplace(page, other_thread(page), ThreadHang::How::Loop);
    ASSERT_TRUE(helper->held()) << "a helper thread could not be taken (ptrace)";
  }
  const auto pressed = Clock::now();
  press_shortcut();
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  const std::string text = "Meeting A";
  expect_typing_starts_a_timer(text);
  const auto arrived = Clock::now() - pressed;
  std::cout << "typed into the popover, arrived "
            << std::chrono::duration_cast<std::chrono::milliseconds>(arrived).count()
            << " ms after the shortcut" << std::endl;
  EXPECT_EQ(descriptions().count(text), 1u);
  // The show's own bound, and a generous margin for loading the page anew.
  EXPECT_LT(arrived, 40s);
}

INSTANTIATE_TEST_SUITE_P(
    Hangs, HungPage,
    ::testing::Values(
        Hang{"NeverDrawnItsMainThreadLoops", false, ThreadHang::How::Loop, false, 25},
        Hang{"DrawnItsMainThreadLoops", true, ThreadHang::How::Loop, false, 100},
        Hang{"DrawnItsMainThreadBlocksWhileAHelperWorks", true, ThreadHang::How::Block, true,
             100}),
    [](const auto& hang) { return std::string(hang.param.name); });

// The nearest case the show keeps: a page busy for a few seconds at a show (its main
// thread runs, then answers) maps once it has answered, and it stays the one page.
TEST_F(WebProcess, BusyForAFewSecondsAtAShowThePageIsKept) {
  if (!kLoopsHere) GTEST_SKIP() << "a thread is sent round a loop on x86-64 only";
  ASSERT_NO_FATAL_FAILURE(hide_a_drawn_popover());
  const pid_t page = current_page_process();
  ASSERT_GT(page, 0);
  ThreadHang main_thread(page, page, ThreadHang::How::Loop);
  ASSERT_TRUE(main_thread.held()) << "its main thread could not be taken (ptrace)";
  press_shortcut();
  std::this_thread::sleep_for(5s);  // how long it is busy is the point of this test
  main_thread.give_back();
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  expect_typing_starts_a_timer("Nur beschaeftigt");
  EXPECT_EQ(page_processes(program_.pid()), std::vector<pid_t>{page});
}

// The page's process ends while a line is typed into the shown popover, after each of
// its keys in turn: what was typed went with the page, a few keys go while no page is
// there, and the rest goes to the page loaded anew. The service gets the whole line or
// nothing of it, never its end as a line of its own.
class KilledWhileTyping : public WebProcess, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(KilledWhileTyping, TheServiceGetsTheWholeLineOrNone) {
  constexpr std::size_t kMoments = 5;  // of this case, a key apart
  constexpr std::size_t kWhileGone = 2;
  const std::string line = "Meeting A mit Kunde";  // and Return: 20 keys
  // Keys [from, to) of the line and its Return.
  auto type = [&](std::size_t from, std::size_t to) {
    if (from < std::min(to, line.size())) xdo({"type", line.substr(from, to - from)});
    if (from <= line.size() && to > line.size()) xdo({"key", "Return"});
  };
  // A timer runs: its clock moves in a page that lives, not in the picture of one that went.
  ASSERT_NO_FATAL_FAILURE(reopen_popover());
  expect_typing_starts_a_timer("Vorher");
  const std::multiset<std::string> before = descriptions();
  for (std::size_t typed = GetParam(); typed < GetParam() + kMoments; ++typed) {
    ASSERT_NO_FATAL_FAILURE(reopen_popover());
    const pid_t page = current_page_process();
    ASSERT_GT(page, 0);
    known_.insert(page);
    type(0, typed);
    ASSERT_EQ(kill(page, SIGKILL), 0);
    type(typed, typed + kWhileGone);
    const Pixels gone = capture_popover();
    ASSERT_GT(next_page_process(), 0) << "the program ended";
    // The page loaded anew has drawn and taken the focus into its composer.
    ASSERT_TRUE(eventually([&] { return capture_popover().rgb != gone.rgb && composer_focused(); }))
        << windows();
    type(typed + kWhileGone, line.size() + 1);
  }
  // What is typed now arrives: all typed before has been dealt with.
  ASSERT_NO_FATAL_FAILURE(reopen_popover());
  expect_typing_starts_a_timer("Zum Schluss");
  std::multiset<std::string> after = descriptions();
  for (const auto& known : before) {
    if (auto at = after.find(known); at != after.end()) after.erase(at);
  }
  for (const auto& description : after) {
    EXPECT_TRUE(description == line || description == "Zum Schluss")
        << "the service got a part of the line: \"" << description << "\"";
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledWhileTyping,
                         ::testing::Values(std::size_t{0}, std::size_t{5}, std::size_t{10},
                                           std::size_t{15}),
                         [](const auto& first) {
                           return "FromKey" + std::to_string(first.param);
                         });

// A web process held back (a loaded system, a throttled process) but alive is slow, not
// hung: the show keeps it and maps once it has answered, and what is typed reaches it
// as it catches up.
struct Slowness {
  const char* name;
  const char* text;   // typed
  bool as_it_starts;  // the process the show loads the page in, else the page's own
  std::chrono::milliseconds frozen;
  int percent;  // of a core, after that
  friend void PrintTo(const Slowness& slow, std::ostream* out) { *out << slow.name; }
};

class SlowPage : public WebProcess, public ::testing::WithParamInterface<Slowness> {
 protected:
  // A big account: every render of the page costs more.
  void SetUp() override {
    service_args_ = {"--projects", "8000"};
    WebProcess::SetUp();
  }
};

TEST_P(SlowPage, TheShowKeepsItAndTheTypingArrives) {
  ASSERT_NO_FATAL_FAILURE(hide_a_drawn_popover());
  pid_t page = current_page_process();
  ASSERT_GT(page, 0);
  const Slowness& slow = GetParam();
  std::optional<Hold> hold;
  const auto pressed = Clock::now();
  if (slow.as_it_starts) {
    // The page's process ends; the show loads the page anew, in a process held at once.
    known_.insert(page);
    ASSERT_EQ(kill(page, SIGKILL), 0);
    press_shortcut();
    page = signal_next_page_process_at_once(SIGSTOP, kPatience);
    ASSERT_GT(page, 0) << read_file(log_);
    hold.emplace(page, slow.frozen, slow.percent);
  } else {
    hold.emplace(page, slow.frozen, slow.percent);
    press_shortcut();
  }
  ASSERT_TRUE(eventually([&] { return popover_shown() && popover_focused(); })) << windows();
  std::cout << "mapped within "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed).count()
            << " ms of the shortcut" << std::endl;
  xdo({"type", slow.text});
  xdo({"key", "Return"});
  // The same web process, the only one, serves all along.
  while (Clock::now() - pressed < 12s) {
    ASSERT_TRUE(alive(page)) << read_file(log_);
    ASSERT_EQ(page_processes(program_.pid()), std::vector<pid_t>{page}) << read_file(log_);
    std::this_thread::sleep_for(100ms);
  }
  hold->release();
  expect_timer_started(slow.text);
  EXPECT_EQ(page_processes(program_.pid()), std::vector<pid_t>{page});
}

INSTANTIATE_TEST_SUITE_P(
    Holds, SlowPage,
    ::testing::Values(Slowness{"Throttled", "Gedrosselt getippt", false, 0ms, 2},
                      Slowness{"FrozenAtFirst", "Erst eingefroren getippt", false, 2500ms, 100},
                      Slowness{"FrozenAsItStarts", "Beim Start eingefroren", true, 2500ms, 100}),
    [](const auto& slow) { return std::string(slow.param.name); });

// The stopped page is killed just before the show's first bound: the page loaded anew
// is judged on its own, and the popover maps with it drawn and the composer focused.
TEST_F(WebProcess, KilledJustBeforeTheShowsBoundOnePageFollows) {
  ASSERT_NO_FATAL_FAILURE(hide_a_drawn_popover());
  const pid_t page = current_page_process();
  ASSERT_GT(page, 0);
  const std::string frames = session_->home() + "/frames";
  Process watch = watch_frames(frames);
  PageWatch pages(program_.pid());
  ASSERT_EQ(kill(page, SIGSTOP), 0);
  const auto pressed = Clock::now();
  press_shortcut();
  std::this_thread::sleep_until(pressed + 1800ms);  // the moment is the point of this test
  ASSERT_FALSE(popover_shown());
  kill(page, SIGKILL);
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  expect_typing_starts_a_timer("Kurz vor der Frist");
  watch.stop();
  std::set<pid_t> followed = pages.seen();
  followed.erase(page);
  EXPECT_EQ(followed.size(), 1u) << "web processes after the kill";
  expect_first_frame_drawn(frames, "KilledJustBeforeTheShowsBound");
}

// The popover is open while web process after web process dies as it starts: within the
// pauses it either hides (the next show loads the page) or shows a page that lives, and a
// page comes back that takes what is typed.
TEST_F(WebProcess, OpenWhileSixPagesDieAsTheyStartItNeverStaysOnAGonePage) {
  ASSERT_NO_FATAL_FAILURE(reopen_popover());
  const pid_t first = current_page_process();
  ASSERT_GT(first, 0);
  known_.insert(first);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  bool asked = false;  // hidden by the program, shown again by the shortcut
  for (int death = 1; death <= 6; ++death) {
    pid_t next = -1;
    // The longest pause, and then some for a loaded machine.
    ASSERT_TRUE(eventually(
        [&] {
          for (pid_t pid : page_processes(program_.pid())) {
            if (!known_.contains(pid) && announced(pid)) next = pid;
          }
          return next > 0 || (!asked && !popover_shown());
        },
        20s))
        << "death " << death << ": the popover stays on a page that is gone\n"
        << read_file(log_);
    if (next < 0) {
      asked = true;
      press_shortcut();
      next = next_page_process();
      ASSERT_GT(next, 0) << "the program ended";
    }
    known_.insert(next);
    ASSERT_EQ(kill(next, SIGKILL), 0);
  }
  if (!asked && !popover_shown()) press_shortcut();
  ASSERT_GT(next_page_process(), 0) << "the program ended";
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  expect_typing_starts_a_timer("Nach sechs Toden im Offenen");
  EXPECT_TRUE(program_.running());
}

// The web process hangs while the popover is shown: once WebKit finds it unresponsive
// (the user's keys go unanswered), the program ends it and the page comes back.
TEST_F(WebProcess, StoppedWhileShownThePageComesBackWithTheFocus) {
  ASSERT_NO_FATAL_FAILURE(reopen_popover());
  // The focus moves on, so the composer's focus shows the page that came back.
  xdo({"key", "Tab"});
  ASSERT_TRUE(eventually([&] { return !composer_focused(); }));
  const pid_t page = current_page_process();
  ASSERT_GT(page, 0);
  ASSERT_EQ(kill(page, SIGSTOP), 0);
  xdo({"key", "Tab"});
  expect_typing_starts_a_timer("Offen gehangen");
  kill(page, SIGKILL);
}

// Started anew, the program carries nothing of its image before into the next one: after
// three restarts it holds the files a first start holds and none of the sockets of its
// images before (their connections to the service, to the X server, to web processes),
// and the web process it starts then is like the first one. It keeps its name.
TEST_F(WebProcess, StartedAnewThreeTimesItHoldsWhatAFirstStartHolds) {
  ASSERT_NO_FATAL_FAILURE(hide_a_drawn_popover());
  // Counted once they stay the same: WebKit's memory monitor opens its files some seconds
  // after the first web process starts.
  std::vector<std::string> first = open_files(program_.pid());
  auto since = Clock::now();
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::string> now = open_files(program_.pid());
    if (now != first) {
      first = now;
      since = Clock::now();
    }
    return std::ranges::find(first, "/proc/meminfo") != first.end() && Clock::now() - since > 1s;
  })) << listed(first);
  pid_t page = current_page_process();
  ASSERT_GT(page, 0);
  const std::vector<std::string> first_page = open_files(page);

  // The page dies while loaded; each one loaded next is killed before WebKit knows it,
  // which starts the program anew (one killed a little later only loads again).
  std::set<std::string> earlier_sockets;
  known_.insert(page);
  ASSERT_EQ(kill(page, SIGKILL), 0);
  const std::size_t restarts_before = restarts();
  for (int death = 1; death <= 8 && restarts() < restarts_before + 3; ++death) {
    const std::size_t before = restarts();
    earlier_sockets.merge(sockets_of(program_.pid()));
    if (kill_next_page_process_at_once(20s) < 0) {
      ASSERT_TRUE(program_.running()) << read_file(log_);
      // After five quick deaths the page waits for the popover: the shortcut asks for it.
      press_shortcut();
      continue;
    }
    eventually([&] { return restarts() > before; }, 5s);
  }
  ASSERT_EQ(restarts(), restarts_before + 3) << "not started anew three times\n"
                                             << read_file(log_);
  ASSERT_NO_FATAL_FAILURE(settle_after_kill(restarts_before + 2));
  ASSERT_NO_FATAL_FAILURE(hide_a_drawn_popover());

  auto near = [](const std::vector<std::string>& now, const std::vector<std::string>& then) {
    return now.size() <= then.size() + 2 && now.size() + 2 >= then.size();
  };
  EXPECT_TRUE(eventually([&] { return near(open_files(program_.pid()), first); }))
      << "after the first start:\n"
      << listed(first) << "after three restarts:\n"
      << listed(open_files(program_.pid()));
  for (const auto& socket : sockets_of(program_.pid()))
    EXPECT_FALSE(earlier_sockets.contains(socket)) << socket << " of an image before is open";
  page = current_page_process();
  ASSERT_GT(page, 0);
  EXPECT_TRUE(eventually([&] { return near(open_files(page), first_page); }))
      << "the first web process:\n"
      << listed(first_page) << "the one after three restarts:\n"
      << listed(open_files(page));
  // Started anew, it keeps its name: found by it as before.
  EXPECT_EQ(read_file("/proc/" + std::to_string(program_.pid()) + "/comm"), "ovik-bar\n");
  std::cout << "open files: " << first.size() << " after the first start, "
            << open_files(program_.pid()).size() << " after three restarts; its web process "
            << first_page.size() << ", then " << open_files(page).size() << std::endl;
}

// On the session bus the program holds its application id too: started again, it takes
// the id anew rather than handing over to its own former self and ending.
using WebProcessOnABus = WebProcess;

TEST_F(WebProcessOnABus, KilledTheMomentItAppearsTheProgramComesBack) {
  ASSERT_NO_FATAL_FAILURE(reopen_popover());
  // The page's process ends while shown; the one loaded next is killed as it appears.
  const pid_t page = current_page_process();
  ASSERT_GT(page, 0);
  known_.insert(page);
  ASSERT_EQ(kill(page, SIGKILL), 0);
  const std::size_t before = restarts();
  ASSERT_GT(kill_next_page_process_at_once(kPatience), 0) << read_file(log_);
  ASSERT_NO_FATAL_FAILURE(settle_after_kill(before));
  // Open before, it opens again.
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  expect_typing_starts_a_timer("Mit Sitzungsbus");
  EXPECT_EQ(session_->find_windows("Ovik Bar", "ovik-tray").size(), 1u) << windows();
}

TEST_F(WebProcessOnABus, SecondStartsAtARestartLeaveTheProgramRunning) {
  ASSERT_NO_FATAL_FAILURE(start_again_under_second_starts());
  // The program holds its id on the bus again: a start that its lock file names no one
  // to finds it there.
  ASSERT_TRUE(eventually([&] { return popover_shown(); }));
  pass_the_guard();
  press_shortcut();
  ASSERT_TRUE(eventually([&] { return !popover_shown(); })) << windows();
  const auto lock = std::filesystem::path(settings_file()).parent_path() / "instance.lock";
  std::ofstream(lock, std::ios::trunc).flush();
  Process other({OVIK_BAR_PATH}, program_environment(), session_->home() + "/other.log");
  const auto status = other.wait_for_exit(kPatience);
  ASSERT_TRUE(status) << "a second copy runs beside the program";
  EXPECT_EQ(*status, 0) << read_file(session_->home() + "/other.log");
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  expect_typing_starts_a_timer("Neustart mit Sitzungsbus");
}

// The page loaded again while the popover is shown gets the focus a show gives it.
TEST_F(WebProcess, KilledWhileShownTheComposerHasTheFocusAgain) {
  ASSERT_NO_FATAL_FAILURE(reopen_popover());
  ASSERT_TRUE(eventually([&] { return composer_focused(); })) << "the composer has no focus";
  // The focus moves on (the view keeps showing this frame when its process ends).
  xdo({"key", "Tab"});
  ASSERT_TRUE(eventually([&] { return !composer_focused(); }));
  const pid_t page = next_page_process();
  ASSERT_GT(page, 0);
  ASSERT_EQ(kill(page, SIGKILL), 0);
  ASSERT_GT(next_page_process(), 0) << "the program ended";
  ASSERT_TRUE(popover_shown()) << windows();
  expect_typing_starts_a_timer("Offen abgestuerzt");
}

// The web process ends once the popover has mapped, show after show, each time soon
// after the page came back: each show asks for the page anew, so the page comes back
// in the open popover every time, rather than the popover hiding as for a page that
// keeps dying while it stays open.
TEST_F(WebProcess, KilledOnceShownShowAfterShowThePageComesBackEachTime) {
  constexpr int kShows = 5;  // one more than the deaths a page is loaded again after
  for (int show = 1; show <= kShows; ++show) {
    ASSERT_NO_FATAL_FAILURE(reopen_popover()) << "show " << show;
    const pid_t page = current_page_process();
    ASSERT_GT(page, 0);
    known_.insert(page);
    ASSERT_EQ(kill(page, SIGKILL), 0);
    ASSERT_GT(next_page_process(), 0) << "show " << show << ": the page did not come back";
  }
  ASSERT_TRUE(popover_shown()) << windows();
  ASSERT_NO_FATAL_FAILURE(reopen_popover());
  expect_typing_starts_a_timer("Nach jedem Zeigen abgestuerzt");
}

// A show while the page loads (right after start-up, or after its web process died)
// maps the window only once the page is there: its first frame is the drawn page.
struct Moment {
  const char* name;
  bool after_death;
};

class ShowWhileLoading : public WebProcess, public ::testing::WithParamInterface<Moment> {};

TEST_P(ShowWhileLoading, FirstFrameIsTheDrawnPage) {
  if (GetParam().after_death) {
    ASSERT_NO_FATAL_FAILURE(reopen_popover());
    pass_the_guard();
    press_shortcut();
    ASSERT_TRUE(eventually([&] { return !popover_shown(); }));
  }
  const std::string frames = session_->home() + "/frames";
  Process watch = watch_frames(frames);
  if (GetParam().after_death) {
    const pid_t page = next_page_process();
    ASSERT_GT(page, 0);
    ASSERT_EQ(kill(page, SIGKILL), 0);
  }
  const auto pressed = Clock::now();
  press_shortcut();
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  watch.stop();

  const auto mapped = mapped_at(frames);
  ASSERT_TRUE(mapped) << read_file(frames + "/watch.out");
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(*mapped - pressed).count();
  std::cout << "mapped " << waited << " ms after the shortcut" << std::endl;
  expect_first_frame_drawn(frames, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Moments, ShowWhileLoading,
                         ::testing::Values(Moment{"AfterStartUp", false},
                                           Moment{"AfterADeath", true}),
                         [](const auto& moment) { return std::string(moment.param.name); });

}  // namespace

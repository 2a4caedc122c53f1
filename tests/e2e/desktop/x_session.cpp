/*
 * Runs a throwaway X session for end-to-end tests: a temporary home, an Xvfb server, and
 * optionally a session D-Bus daemon and a trayer tray host, against which X command-line tools are
 * run. spawn forks and execs each child in its own process group with the parent's environment
 * overlaid by the given variables, and reports an exec failure through a close-on-exec pipe.
 * Process owns such a group and signals the whole group when it stops or is destroyed. XSession
 * builds environment() from its display, home and bus address and hands it to the tools through
 * call, which gathers stdout and stderr under a 30-second deadline. Window lookups parse xwininfo
 * listings, and Pixels reads the PPM that import writes for colour counts, block searches and
 * brightness.
 */
#include "x_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ovik::e2e {

// A file that cannot be opened inserts nothing, so the result is an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

// Pointers into items with the nullptr terminator execvpe needs; they stay valid only while items
// lives unchanged, which is why spawn keeps argv and env as locals until the exec.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

// A negative descriptor leaves that slot (stdout, stderr or fd 3) as inherited; throws when fork
// or exec fails, otherwise returns the child's pid, which is also its process group id.
pid_t spawn(const std::vector<std::string>& argv_in,
            const std::map<std::string, std::string>& env_in, int stdout_fd, int stderr_fd,
            int extra_fd) {
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> env;
  std::map<std::string, std::string> merged;
  // A map lets env_in replace a same-named parent variable instead of adding a second entry: a
  // parent DISPLAY=:0 with env_in DISPLAY=:5 yields one DISPLAY=:5. Entries without '=' are
  // dropped.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env_in) merged[k] = v;
  for (const auto& [k, v] : merged) env.push_back(k + "=" + v);
  auto argv_c = c_strings(argv);
  auto env_c = c_strings(env);

  // fork and exec rather than posix_spawn: the spawn child shares the parent's memory
  // until it execs, and under the sanitizers that sharing corrupted the test's heap.
  int status_pipe[2];
  // A successful exec closes the write end through O_CLOEXEC, so the parent's read sees
  // end-of-file; a failed exec writes its errno there instead.
  if (pipe2(status_pipe, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  // Taken before fork so the child can tell whether it has already been reparented.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("cannot start " + argv_in[0]);
  if (pid == 0) {
    // Its own group, so kill(-pid) reaches the child and everything it starts.
    setpgid(0, 0);
    // Ends with the test, also when the test aborts and runs no destructor.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, in which case no death signal would ever
    // arrive.
    if (getppid() != parent) _exit(126);
    if (stdout_fd >= 0) dup2(stdout_fd, 1);
    if (stderr_fd >= 0) dup2(stderr_fd, 2);
    if (extra_fd >= 0) dup2(extra_fd, 3);
    // Nothing else the test runner holds open (its log, its shell's descriptors): each
    // process starts as a desktop starts it.
    close_range(extra_fd >= 0 ? 4 : 3, ~0U, CLOSE_RANGE_CLOEXEC);
    execvpe(argv_c[0], argv_c.data(), env_c.data());
    const int err = errno;
    [[maybe_unused]] ssize_t n = write(status_pipe[1], &err, sizeof err);
    // _exit keeps the forked copy from running the parent's atexit handlers and flushing its
    // buffers.
    _exit(127);
  }
  ::close(status_pipe[1]);
  int err = 0;
  // Blocks until the exec succeeds (n is 0) or fails (n is the size of errno).
  const ssize_t n = ::read(status_pipe[0], &err, sizeof err);
  ::close(status_pipe[0]);
  if (n > 0) {
    // Reaps the child that ended with status 127 so it does not linger as a zombie.
    waitpid(pid, nullptr, 0);
    throw std::runtime_error("cannot start " + argv_in[0]);
  }
  return pid;
}

// For example 4194307 becomes "0x400003".
std::string hex_id(unsigned long id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", id);
  return buf;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const std::string& output_file) {
  // When open fails, fd is -1 and the child keeps the test's own stdout and stderr; the parent's
  // copy is closed once the child has its duplicates.
  int fd = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_ = spawn(argv, env, fd, fd, -1);
  if (fd >= 0) ::close(fd);
}

// The moved-from object gets pid -1, so its destructor stops nothing.
Process::Process(Process&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  other.pid_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The group this object owned is stopped before it takes the other's.
    stop();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

Process::~Process() {
  stop();
}

// A child killed by a signal is recorded as -1; the cached status_ answers later calls. The
// do-while checks once even with a zero timeout, then every 20 ms.
std::optional<int> Process::wait_for_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      ::kill(-pid_, SIGKILL);  // helpers it left behind (the web processes)
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// False for an object that never owned a pid, as well as for one whose child has ended.
bool Process::running() {
  return pid_ >= 0 && !wait_for_exit(std::chrono::milliseconds(0));
}

// SIGTERM to the group with three seconds to end, then SIGKILL and a blocking reap; pid -1
// afterwards makes a second call do nothing.
void Process::stop() {
  if (pid_ < 0) return;
  if (!status_) {
    ::kill(-pid_, SIGTERM);
    if (!wait_for_exit(std::chrono::seconds(3))) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  pid_ = -1;
}

// The object now owns pid and will signal its group on stop or destruction.
Process Process::adopt(pid_t pid) {
  Process p;
  p.pid_ = pid;
  return p;
}

namespace {

// The first line a process writes to the pipe, or "" when it ends or keeps silent.
std::string first_line(int fd) {
  // Each byte waits up to kPatience, so a pause, end-of-file or error returns whatever partial
  // line has been read.
  std::string line;
  pollfd waiting{fd, POLLIN, 0};
  char c;
  while (::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) > 0 &&
         ::read(fd, &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

}  // namespace

// Xvfb must come first: environment() reads display_, and both the bus and trayer are started with
// it.
XSession::XSession(SessionOptions options) {
  // mkdtemp replaces the XXXXXX in place, so pattern becomes the folder's name.
  char pattern[] = "/tmp/ovik-e2e-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
  home_ = pattern;
  for (const char* dir : {"config", "cache", "data", "xdg-etc"}) {
    std::filesystem::create_directories(home_ + "/" + dir);
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  // For example 1280 by 800 gives "1280x800x24".
  std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // -displayfd 3 lets Xvfb choose a free display and write its number to fd 3, which spawn points
  // at the pipe's write end.
  xvfb_ =
      Process::adopt(spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"},
                           {}, null_fd, null_fd, fds[1]));
  ::close(fds[1]);
  // The parent's write end is already closed, so a server that dies without writing yields
  // end-of-file and an empty number.
  const std::string number = first_line(fds[0]);
  ::close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;
  if (options.session_bus) {
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    // Started in the session, so that what it starts on demand finds the display.
    bus_ = Process::adopt(spawn({"dbus-daemon", "--session", "--nofork", "--print-address=3"},
                                environment(), null_fd, null_fd, fds[1]));
    ::close(fds[1]);
    bus_address_ = first_line(fds[0]);
    ::close(fds[0]);
    if (bus_address_.empty()) throw std::runtime_error("the session bus did not start");
  }
  ::close(null_fd);
  if (options.tray_host) {
    // trayer now and then exits at once on a fresh server; start it again then.
    for (int attempt = 0; attempt < 5; ++attempt) {
      // The move assignment stops the previous attempt's group before taking the new one; after
      // five failures the session goes on without a running tray.
      trayer_ = Process({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                         "--width", "100", "--height", "32"},
                        environment(), home_ + "/trayer.log");
      const bool ended = eventually([&] {
        return !trayer_.running() ||
               window_tree().find("(\"panel\" \"trayer\")") != std::string::npos;
      });
      // eventually returns true once trayer has exited or its panel is listed; only the second,
      // with trayer still running, ends the retries.
      if (ended && trayer_.running()) break;
    }
  }
}

XSession::~XSession() {
  // Processes started in the session are stopped before the bus and the server they use.
  trayer_.stop();
  continue_bus();  // a stopped group would take its end only once it goes on
  bus_.stop();
  xvfb_.stop();
  std::error_code ignored;
  std::filesystem::remove_all(home_, ignored);
}

void XSession::stop_bus() {
  // bus_stopped_ is set only when the signal was delivered, so continue_bus sends SIGCONT only
  // after a real stop.
  if (bus_.pid() > 0 && ::kill(-bus_.pid(), SIGSTOP) == 0) bus_stopped_ = true;
}

void XSession::continue_bus() {
  if (bus_stopped_ && ::kill(-bus_.pid(), SIGCONT) == 0) bus_stopped_ = false;
}

std::map<std::string, std::string> XSession::environment() const {
  // XDG_RUNTIME_DIR shares the home folder.
  return {{"DISPLAY", display_},
          {"HOME", home_},
          {"XDG_CONFIG_HOME", home_ + "/config"},
          {"XDG_CACHE_HOME", home_ + "/cache"},
          {"XDG_DATA_HOME", home_ + "/data"},
          {"XDG_CONFIG_DIRS", home_ + "/xdg-etc"},
          {"XDG_RUNTIME_DIR", home_},
          // Without a bus of the session's own, none at all: none is started on demand.
          {"DBUS_SESSION_BUS_ADDRESS", bus_address_.empty() ? "disabled:" : bus_address_}};
}

// Both pipes are drained together, so a tool that fills one pipe is never left blocked while the
// other is read. Pipe failures return the default result.
ToolResult XSession::call(const std::vector<std::string>& argv) const {
  ToolResult result;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }
  const pid_t pid = spawn(argv, environment(), out_pipe[1], err_pipe[1], -1);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&result.output, &result.errors};
  std::array<char, 4096> buf;
  // A tool that hangs (a grabbed server, a lost window) must not hang the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool killed = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // poll returning 0 means the deadline passed; a poll error is handled the same way.
    if (left.count() <= 0 || ::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) {
      std::fprintf(stderr, "gave up waiting for %s\n", argv[0].c_str());
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // A hang-up with no data reads 0, which closes that pipe.
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        sinks[i]->append(buf.data(), static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll skips it
      }
    }
  }
  for (const auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A killed tool or one ended by a signal leaves result.status at its default.
  if (!killed && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

std::string XSession::run(const std::vector<std::string>& argv) const {
  ToolResult result = call(argv);
  // The failure is logged with the command and its stderr, but whatever stdout was captured is
  // still returned.
  if (!result.ok()) {
    std::string line;
    for (const auto& arg : argv) line += arg + " ";
    std::fprintf(stderr, "%sended with status %d: %s\n", line.c_str(), result.status,
                 result.errors.c_str());
  }
  return result.output;
}

std::string XSession::window_tree() const {
  // The listing walks the windows one by one and stops at one destroyed meanwhile
  // (the program's short-lived windows at start-up); the next walk then completes.
  ToolResult result;
  // Up to 50 listings; the last attempt's output is returned even when it is incomplete.
  for (int attempt = 0; attempt < 50; ++attempt) {
    result = call({"xwininfo", "-root", "-tree"});
    if (result.ok()) return result.output;
  }
  std::fprintf(stderr, "no complete window listing: %s\n", result.errors.c_str());
  return result.output;
}

std::optional<std::string> XSession::find_window(const std::string& name,
                                                 const std::string& instance) const {
  auto found = find_windows(name, instance);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::vector<std::string> XSession::find_windows(const std::string& name,
                                                const std::string& instance) const {
  // With name "abc" and instance "def", this matches the text "abc": ("def" in a line whose first
  // word is the window id.
  const std::string wanted = "\"" + name + "\": (\"" + instance + "\"";
  std::vector<std::string> found;
  std::istringstream lines(window_tree());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(wanted) == std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    found.push_back(id);
  }
  return found;
}

Geometry XSession::geometry(const std::string& window_id) const {
  Geometry g;
  if (window_id.empty()) return g;  // xwininfo would wait for a click on a window
  ToolResult info = call({"xwininfo", "-id", window_id});
  if (!info.ok()) return g;
  auto number = [&](const std::string& label) {
    auto pos = info.output.find(label);
    // atoi skips the spaces after the label; a missing label gives 0.
    return pos == std::string::npos ? 0 : std::atoi(info.output.c_str() + pos + label.size());
  };
  g.exists = true;
  g.x = number("Absolute upper-left X:");
  g.y = number("Absolute upper-left Y:");
  g.width = number("Width:");
  g.height = number("Height:");
  g.mapped = info.output.find("Map State: IsViewable") != std::string::npos;
  return g;
}

std::string XSession::properties(const std::string& window_id) const {
  if (window_id.empty()) return {};
  return run({"xprop", "-id", window_id});
}

std::optional<std::string> XSession::focused_window() const {
  ToolResult result = call({"xdotool", "getwindowfocus", "-f"});
  if (!result.ok() || result.output.empty()) return std::nullopt;
  // The id is parsed as decimal and rewritten in hex so it compares equal to the ids find_window
  // returns.
  return hex_id(std::strtoul(result.output.c_str(), nullptr, 10));
}

int XSession::colours(const std::string& window_id) const {
  if (window_id.empty()) return 0;
  // ImageMagick's %k prints the number of distinct colours; a failure counts as 0.
  ToolResult result = call({"import", "-window", window_id, "-format", "%k", "info:"});
  return result.ok() ? std::atoi(result.output.c_str()) : 0;
}

Pixels XSession::capture(const std::string& window_id) const {
  if (window_id.empty()) return {};
  // -depth 8 gives the 255 maximum that from_ppm requires.
  ToolResult result = call({"import", "-window", window_id, "-depth", "8", "ppm:-"});
  return result.ok() ? Pixels::from_ppm(result.output) : Pixels{};
}

void XSession::screenshot(const std::string& path) const {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  run({"import", "-window", "root", path});
}

bool Rgb::near(const Rgb& other, int tolerance) const {
  return std::abs(r - other.r) <= tolerance && std::abs(g - other.g) <= tolerance &&
         std::abs(b - other.b) <= tolerance;
}

Pixels Pixels::from_ppm(const std::string& data) {
  Pixels out;
  // Non-binary or non-8-bit headers, non-positive sizes and short data all give an empty Pixels.
  int width = 0, height = 0, max = 0, header = 0;
  if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &width, &height, &max, &header) != 3 ||
      max != 255 || width <= 0 || height <= 0) {
    return out;
  }
  // One white-space byte ends the header.
  const std::size_t start = static_cast<std::size_t>(header) + 1;
  const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
  if (data.size() < start + size) return out;
  out.width = width;
  out.height = height;
  out.rgb = data.substr(start, size);
  return out;
}

Rgb Pixels::at(int x, int y) const {
  const auto* p =
      reinterpret_cast<const unsigned char*>(rgb.data()) + (static_cast<std::size_t>(y) * width + x) * 3;
  return {p[0], p[1], p[2]};
}

int Pixels::colours() const {
  std::set<int> seen;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgb c = at(x, y);
      // Packs the three channels into one 24-bit key so equal colours collide in the set.
      seen.insert((c.r << 16) | (c.g << 8) | c.b);
    }
  }
  return static_cast<int>(seen.size());
}

std::optional<Pixels::Run> Pixels::find_block(const Rgb& colour, int min_width, int max_width,
                                              int min_height) const {
  // Rows scan from the top and each row from the left; the first qualifying run is returned. With
  // min_width 10, max_width 40 and min_height 5, a 20-pixel run at x 100 on row 50 is accepted
  // when column 102 matches on rows 51 to 54.
  for (int y = 0; y + min_height <= height; ++y) {
    int x = 0;
    while (x < width) {
      if (!at(x, y).near(colour)) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < width && at(x, y).near(colour)) ++x;
      const int run = x - start;
      // x has already moved past this run, so a rejected run is not scanned again.
      if (run < min_width || run > max_width) continue;
      // Near the left edge, clear of a label in the middle.
      const int column = start + 2;
      int rows = 1;
      while (y + rows < height && rows < min_height && at(column, y + rows).near(colour)) ++rows;
      if (rows >= min_height) return Run{start, y, run};
    }
  }
  return std::nullopt;
}

// The mean of every channel byte, from 0 to 255.
double Pixels::brightness() const {
  if (empty()) return 0;
  double sum = 0;
  for (unsigned char c : rgb) sum += c;
  return sum / static_cast<double>(rgb.size());
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline, so a zero timeout still evaluates the condition once.
  return condition();
}

std::string toolkit_complaints(const std::string& output) {
  std::istringstream lines(output);
  std::string line, found;
  while (std::getline(lines, line)) {
    // These markers are the ones GLib-style logging puts on critical and warning messages.
    if (line.find("CRITICAL **") != std::string::npos ||
        line.find("WARNING **") != std::string::npos) {
      found += line + "\n";
    }
  }
  return found;
}

std::string output_dir() {
  const char* dir = std::getenv("OVIK_TEST_OUTPUT_DIR");
  // A set, non-empty OVIK_TEST_OUTPUT_DIR overrides the folder built into the tests.
  return dir != nullptr && *dir != '\0' ? dir : OVIK_E2E_OUTPUT_DIR;
}

}  // namespace ovik::e2e

#pragma once
// A private X server with a tray host, and helpers to drive programs in it.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ovik::e2e {

// How long a test waits for something that should happen: generous enough for the
// sanitizer build on a loaded machine; a wait ends as soon as its condition holds.
inline constexpr std::chrono::seconds kPatience{60};

// The whole file, or "" when it cannot be read (a log that was never written).
std::string read_file(const std::string& path);

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool mapped = false;
  bool exists = false;  // false: no such window (or no id), the rest is zero
};

// What a tool printed and how it ended.
struct ToolResult {
  std::string output;  // standard output
  std::string errors;  // standard error
  int status = -1;     // exit status; -1 when it did not end by itself
  bool ok() const { return status == 0; }
};

struct Rgb {
  int r = 0, g = 0, b = 0;
  // Within a few steps on every channel (the page's colours through anti-aliasing).
  bool near(const Rgb& other, int tolerance = 3) const;
};

// A window's pixels, rows top to bottom, three bytes a pixel.
struct Pixels {
  int width = 0, height = 0;
  std::string rgb;
  // A binary PPM ("P6", 8 bits); empty pixels when it is not one.
  static Pixels from_ppm(const std::string& data);
  bool empty() const { return width == 0 || height == 0; }
  Rgb at(int x, int y) const;
  int colours() const;
  // Whether a solid block of this colour stands anywhere: a run on one row between
  // min_width and max_width wide whose left edge goes on down for min_height rows.
  bool has_block(const Rgb& colour, int min_width, int max_width, int min_height) const {
    return find_block(colour, min_width, max_width, min_height).has_value();
  }
  // The top row of the first such block, top to bottom, left to right.
  struct Run {
    int x = 0, y = 0, width = 0;
  };
  std::optional<Run> find_block(const Rgb& colour, int min_width, int max_width, int min_height) const;
  // Mean brightness of all pixels, 0 (black) to 255 (white).
  double brightness() const;
};

class Process {
 public:
  Process() = default;
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& output_file = "/dev/null");
  // Takes over a child that was started some other way.
  static Process adopt(pid_t pid);
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();
  pid_t pid() const { return pid_; }
  // The exit status once it ended within the timeout; -1 for a signal.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  bool running();
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct SessionOptions {
  int width = 1280, height = 800;
  bool tray_host = true;  // trayer at the bottom right
  // A session bus of the session's own, as a desktop has: the accessibility bus comes up
  // on it when a program first asks for it. Off: no bus at all.
  bool session_bus = true;
};

class XSession {
 public:
  // Starts Xvfb and what the options ask for.
  explicit XSession(SessionOptions options = {});
  ~XSession();
  const std::string& display() const { return display_; }
  const std::string& home() const { return home_; }
  // DISPLAY, HOME, XDG_* pointed at this session's temporary folders, and the session
  // bus's address ("disabled:" without one).
  std::map<std::string, std::string> environment() const;
  // The session bus stops (SIGSTOP), and with it the accessibility bus it started, as a
  // hung bus daemon; and goes on again.
  void stop_bus();
  void continue_bus();
  // Runs a command in the session; what it printed and its exit status.
  ToolResult call(const std::vector<std::string>& argv) const;
  // Runs a command in the session and returns its standard output; a failure is
  // reported on the test's standard error.
  std::string run(const std::vector<std::string>& argv) const;
  // A complete listing of the windows (one cut short by a window that vanished while
  // it was taken is taken again).
  std::string window_tree() const;
  // The id of the first window with this name and WM_CLASS instance, if any.
  std::optional<std::string> find_window(const std::string& name,
                                         const std::string& instance) const;
  // The ids of all windows with this name and WM_CLASS instance.
  std::vector<std::string> find_windows(const std::string& name, const std::string& instance) const;
  Geometry geometry(const std::string& window_id) const;
  std::string properties(const std::string& window_id) const;
  // The window that has the keyboard focus, as an id like those of the listing.
  std::optional<std::string> focused_window() const;
  // How many colours the window's pixels hold; 0 when they cannot be read.
  int colours(const std::string& window_id) const;
  // The window's pixels; empty when they cannot be read.
  Pixels capture(const std::string& window_id) const;
  void screenshot(const std::string& path) const;

 private:
  std::string display_;
  std::string home_;
  Process xvfb_;
  Process trayer_;
  // The bus daemon leads a process group that holds what it starts (the accessibility
  // bus launcher, its bus and registry), so that they stop, go on and end together.
  Process bus_;
  std::string bus_address_;
  bool bus_stopped_ = false;
};

// Polls until the condition holds or the timeout passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = kPatience);

// The lines of a program's output that GLib prints for a warning or a critical.
std::string toolkit_complaints(const std::string& output);

std::string output_dir();

}  // namespace ovik::e2e

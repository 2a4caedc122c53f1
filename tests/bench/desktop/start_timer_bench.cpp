// Starting a timer in the running program as the user does it: from the Return key
// pressed in the composer (XTest) to the first frame of the popover that shows the
// running timer, under Xvfb with a tray host, against the fake service on loopback.
//
// The service's answers to the start (the new entry, then the running day) are prepared
// before the key from a twin of the service that holds the same day, so its own work
// stays off the path; what is left of its time (from the request read to its answer
// ready to write) is printed and taken off the program's time. The rest is the program's
// share, split at the moments the service read each request and wrote each answer. Each
// sample is followed by the same POST and GET as plain libcurl transfers.
//
// A frame counts when the calibrated pixels that tell the running view from the stopped
// one show it: on each DAMAGE report the window is read once through shared memory and
// only those pixels are compared, so a report waits little behind the read before it.
// (The reports' own timestamps are no use under Xvfb: they carry the server's time as it
// noted it at an earlier request, which may lie long before the drawing.)
//
// Two floors take their turns too, each a bare window with one web view made as the
// program makes its popover, whose page on Enter asks a script message handler that
// answers at once with the running day's text (start_timer_floor.cpp): the same-work
// floor runs the program's built page and style sheet with a script that builds the
// program's own view from the answer with the program's views and writes it with one
// innerHTML, so that it draws what the program draws; the bare floor rebuilds a timer
// block and an entry list of its own. With several --program options (e.g. a build
// before and after a change), the programs take turns sample by sample, each in its own
// X session with its own service. The last lines set each program's share against the
// floors. Not a test.
//
//   start_timer_bench [--runs N] [--days 20kb,2000] [--program PATH]... [--verbose]
//
// Days: "20kb" is the built-in day grown to about 20 KB; "2000" the same with 2,000
// projects. A program is found by its window, whose class comes from the file's name:
// copies of other builds keep the name ovik-bar (in folders of their own).

#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "fake_service.hpp"
#include "plain_http.hpp"
#include "x_session.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>

namespace {

using namespace ovik;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kToken = "bench-token";
const std::string kText = "Review der Angebote #ops";
// What the program sends for kText with the first project, for the plain transfers.
const std::string kStartBody =
    R"({"description":"Review der Angebote","mode":"timer","project_id":101,"tags":["ops"]})";
// The share of the running view's steady pixels a frame must show to count as drawn.
constexpr double kDrawnShare = 0.9;
// A running frame that shows this much of it shows the start's last render too (the
// program's answer, after its pushed state), not only an earlier one (its Stop button and
// chips still disabled while it waits).
constexpr double kLastRenderShare = 0.97;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void sleep_ms(int n) {
  std::this_thread::sleep_for(milliseconds(n));
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

using Frame = std::vector<std::uint32_t>;

// A window's pixels read through shared memory: one request and one copy in the server,
// no call per pixel.
class WindowPixels {
 public:
  WindowPixels(Display* display, Window window) : display_(display), window_(window) {
    XWindowAttributes attributes;
    if (!XShmQueryExtension(display) || !XGetWindowAttributes(display, window, &attributes)) return;
    image_ = XShmCreateImage(display, attributes.visual, static_cast<unsigned>(attributes.depth),
                             ZPixmap, nullptr, &segment_, static_cast<unsigned>(attributes.width),
                             static_cast<unsigned>(attributes.height));
    if (image_ == nullptr) return;
    segment_.shmid = shmget(
        IPC_PRIVATE,
        static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(image_->height),
        IPC_CREAT | 0600);
    segment_.shmaddr = image_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
    segment_.readOnly = False;
    attached_ = XShmAttach(display, &segment_);
    XSync(display, False);
    shmctl(segment_.shmid, IPC_RMID, nullptr);  // gone once both sides let go
  }
  ~WindowPixels() {
    if (image_ == nullptr) return;
    if (attached_) XShmDetach(display_, &segment_);
    XSync(display_, False);
    shmdt(segment_.shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
  }
  WindowPixels(const WindowPixels&) = delete;
  WindowPixels& operator=(const WindowPixels&) = delete;

  // Four bytes a pixel, as the program's window and Xvfb give them.
  bool usable() const { return attached_ && image_->bits_per_pixel == 32; }
  // The window's pixels as they are now; false when the window could not be read (not
  // shown).
  bool read() { return usable() && XShmGetImage(display_, window_, image_, 0, 0, AllPlanes); }
  std::size_t size() const {
    return static_cast<std::size_t>(image_->width) * static_cast<std::size_t>(image_->height);
  }
  std::uint32_t at(std::size_t i) const {
    const auto width = static_cast<std::size_t>(image_->width);
    const char* row = image_->data + (i / width) * static_cast<std::size_t>(image_->bytes_per_line);
    std::uint32_t pixel;
    std::memcpy(&pixel, row + (i % width) * 4, sizeof pixel);
    return pixel & 0xffffff;
  }

 private:
  Display* display_;
  Window window_;
  XImage* image_ = nullptr;
  XShmSegmentInfo segment_{};
  bool attached_ = false;
};

// A read of a window that is not shown fails with an X error, which must not end the bench.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

// One subject in its own X session: where its window is, the key that starts the timer
// and the frames that show it running.
class Subject {
 public:
  struct Sample {
    double total = 0;    // Return to the running timer drawn
    double service = 0;  // what is left of the service's own time for the POST and the GET
    double plain = 0;    // the same POST and GET as plain transfers
    double plain_service = 0;
    double capture = 0;  // reading the window once (the detection's own delay at most)
    // Along the way: to the POST read by the service, the POST at the service, its
    // answer taken by the program, on to the GET read, the GET at the service, its
    // answer (the day) taken, on to the frame.
    double to_post = 0, post = 0, post_taken = 0, between = 0, get = 0, get_taken = 0, to_frame = 0;
    // How much of the view as it stays the first running frame shows.
    double first_share = 0;
    // What the subject's own ratio counts: the program's time without the service's own.
    double own() const { return total - service; }
  };

  Subject(std::string name, bool verbose) : name_(std::move(name)), verbose_(verbose) {
    session_ = std::make_unique<e2e::XSession>();
  }
  virtual ~Subject() {
    if (display_ != nullptr) {
      pixels_.reset();
      XDamageDestroy(display_, damage_);
      XCloseDisplay(display_);
    }
    process_.stop();
  }

  // First start, untimed: what the view looks like stopped and running, and the
  // pixels that tell them apart and stay put while the timer runs.
  void calibrate() {
    // A loaded machine may not have drawn the running timer in time: tried again.
    std::vector<std::size_t> found;
    for (int attempt = 0; attempt < 3 && found.size() < 100; ++attempt) {
      found.clear();
      type_text();
      const Frame stopped = capture();
      before_press();
      press_return();
      wait_answered();
      sleep_ms(1500);
      running_ = capture();
      sleep_ms(1100);
      const Frame later = capture();
      changed_ = 0;
      for (std::size_t i = 0; i < running_.size() && i < stopped.size() && i < later.size(); ++i) {
        changed_ += running_[i] != stopped[i];
        if (running_[i] == later[i] && running_[i] != stopped[i]) found.push_back(i);
      }
      reset();
    }
    if (found.size() < 100) fail("the running timer changed too few pixels");
    const std::size_t step = std::max<std::size_t>(1, found.size() / 4000);
    for (std::size_t i = 0; i < found.size(); i += step) probe_.push_back(found[i]);
  }

  Sample measure() {
    Sample s;
    type_text();
    drain();
    before_press();
    const auto pressed = press_return();
    std::optional<Clock::time_point> drawn;
    std::vector<double> seen;
    const auto deadline = pressed + std::chrono::seconds(10);
    while (!drawn && Clock::now() < deadline) {
      auto reported = next_damage(deadline);
      if (!reported) break;
      // Reports that came meanwhile belong to what the read sees.
      drain();
      const auto before = Clock::now();
      const double share = running_share();
      s.capture = ms(Clock::now() - before);
      seen.push_back(share);
      if (share >= kDrawnShare) {
        drawn = *reported;
        s.first_share = share;
      }
    }
    if (verbose_ || !drawn) {
      std::printf("  frames:");
      for (double f : seen) std::printf(" %.3f", f);
      std::printf("\n");
    }
    if (!drawn) fail("the running timer was not drawn within 10 s");
    s.total = ms(*drawn - pressed);
    after_drawn(s, pressed, *drawn);
    reset();
    return s;
  }

  const std::string& name() const { return name_; }
  // Whether the service's part and the plain transfers are in its samples.
  virtual bool has_service() const = 0;
  // The running view as calibrated, and how many of its pixels differ from the stopped.
  const Frame& running_view() const { return running_; }
  std::size_t changed() const { return changed_; }

 protected:
  // Runs the subject and finds its window, which must show with the focus.
  void start(const std::vector<std::string>& argv, const std::string& title,
             const std::string& instance) {
    log_ = session_->home() + "/program.log";
    process_ = e2e::Process(argv, session_->environment(), log_);
    std::optional<std::string> id;
    if (!e2e::eventually([&] {
          id = session_->find_window(title, instance);
          return id.has_value();
        }))
      fail("the window never appeared");
    window_id_ = *id;
    window_ = std::strtoul(id->c_str(), nullptr, 0);
    display_ = XOpenDisplay(session_->display().c_str());
    if (display_ == nullptr) fail("cannot open the display");
    XSetErrorHandler(ignore_x_error);
    int error_base = 0;
    if (!XDamageQueryExtension(display_, &damage_event_, &error_base)) fail("no DAMAGE");
    damage_ = XDamageCreate(display_, window_, XDamageReportRawRectangles);
    return_key_ = XKeysymToKeycode(display_, XK_Return);
    // The pointer off every window: a control under it would show hovered in one subject.
    XWarpPointer(display_, 0, DefaultRootWindow(display_), 0, 0, 0, 0, 0,
                 DisplayHeight(display_, DefaultScreen(display_)) - 1);
    pixels_ = std::make_unique<WindowPixels>(display_, window_);
    if (!pixels_->usable()) fail("the window's pixels cannot be read through shared memory");
  }

  virtual void before_press() {}
  // Calibration: until the answer has come.
  virtual void wait_answered() = 0;
  virtual void after_drawn(Sample&, Clock::time_point /*pressed*/, Clock::time_point /*drawn*/) {}
  // Back to the stopped day, shown with the focus in the input.
  virtual void reset() = 0;

  [[noreturn]] void fail(const std::string& what) const {
    std::fprintf(stderr, "%s: %s\n%s\n", name_.c_str(), what.c_str(), e2e::read_file(log_).c_str());
    std::exit(1);
  }

  bool shown() const { return session_->geometry(window_id_).mapped; }
  bool focused_and_drawn() const {
    return shown() && session_->focused_window() == window_id_ &&
           session_->colours(window_id_) >= 16;
  }

  // Once the stopped day shows again.
  void wait_stopped() {
    double share = 1;
    if (!probe_.empty() &&
        !e2e::eventually([&] { return (share = running_share()) < 0.5; }, milliseconds(10'000))) {
      fail("the window still shows a running timer (" + std::to_string(share) + " of it)");
    }
  }

  e2e::XSession& session() { return *session_; }
  pid_t pid() const { return process_.pid(); }

 private:
  void type_text() {
    session_->run({"xdotool", "type", "--delay", "5", kText});
    sleep_ms(300);
  }

  Clock::time_point press_return() {
    const auto at = Clock::now();
    XTestFakeKeyEvent(display_, return_key_, True, CurrentTime);
    XTestFakeKeyEvent(display_, return_key_, False, CurrentTime);
    XFlush(display_);
    return at;
  }

  // The time a DAMAGE report arrived, or none by the deadline.
  std::optional<Clock::time_point> next_damage(Clock::time_point deadline) {
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == damage_event_ + XDamageNotify) return Clock::now();
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

  void drain() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
    }
  }

  // The whole window (for the calibration); empty when it cannot be read.
  Frame capture() {
    Frame frame;
    if (!pixels_->read()) return frame;
    frame.reserve(pixels_->size());
    for (std::size_t i = 0; i < pixels_->size(); ++i) frame.push_back(pixels_->at(i));
    return frame;
  }

  // The share of the calibrated pixels that show the running view now.
  double running_share() {
    if (probe_.empty() || !pixels_->read() || pixels_->size() != running_.size()) return 0;
    std::size_t same = 0;
    for (auto i : probe_) same += pixels_->at(i) == running_[i];
    return static_cast<double>(same) / static_cast<double>(probe_.size());
  }

  std::string name_;
  bool verbose_;
  std::unique_ptr<e2e::XSession> session_;
  std::string log_;
  e2e::Process process_;
  std::string window_id_;
  Window window_ = 0;
  Display* display_ = nullptr;
  int damage_event_ = 0;
  Damage damage_ = 0;
  KeyCode return_key_ = 0;
  std::unique_ptr<WindowPixels> pixels_;
  Frame running_;
  std::size_t changed_ = 0;
  std::vector<std::size_t> probe_;
};

// The day's texts as the service answers them: stopped, and after the start.
struct DayTexts {
  std::string entry;  // the POST's answer: the new running entry
  std::string stopped, running;
};

// Played through a service of its own that holds the day.
DayTexts day_texts(testing::FakeService& twin, const boost::json::value& day) {
  twin.set_state(day);
  const std::string days = twin.base_url() + "/api/v1/desktop/state";
  DayTexts texts;
  texts.stopped = bench::plain_request(days, kToken);
  texts.entry = bench::plain_request(twin.base_url() + "/api/v1/time-entries", kToken, &kStartBody);
  texts.running = bench::plain_request(days, kToken);
  return texts;
}

testing::Behavior answer_with(unsigned status, std::string body) {
  return testing::Behavior{
      .reply = testing::Reply{status, std::move(body), {{"Content-Type", "application/json"}}}};
}

// The program, against its own fake service.
class Program final : public Subject {
 public:
  Program(const std::string& path, const boost::json::value& day, bool verbose)
      : Subject(path, verbose), day_(day) {
    service_ = std::make_unique<testing::FakeService>(
        testing::FakeServiceOptions{.token = kToken, .state = day_});
    twin_ = std::make_unique<testing::FakeService>(
        testing::FakeServiceOptions{.token = kToken, .state = day_});
    const auto folder = std::filesystem::path(session().home()) / "config" / "com.rendamo.bar";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "config.json")
        << R"({"server_url":")" << service_->base_url() << R"(","token":")" << kToken
        << R"(","lang":"de","theme":"dark"})";
    start({path}, "Ovik Bar", "ovik-bar");
    // The first show may come before the page has loaded; the second finds it ready.
    reopen();
    reopen();
  }

  bool has_service() const override { return true; }

 private:
  // The answers to the start, made now (their start time is this moment's).
  void before_press() override {
    DayTexts texts = day_texts(*twin_, day_);
    service_->set_behavior("POST", "/api/v1/time-entries",
                           answer_with(201, std::move(texts.entry)));
    service_->set_behavior("GET", "/api/v1/desktop/state",
                           answer_with(200, std::move(texts.running)));
    service_->clear_requests();
  }

  void wait_answered() override {
    e2e::eventually([&] { return service_->served().size() >= 2; }, milliseconds(10'000));
  }

  void after_drawn(Sample& s, Clock::time_point pressed, Clock::time_point drawn) override {
    // The answer follows the event; both requests have been answered by then.
    if (!e2e::eventually([&] { return service_->served().size() >= 2; }, milliseconds(10'000)))
      fail("the service did not answer both requests");
    const auto served = service_->served();
    const auto post = std::find_if(served.begin(), served.end(),
                                   [](const auto& r) { return r.method == "POST"; });
    const auto get =
        std::find_if(served.begin(), served.end(), [](const auto& r) { return r.method == "GET"; });
    if (post == served.end() || get == served.end()) fail("not the requests of a start");
    s.to_post = ms(post->read - pressed);
    s.post = ms(post->answered - post->read);
    s.post_taken = ms(post->written - post->answered);
    s.between = ms(get->read - post->written);
    s.get = ms(get->answered - get->read);
    s.get_taken = ms(get->written - get->answered);
    s.to_frame = ms(drawn - get->written);
    s.service = s.post + s.get;
    sleep_ms(150);
    // The same prepared answers.
    service_->clear_requests();
    const auto t0 = Clock::now();
    bench::plain_request(service_->base_url() + "/api/v1/time-entries", kToken, &kStartBody);
    bench::plain_request(service_->base_url() + "/api/v1/desktop/state", kToken);
    s.plain = ms(Clock::now() - t0);
    double sum = 0;
    for (const auto& r : service_->served()) sum += ms(r.answered - r.read);
    s.plain_service = sum;
  }

  // Hidden if shown, then shown afresh: the popover refreshes and the page puts the
  // focus into its composer.
  void reopen() {
    if (shown()) {
      sleep_ms(300);  // past the popover's guard against an early focus loss
      session().run({"xdotool", "key", "ctrl+shift+t"});
      if (!e2e::eventually([&] { return !shown(); })) fail("the popover did not hide");
    }
    session().run({"xdotool", "key", "ctrl+shift+t"});
    if (!e2e::eventually([&] { return focused_and_drawn(); }))
      fail("the popover did not show with the focus");
    sleep_ms(300);
  }

  // The day as it was, and the popover shown afresh: it refreshes and shows it.
  void reset() override {
    service_->clear_behaviors();
    service_->set_state(day_);
    reopen();
    wait_stopped();
  }

  boost::json::value day_;
  std::unique_ptr<testing::FakeService> service_;
  std::unique_ptr<testing::FakeService> twin_;  // makes the answers to each start
};

// A floor: a bare view that answers the same running day at once.
class Floor final : public Subject {
 public:
  enum class Kind { SameWork, Bare };

  Floor(Kind kind, const boost::json::value& day, bool verbose)
      : Subject(kind == Kind::SameWork ? "same-work floor (the program's views, style sheet, "
                                         "one innerHTML)"
                                       : "bare floor (a page of its own)",
                verbose) {
    // The day as the program reads it from the service, stopped and after the start.
    testing::FakeService twin(testing::FakeServiceOptions{.token = kToken, .state = day});
    const DayTexts texts = day_texts(twin, day);
    const std::string stopped = session().home() + "/stopped.json";
    const std::string running = session().home() + "/running.json";
    std::vector<std::string> argv = {OVIK_FLOOR_PATH};
    if (kind == Kind::SameWork) {
      // As the program hands the day to its page: in an envelope with its settings.
      const std::string settings =
          R"({"settings":{"server_url":")" + twin.base_url() +
          R"(","connected":true,"lang":"de","theme":"dark","version":"0","autostart":false},"state":)";
      std::ofstream(stopped) << settings << texts.stopped << R"(,"error":null})";
      std::ofstream(running) << settings << texts.running << R"(,"error":null})";
      argv.insert(argv.end(), {"--page", OVIK_WEB_DIST_DIR, OVIK_SAME_WORK_SCRIPT});
    } else {
      std::ofstream(stopped) << texts.stopped;
      std::ofstream(running) << texts.running;
    }
    argv.insert(argv.end(), {stopped, running});
    start(argv, "start_timer floor", "ovik_bench_start_timer_floor");
    if (!e2e::eventually([&] { return focused_and_drawn(); }))
      fail("the window did not show with the focus");
    sleep_ms(300);
  }

  bool has_service() const override { return false; }

 private:
  void wait_answered() override {}

  void reset() override {
    kill(pid(), SIGUSR2);
    wait_stopped();
    sleep_ms(300);
  }
};

std::string figures(std::vector<double> v) {
  char line[96];
  std::snprintf(line, sizeof line, "%8.2f %8.2f %8.2f", bench::percentile(v, 50),
                bench::percentile(v, 90), bench::percentile(v, 99));
  return line;
}

void report(const Subject& subject, const std::vector<Subject::Sample>& samples) {
  using S = Subject::Sample;
  // One row: the label and the median, p90 and p99 of what `of` takes from each sample.
  auto row = [&](const char* label, double (*of)(const S&)) {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(of(s));
    std::printf("    %-50s %s\n", label, figures(v).c_str());
  };
  std::printf("  %s (%zu samples)\n", subject.name().c_str(), samples.size());
  std::printf("    %-50s %8s %8s %8s\n", "ms", "median", "p90", "p99");
  row("Return to running timer drawn", [](const S& s) { return s.total; });
  if (subject.has_service()) {
    row("  the service's own (POST + GET), answers prepared", [](const S& s) { return s.service; });
    row("  the program's share (the service's own taken off)", [](const S& s) { return s.own(); });
    row("  key press to the POST read by the service", [](const S& s) { return s.to_post; });
    row("  the POST at the service", [](const S& s) { return s.post; });
    row("  its answer taken by the program", [](const S& s) { return s.post_taken; });
    row("  on to the GET read by the service", [](const S& s) { return s.between; });
    row("  the GET at the service", [](const S& s) { return s.get; });
    row("  its answer (the day) taken by the program", [](const S& s) { return s.get_taken; });
    row("  on to the frame drawn", [](const S& s) { return s.to_frame; });
    row("plain libcurl POST + GET", [](const S& s) { return s.plain; });
    row("  the service's own", [](const S& s) { return s.plain_service; });
  }
  row("one window read (detection delay, at most)", [](const S& s) { return s.capture; });
  const auto last = std::count_if(samples.begin(), samples.end(),
                                  [](const S& s) { return s.first_share >= kLastRenderShare; });
  std::printf("    first running frames that show the start's last render: %td of %zu\n", last,
              samples.size());
}

// The median and p90 of what a subject's ratio counts.
struct Figures {
  double median = 0, p90 = 0;
};
Figures own_figures(const std::vector<Subject::Sample>& samples) {
  std::vector<double> v;
  for (const auto& s : samples) v.push_back(s.own());
  return {bench::percentile(v, 50), bench::percentile(v, 90)};
}

// How much of the program's running view the subject's shows alike, pixel for pixel.
double alike(const Subject& subject, const Subject& program) {
  const Frame& a = subject.running_view();
  const Frame& b = program.running_view();
  if (a.size() != b.size() || a.empty()) return 0;
  std::size_t same = 0;
  for (std::size_t i = 0; i < a.size(); ++i) same += a[i] == b[i];
  return static_cast<double>(same) / static_cast<double>(a.size());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 40;
  std::vector<std::string> programs, days = {"20kb", "2000"};
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (arg == "--program" && i + 1 < argc) {
      programs.emplace_back(argv[++i]);
    } else if (arg == "--days" && i + 1 < argc) {
      days.clear();
      std::stringstream list(argv[++i]);
      for (std::string d; std::getline(list, d, ',');) days.push_back(d);
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--runs N] [--days 20kb,2000] [--program PATH]... [--verbose]\n",
                   argv[0]);
      return 2;
    }
  }
  if (programs.empty()) programs.emplace_back(OVIK_BAR_PATH);
  curl_global_init(CURL_GLOBAL_ALL);
  // The floors first, then the programs.
  constexpr std::size_t kSameWork = 0, kBare = 1, kFirstProgram = 2;
  // Per day: each subject's median and p90.
  std::vector<std::pair<std::string, std::vector<Figures>>> summary;
  for (const auto& name : days) {
    const std::size_t projects = name == "2000" ? 2000 : 0;
    const boost::json::value day = testing::grown_desktop_state(20'000, projects);
    std::printf("day %s: %zu bytes, %zu projects; load average before %s\n", name.c_str(),
                boost::json::serialize(day).size(), day.at("projects").as_array().size(),
                load_average().c_str());
    std::fflush(stdout);
    // They take turns sample by sample.
    std::vector<std::unique_ptr<Subject>> subjects;
    subjects.push_back(std::make_unique<Floor>(Floor::Kind::SameWork, day, verbose));
    subjects.push_back(std::make_unique<Floor>(Floor::Kind::Bare, day, verbose));
    for (const auto& p : programs) subjects.push_back(std::make_unique<Program>(p, day, verbose));
    for (auto& s : subjects) s->calibrate();
    for (const auto& s : subjects) {
      std::printf(
          "  %s: its running view differs from its stopped view in %zu pixels, from the "
          "program's running view in %.1f%%\n",
          s->name().c_str(), s->changed(), 100.0 * (1.0 - alike(*s, *subjects[kFirstProgram])));
    }
    std::vector<std::vector<Subject::Sample>> samples(subjects.size());
    for (int r = 0; r < runs; ++r) {
      for (std::size_t i = 0; i < subjects.size(); ++i)
        samples[i].push_back(subjects[i]->measure());
    }
    std::printf("day %s, popover shown; load average after %s\n", name.c_str(),
                load_average().c_str());
    for (std::size_t i = 0; i < subjects.size(); ++i) report(*subjects[i], samples[i]);
    std::vector<Figures> figures;
    for (const auto& s : samples) figures.push_back(own_figures(s));
    summary.emplace_back(name, std::move(figures));
    std::fflush(stdout);
  }
  std::printf("\nms, median / p90 (the programs without the service's own time):\n");
  for (const auto& [name, figures] : summary) {
    std::printf("  %-5s same-work floor %6.2f / %6.2f   bare floor %6.2f / %6.2f", name.c_str(),
                figures[kSameWork].median, figures[kSameWork].p90, figures[kBare].median,
                figures[kBare].p90);
    for (std::size_t i = kFirstProgram; i < figures.size(); ++i)
      std::printf("   start_timer %6.2f / %6.2f", figures[i].median, figures[i].p90);
    std::printf("\n");
  }
  // Each program's median against a floor's, day by day.
  auto against = [&](const char* floor_name, std::size_t floor) {
    for (std::size_t i = 0; i < programs.size(); ++i) {
      std::printf("start_timer vs %s:", floor_name);
      const char* separator = " ";
      for (const auto& [name, figures] : summary) {
        std::printf("%s%s \u00d7%.2f", separator, name.c_str(),
                    figures[kFirstProgram + i].median / figures[floor].median);
        separator = ", ";
      }
      if (programs.size() > 1) std::printf("  (%s)", programs[i].c_str());
      std::printf("\n");
    }
  };
  against("bare floor", kBare);
  against("same-work floor", kSameWork);
  return 0;
}

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_test.hpp"
#include "x_session.hpp"

using namespace ovik::e2e;
using namespace std::chrono_literals;

namespace {

using Desktop = ProgramTest;

// Shown: the window manager hints of the popover's settings.
void expect_popover_hints(const std::string& props) {
  EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
  EXPECT_NE(props.find("program specified minimum size: 384 by 580"), std::string::npos) << props;
  EXPECT_NE(props.find("program specified maximum size: 384 by 580"), std::string::npos) << props;
}

// Whether the process ignores the signal, from its status in /proc.
bool ignores(pid_t pid, int signal) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigIgn:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  }
  return false;
}

TEST_F(Desktop, StartsHiddenWithTheTrayIconEmbedded) {
  Geometry window = session_->geometry(window_);
  EXPECT_TRUE(window.exists) << windows();
  EXPECT_FALSE(window.mapped);
  EXPECT_EQ(window.width, 384);
  EXPECT_EQ(window.height, 580);
  // The icon sits inside the tray host's panel at the bottom right.
  Geometry tray = icon();
  EXPECT_GE(tray.x, 1180);
  EXPECT_GE(tray.y, 768);
  std::string props = session_->properties(window_);
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_ICON"), std::string::npos) << props;
  EXPECT_TRUE(program_.running());
  // A write past the file size limit fails with its error instead of ending the program
  // (an ignored signal would also be inherited from the test).
  ASSERT_FALSE(ignores(getpid(), SIGXFSZ));
  EXPECT_TRUE(ignores(program_.pid(), SIGXFSZ));
}

TEST_F(Desktop, LeftClickShowsThePopoverBesideTheIconAndAgainHidesIt) {
  const Geometry tray = icon();
  ASSERT_NO_FATAL_FAILURE(click_tray("1"));
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  Geometry popover = session_->geometry(window_);
  // Centred on the icon, above it (the icon is low on the screen), kept 8 px inside.
  int expected_x = std::min(tray.x + tray.width / 2 - 384 / 2, 1280 - 384 - 8);
  EXPECT_EQ(popover.x, expected_x);
  EXPECT_EQ(popover.y, tray.y - 580 - 8);
  EXPECT_EQ(popover.width, 384);
  EXPECT_EQ(popover.height, 580);
  expect_popover_hints(session_->properties(window_));
  session_->screenshot(output_dir() + "/popover.png");

  ASSERT_NO_FATAL_FAILURE(click_tray("1"));
  EXPECT_TRUE(eventually([&] { return !popover_shown(); }));
}

TEST_F(Desktop, ShortcutTogglesThePopover) {
  press_shortcut();
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  // Never clicked: centred on the screen.
  Geometry popover = session_->geometry(window_);
  EXPECT_EQ(popover.x, (1280 - 384) / 2);
  EXPECT_EQ(popover.y, (800 - 580) / 2);
  pass_the_guard();
  press_shortcut();  // the key grab must not count as the popover losing focus
  ASSERT_TRUE(eventually([&] { return !popover_shown(); }));
  press_shortcut();
  EXPECT_TRUE(eventually([&] { return popover_shown(); }));
}

TEST_F(Desktop, FocusLossHidesThePopover) {
  press_shortcut();
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  pass_the_guard();
  auto panel = session_->find_window("panel", "panel");
  ASSERT_TRUE(panel) << windows();
  session_->run({"xdotool", "windowfocus", *panel});
  EXPECT_TRUE(eventually([&] { return !popover_shown(); }));
}

// Opening the tray menu takes the focus from the popover, as on the desktop the
// program was made for; "open" then shows it again rather than toggling it away.
TEST_F(Desktop, TrayMenuTakesTheFocusAndItsOpenShowsThePopover) {
  ASSERT_NO_FATAL_FAILURE(click_tray("1"));
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  pass_the_guard();
  ASSERT_NO_FATAL_FAILURE(click_tray("3"));
  ASSERT_NO_FATAL_FAILURE(wait_for_tray_menu());
  EXPECT_TRUE(eventually([&] { return !popover_shown(); })) << windows();
  // The first entry of the menu is "Ovik Bar öffnen".
  session_->run({"xdotool", "key", "Down", "Return"});
  ASSERT_TRUE(eventually([&] { return !tray_menu(); })) << windows();
  EXPECT_TRUE(eventually([&] { return popover_shown() && popover_focused(); })) << windows();
}

TEST_F(Desktop, QuitFromTheTrayMenuEndsWithStatusZero) {
  ASSERT_NO_FATAL_FAILURE(click_tray("3"));
  ASSERT_NO_FATAL_FAILURE(wait_for_tray_menu());
  session_->screenshot(output_dir() + "/tray-menu.png");
  // The last entry of the menu is "Ovik Bar beenden".
  session_->run({"xdotool", "key", "Up", "Return"});
  auto status = program_.wait_for_exit(kPatience);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(popover_shown());
}

// Another program holds Ctrl+Shift+T before the program starts.
class ShortcutHeld : public ProgramTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_session());
    const std::string holder_log = session_->home() + "/holder.log";
    holder_ = Process({OVIK_KEY_HOLDER_PATH}, session_->environment(), holder_log);
    ASSERT_TRUE(
        eventually([&] { return read_file(holder_log).find("holding") != std::string::npos; }));
    ASSERT_NO_FATAL_FAILURE(start_program());
  }
  Process holder_;
};

TEST_F(ShortcutHeld, StartsNormallyWithoutTheShortcut) {
  const Geometry tray = icon();
  press_shortcut();
  // The tray still works. Had the shortcut reached the program, it would have shown
  // the popover centred and this click (handled after it) would hide it again.
  ASSERT_NO_FATAL_FAILURE(click_tray("1"));
  EXPECT_TRUE(eventually([&] {
    const Geometry popover = session_->geometry(window_);
    return popover.mapped && popover.y == tray.y - 580 - 8;
  })) << windows();
  EXPECT_TRUE(program_.running());
  EXPECT_EQ(read_file(log_).find("shortcut"), std::string::npos) << read_file(log_);
}

namespace {

// Runs the probe page to its end; its output, one report per line.
std::string run_probe(const std::vector<std::string>& args) {
  XSession session({.tray_host = false});
  const std::string log = session.home() + "/probe.log";
  std::vector<std::string> argv = {OVIK_PROBE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  Process probe(argv, session.environment(), log);
  auto status = probe.wait_for_exit(kPatience);
  const std::string out = read_file(log);
  EXPECT_EQ(toolkit_complaints(out), "");
  EXPECT_TRUE(status) << out;
  if (status) {
    EXPECT_EQ(*status, 0) << out;
  }
  return out;
}

// Whether one report holds every part; key order within it is the page's business.
bool reported(const std::string& out, const std::vector<std::string_view>& parts) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    bool all = true;
    for (auto part : parts) all = all && line.find(part) != std::string::npos;
    if (all) return true;
  }
  return false;
}

}  // namespace

TEST(Page, PolicyAndBridgeInTheRealWebView) {
  const std::string out = run_probe({});
  const std::vector<std::vector<std::string_view>> expected = {
      {R"x("what":"module")x"},
      {R"x("what":"eval-blocked")x"},
      {R"x("color":"rgb(1, 2, 3)")x"},
      {R"x("what":"secure")x", R"x("value":true)x", R"x("origin":"ovik://localhost")x"},
      {R"x("message":"Command no_such_command not found")x"},
      {R"x("message":"Command plugin:window|close not allowed by ACL")x"},
      {R"x("message":"Not allowed to open url file:///etc/passwd")x"},
      {R"x("message":"Command emit not found")x"},
      // The answer's members, in whatever order the view hands the object over.
      {R"x("what":"answer")x", R"x("n":7)x", R"x("text":"ä\"\\")x"},
      {R"x("what":"still-here")x", R"x("href":"ovik://localhost/index.html")x"},
      // The payload's members, in whatever order the view hands the report over.
      {R"x("what":"event")x", R"x("event":"probe:ping")x", R"x("n":1)x",
       R"x("text":"ä\"\\</script>\n")x", R"x("id":1)x"},
  };
  for (const auto& parts : expected)
    EXPECT_TRUE(reported(out, parts)) << *parts.begin() << "\n" << out;
  EXPECT_EQ(out.find(R"x("what":"inline")x"), std::string::npos) << out;
}

// Two pings reach the page while its window is hidden; it hears only the later one,
// once the window is shown.
TEST(Page, HiddenPageGetsTheLatestOfAnEventWhenShown) {
  const std::string out = run_probe({"--hidden"});
  EXPECT_TRUE(reported(out, {R"x("what":"event")x", R"x("payload":{"n":2})x"})) << out;
  EXPECT_FALSE(reported(out, {R"x("what":"event")x", R"x("payload":{"n":1})x"})) << out;
}

// An answer, a rejection and an event whose texts are not valid UTF-8 reach the page, each
// invalid sequence replaced by U+FFFD.
TEST(Page, TextThatIsNotUtf8ReachesThePageRepaired) {
  const std::string out = run_probe({"--not-utf8"});
  const std::string repaired = "\"a\uFFFD\uFFFDb\uFFFD\uFFFD\uFFFDc\"";
  const std::string answer = R"x("value":{"text":)x" + repaired + "}";
  const std::string rejection = R"x("error":)x" + repaired;
  const std::string text = R"x("text":)x" + repaired;
  EXPECT_TRUE(reported(out, {R"x("what":"not-utf8-answer")x", answer})) << out;
  EXPECT_TRUE(reported(out, {R"x("what":"not-utf8-rejection")x", rejection})) << out;
  EXPECT_TRUE(reported(out, {R"x("what":"event")x", R"x("n":1)x", text})) << out;
}

// A ping held while the page booted goes to it once it listens; a newer one sent right
// after must still be the one the page ends on. A command that answers the state it has
// just pushed hands the page the value it already has, the newest it has by then (a newer
// one follows right behind); hidden, the answer comes whole.
TEST(Page, TheNewestEventWinsAndAnAnswerEqualToItCrossesOnce) {
  const std::string out = run_probe({"--newest"});
  EXPECT_TRUE(reported(out, {R"x("what":"last")x", R"x("payload":{"n":2})x"})) << out;
  EXPECT_TRUE(reported(out, {R"x("what":"same")x", R"x("newest":true)x", R"x("shared":true)x"}))
      << out;
  // The answer's members, in whatever order the view hands the object over.
  EXPECT_TRUE(
      reported(out, {R"x("what":"held")x", R"x("shared":false)x", R"x("n":3)x",
                     R"x("text":"ä\"\\</script>\n")x", R"x("list":[1,2,3])x", R"x("same":true)x"}))
      << out;
}

// A state, a command's answer that refers to it and a newer state right behind it, or
// sent before the answer: the page ends on the newer state every time, sent from the main
// thread or from a worker.
TEST(Page, AnAnswerNeverPutsAnOlderStateOverANewerOne) {
  const std::string out = run_probe({"--order"});
  EXPECT_TRUE(reported(out, {R"x("what":"order")x", R"x("main":50)x", R"x("worker":50)x",
                             R"x("late_main":50)x", R"x("late_worker":50)x"}))
      << out;
}

// A select's list is a window of its own, which shows only while the page's window does:
// one open as the window hides closes first, one the page opens while the window is hidden
// never shows, and once the window is shown again a list opens as ever.
TEST(Page, ASelectsListNeverShowsWithoutItsWindow) {
  XSession session({.tray_host = false});
  const std::string maps = session.home() + "/maps.log";
  Process watch({OVIK_MAP_WATCH_PATH}, session.environment(), maps);
  ASSERT_TRUE(eventually([&] { return read_file(maps).find("watching") != std::string::npos; }));
  const std::string log = session.home() + "/probe.log";
  Process probe({OVIK_PROBE_PATH, "--list"}, session.environment(), log);
  const auto status = probe.wait_for_exit(kPatience);
  const std::string out = read_file(log);
  EXPECT_EQ(toolkit_complaints(out), "");
  ASSERT_TRUE(status.has_value() && *status == 0) << out << read_file(maps);
  watch.stop();
  // What mapped and unmapped, in order: the page's window and the lists (up to the last
  // list opened; what the probe's end unmaps does not count).
  std::vector<std::string> seen;
  std::map<std::string, std::string> mapped;  // id -> what
  std::istringstream lines(read_file(maps));
  std::string line;
  while (std::getline(lines, line) && seen.size() < 6) {
    std::istringstream words(line);
    std::string change, id, type;
    words >> change >> id >> type;
    if (change == "map" && (type == "NORMAL" || type == "COMBO")) {
      mapped[id] = type == "NORMAL" ? "window" : "list";
      seen.push_back(mapped[id]);
    } else if (change == "unmap" && mapped.contains(id)) {
      seen.push_back("-" + mapped[id]);
      mapped.erase(id);  // (a withdrawn window is reported unmapped twice)
    }
  }
  const std::vector<std::string> expected{"window", "list", "-list", "-window", "window", "list"};
  EXPECT_EQ(seen, expected) << read_file(maps) << out;
}

// A test that aborts runs no destructor: what it started must end all the same.
TEST(Harness, ChildrenEndWhenTheTestAborts) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t test = fork();
  if (test == 0) {
    Process sleeper({"sleep", "600"}, {});
    const pid_t pid = sleeper.pid();
    [[maybe_unused]] ssize_t n = write(fds[1], &pid, sizeof pid);
    std::abort();
  }
  close(fds[1]);
  pid_t sleeper = -1;
  ASSERT_EQ(read(fds[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  close(fds[0]);
  waitpid(test, nullptr, 0);
  // Gone, or a zombie waiting for whoever adopted it.
  EXPECT_TRUE(eventually([&] {
    const std::string stat = read_file("/proc/" + std::to_string(sleeper) + "/stat");
    const auto state = stat.rfind(") ");
    return state == std::string::npos || stat.at(state + 2) == 'Z';
  }));
}

TEST(RunScript, WithoutDisplaySaysSoAndFails) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    unsetenv("DISPLAY");
    execl("/bin/bash", "bash", OVIK_RUN_SCRIPT, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string err;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  EXPECT_NE(err.find("no X display"), std::string::npos) << err;
}

}  // namespace

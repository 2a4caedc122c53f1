#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "x_session.hpp"

using namespace ovik::e2e;
using namespace std::chrono_literals;

namespace {

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<XSession>();
    log_ = session_->home() + "/ovik-bar.log";
    program_ = Process({OVIK_BAR_PATH}, session_->environment(), log_);
    ASSERT_TRUE(eventually([&] {
      return session_->find_window("Ovik Bar", "ovik-bar").has_value();
    })) << read_file(log_);
    window_ = *session_->find_window("Ovik Bar", "ovik-bar");
    ASSERT_TRUE(eventually([&] { return tray_icon().has_value(); })) << session_->window_tree();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "program output:\n" << read_file(log_) << std::endl;
    program_.stop();
    session_.reset();
  }

  std::optional<Geometry> tray_icon() {
    auto id = session_->find_window("Ovik Bar", "ovik-tray");
    if (!id) return std::nullopt;
    Geometry g = session_->geometry(*id);
    if (!g.mapped || g.width == 0) return std::nullopt;
    return g;
  }
  void click_tray(const char* button) {
    Geometry icon = *tray_icon();
    session_->run({"xdotool", "mousemove", std::to_string(icon.x + icon.width / 2),
                   std::to_string(icon.y + icon.height / 2), "click", button});
  }
  bool popover_shown() { return session_->geometry(window_).mapped; }
  void press_shortcut() { session_->run({"xdotool", "key", "ctrl+shift+t"}); }

  std::unique_ptr<XSession> session_;
  std::string log_;
  Process program_;
  std::string window_;
};

// Shown: the window manager hints of the popover's settings.
void expect_popover_hints(const std::string& props) {
  EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
  EXPECT_NE(props.find("program specified minimum size: 384 by 580"), std::string::npos) << props;
  EXPECT_NE(props.find("program specified maximum size: 384 by 580"), std::string::npos) << props;
}

TEST_F(Desktop, StartsHiddenWithTheTrayIconEmbedded) {
  Geometry window = session_->geometry(window_);
  EXPECT_FALSE(window.mapped);
  EXPECT_EQ(window.width, 384);
  EXPECT_EQ(window.height, 580);
  // The icon sits inside the tray host's panel at the bottom right.
  Geometry icon = *tray_icon();
  EXPECT_GE(icon.x, 1180);
  EXPECT_GE(icon.y, 768);
  std::string props = session_->properties(window_);
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_ICON"), std::string::npos) << props;
  EXPECT_TRUE(program_.running());
}

TEST_F(Desktop, LeftClickShowsThePopoverBesideTheIconAndAgainHidesIt) {
  Geometry icon = *tray_icon();
  click_tray("1");
  ASSERT_TRUE(eventually([&] { return popover_shown(); }));
  Geometry popover = session_->geometry(window_);
  // Centred on the icon, above it (the icon is low on the screen), kept 8 px inside.
  int expected_x = std::min(icon.x + icon.width / 2 - 384 / 2, 1280 - 384 - 8);
  EXPECT_EQ(popover.x, expected_x);
  EXPECT_EQ(popover.y, icon.y - 580 - 8);
  EXPECT_EQ(popover.width, 384);
  EXPECT_EQ(popover.height, 580);
  expect_popover_hints(session_->properties(window_));
  std::this_thread::sleep_for(500ms);  // let the page paint
  session_->screenshot(output_dir() + "/popover.png");

  click_tray("1");
  EXPECT_TRUE(eventually([&] { return !popover_shown(); }));
}

TEST_F(Desktop, ShortcutTogglesThePopover) {
  press_shortcut();
  ASSERT_TRUE(eventually([&] { return popover_shown(); }));
  // Never clicked: centred on the screen.
  Geometry popover = session_->geometry(window_);
  EXPECT_EQ(popover.x, (1280 - 384) / 2);
  EXPECT_EQ(popover.y, (800 - 580) / 2);
  std::this_thread::sleep_for(400ms);
  press_shortcut();  // the key grab must not count as the popover losing focus
  ASSERT_TRUE(eventually([&] { return !popover_shown(); }));
  std::this_thread::sleep_for(300ms);
  press_shortcut();
  EXPECT_TRUE(eventually([&] { return popover_shown(); }));
}

TEST_F(Desktop, FocusLossHidesThePopover) {
  press_shortcut();
  ASSERT_TRUE(eventually([&] { return popover_shown(); }));
  std::this_thread::sleep_for(400ms);  // past the guard after showing
  auto panel = session_->find_window("panel", "panel");
  ASSERT_TRUE(panel);
  session_->run({"xdotool", "windowfocus", *panel});
  EXPECT_TRUE(eventually([&] { return !popover_shown(); }));
}

TEST_F(Desktop, QuitFromTheTrayMenuEndsWithStatusZero) {
  click_tray("3");
  std::this_thread::sleep_for(500ms);
  session_->screenshot(output_dir() + "/tray-menu.png");
  // The last entry of the menu is "Ovik Bar beenden".
  session_->run({"xdotool", "key", "Up", "Return"});
  auto status = program_.wait_for_exit(10s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(popover_shown());
}

TEST(ShortcutHeld, StartsNormallyWithoutTheShortcut) {
  XSession session;
  const std::string holder_log = session.home() + "/holder.log";
  Process holder({OVIK_KEY_HOLDER_PATH}, session.environment(), holder_log);
  ASSERT_TRUE(
      eventually([&] { return read_file(holder_log).find("holding") != std::string::npos; }));
  const std::string log = session.home() + "/ovik-bar.log";
  Process program({OVIK_BAR_PATH}, session.environment(), log);
  std::optional<std::string> icon_id;
  ASSERT_TRUE(eventually([&] {
    icon_id = session.find_window("Ovik Bar", "ovik-tray");
    return icon_id && session.geometry(*icon_id).mapped;
  })) << read_file(log);
  auto window = session.find_window("Ovik Bar", "ovik-bar");
  ASSERT_TRUE(window);
  session.run({"xdotool", "key", "ctrl+shift+t"});
  std::this_thread::sleep_for(800ms);
  EXPECT_FALSE(session.geometry(*window).mapped);
  // The tray still works.
  Geometry icon = session.geometry(*icon_id);
  session.run({"xdotool", "mousemove", std::to_string(icon.x + icon.width / 2),
               std::to_string(icon.y + icon.height / 2), "click", "1"});
  EXPECT_TRUE(eventually([&] { return session.geometry(*window).mapped; }));
  EXPECT_TRUE(program.running());
  EXPECT_EQ(read_file(log).find("shortcut"), std::string::npos) << read_file(log);
}

TEST(Page, PolicyAndBridgeInTheRealWebView) {
  XSession session(1280, 800, false);
  const std::string log = session.home() + "/probe.log";
  Process probe({OVIK_PROBE_PATH}, session.environment(), log);
  auto status = probe.wait_for_exit(30s);
  const std::string out = read_file(log);
  ASSERT_TRUE(status) << out;
  EXPECT_EQ(*status, 0) << out;
  // Each report is one line; key order within it is the page's business.
  auto reported = [&](const std::vector<std::string_view>& parts) {
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      bool all = true;
      for (auto part : parts) all = all && line.find(part) != std::string::npos;
      if (all) return true;
    }
    return false;
  };
  const std::vector<std::vector<std::string_view>> expected = {
      {R"x("what":"module")x"},
      {R"x("what":"eval-blocked")x"},
      {R"x("color":"rgb(1, 2, 3)")x"},
      {R"x("what":"secure")x", R"x("value":true)x", R"x("origin":"ovik://localhost")x"},
      {R"x("message":"Command no_such_command not found")x"},
      {R"x("message":"Command plugin:window|close not allowed by ACL")x"},
      {R"x("message":"Not allowed to open url file:///etc/passwd")x"},
      {R"x("message":"Command emit not found")x"},
      {R"x("value":{"n":7,"text":"ä\"\\"})x"},
      {R"x("what":"still-here")x", R"x("href":"ovik://localhost/index.html")x"},
      {R"x("what":"event")x", R"x("event":"probe:ping")x", R"x("payload":{"n":1})x", R"x("id":1)x"},
  };
  for (const auto& parts : expected) EXPECT_TRUE(reported(parts)) << *parts.begin() << "\n" << out;
  EXPECT_EQ(out.find(R"x("what":"inline")x"), std::string::npos) << out;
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

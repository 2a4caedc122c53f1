// Parts of the GTK shell that need no display.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/gtk/shell_impl.hpp"

using namespace ovik::shell::gtk;

namespace {

TEST(JsonString, EscapesOnlyWhatJsonNeeds) {
  EXPECT_EQ(json_string("plain"), "\"plain\"");
  EXPECT_EQ(json_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(json_string(std::string("\n\t\x01\x1f", 4)), "\"\\u000a\\u0009\\u0001\\u001f\"");
  EXPECT_EQ(json_string("Ovik Bar öffnen \u2028"), "\"Ovik Bar öffnen \u2028\"");
  EXPECT_EQ(json_string(std::string("a\0b", 3)), "\"a\\u0000b\"");
}

// The thread that made the dispatcher runs the GLib loop; workers post to it.
TEST(MainThread, WorkersReachTheLoopThread) {
  MainThreadImpl main;
  EXPECT_TRUE(main.is_main_thread());
  std::vector<int> order;
  std::atomic<bool> worker_done{false};
  bool ran_on_main = false;
  std::thread worker([&] {
    EXPECT_FALSE(main.is_main_thread());
    main.post([&] { order.push_back(1); });
    main.post([&] { order.push_back(2); });
    main.post_and_wait([&] {
      ran_on_main = main.is_main_thread();
      order.push_back(3);
    });
    worker_done = true;
  });
  while (!worker_done) g_main_context_iteration(nullptr, FALSE);
  worker.join();
  EXPECT_TRUE(ran_on_main);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // On the loop thread itself, post_and_wait runs at once.
  bool direct = false;
  main.post_and_wait([&] { direct = true; });
  EXPECT_TRUE(direct);
}

// xdg-open as the opener when GIO knows no handler: a stand-in on PATH plays it.
class XdgOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ovik-xdg-open-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  void stand_in(const std::string& body) const {
    const std::string file = dir_ + "/xdg-open";
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    chmod(file.c_str(), 0755);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string dir_, old_path_;
};

TEST_F(XdgOpen, GetsTheUrlAsItsOneArgumentWithNoShellBetween) {
  stand_in("printf '%s\\n' \"$#\" \"$1\" > \"" + dir_ + "/args\"");
  const std::string url = "http://127.0.0.1:9/a?b=1&c='$(/bin/touch " + dir_ + "/ran)';d e";
  ASSERT_TRUE(open_with_xdg_open(url, std::chrono::seconds(60)));
  EXPECT_EQ(read("args"), "1\n" + url + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/ran"));
}

TEST_F(XdgOpen, ItsFailureIsTheAnswer) {
  const std::string url = "https://app.ovik.io";
  auto absent = open_with_xdg_open(url, std::chrono::seconds(60));
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().find("xdg-open"), std::string::npos) << absent.error();

  stand_in("echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3");
  auto no_browser = open_with_xdg_open(url, std::chrono::seconds(60));
  ASSERT_FALSE(no_browser);
  EXPECT_EQ(no_browser.error(), "xdg-open ended with status 3");
}

// A browser started in the foreground keeps xdg-open running for as long as it runs.
TEST_F(XdgOpen, StillRunningCountsAsStarted) {
  stand_in("while [ -d \"" + dir_ + "\" ]; do /bin/sleep 0.05; done");
  EXPECT_TRUE(open_with_xdg_open("https://app.ovik.io", std::chrono::milliseconds(50)));
}

// Deciding takes as long as xdg-open runs, up to the verdict; the main loop runs on
// meanwhile (the tray, the shortcut, the page).
TEST_F(XdgOpen, TheMainLoopRunsOnWhileItDecides) {
  // No handler known to GIO: only xdg-open is left.
  setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  setenv("XDG_DATA_DIRS", dir_.c_str(), 1);
  stand_in("/bin/touch \"" + dir_ + "/started\"; while [ -d \"" + dir_ + "\" ] && [ ! -e \"" +
           dir_ + "/go\" ]; do /bin/sleep 0.02; done");
  MainThreadImpl main;
  std::atomic<bool> done{false};
  ovik::Result<void> opened;
  std::thread caller([&] {
    opened = open_url_from(main, "ovik-unknown-scheme://nowhere", std::chrono::seconds(20));
    done = true;
  });
  const auto turn = [] { g_main_context_iteration(nullptr, FALSE); };
  while (!std::filesystem::exists(dir_ + "/started") && !done) turn();
  std::atomic<bool> ran{false};
  std::thread poster([&] { main.post_and_wait([&] { ran = true; }); });
  while (!ran) turn();
  EXPECT_FALSE(done) << "the main loop waited for xdg-open";
  std::ofstream(dir_ + "/go") << "";
  while (!done) turn();
  caller.join();
  poster.join();
  EXPECT_TRUE(opened) << opened.error();
}

// A page whose web process ends loads again after a pause that doubles with each quick
// death in a row; after four it waits until it is asked for.
TEST(ReloadSchedule, QuickDeathsPauseLongerThenWait) {
  using namespace std::chrono_literals;
  using std::chrono::milliseconds;
  struct Step {
    const char* what;
    std::chrono::seconds alive;  // from its load to its death
    bool asked;                  // the popover opened (a load) before it
    std::optional<milliseconds> pause;
  } steps[] = {
      {"first death", 1s, false, 500ms},
      {"second quick", 1s, false, 1000ms},
      {"third quick", 9s, false, 2000ms},
      {"fourth quick", 0s, false, 4000ms},
      {"fifth quick waits", 1s, false, std::nullopt},
      {"asked for, a new series", 1s, true, 500ms},
      {"after a long life, a new series", 11s, false, 500ms},
      {"quick again", 2s, false, 1000ms},
      {"at ten seconds no longer quick", 10s, false, 500ms},
  };
  ReloadSchedule schedule;
  auto now = ReloadSchedule::Clock::now();
  for (const auto& step : steps) {
    if (step.asked) schedule.asked();
    schedule.load_began(now);
    now += step.alive;
    EXPECT_EQ(schedule.ended(now), step.pause) << step.what;
    now += 5s;
  }
}

}  // namespace

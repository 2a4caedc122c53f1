// "Ovik im Browser öffnen" (tray) and "Im Browser ↗" (page) start the user's browser
// (BROWSER, reached through xdg-open when the desktop registers no handler), which
// stays open as browsers do. The program waits for none of them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "program_test.hpp"
#include "x_session.hpp"

using namespace ovik::e2e;

namespace {

class OpenWeb : public ProgramTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_session_with_service("open-web-token"));
    if (IsSkipped()) return;
    // Notes the address and stays open; it ends with the program's process group.
    const std::string browser = session_->home() + "/browser";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened\"\n"
                           << "exec sleep 600\n";
    chmod(browser.c_str(), 0755);
    std::filesystem::create_directories(session_->home() + "/no-applications");
    program_env_["BROWSER"] = browser;
    program_env_["XDG_DATA_DIRS"] = session_->home() + "/no-applications";
    save_connected_settings();
    ASSERT_NO_FATAL_FAILURE(start_program());
  }

  // How many browsers were started.
  std::size_t opened() const {
    const std::string text = read_file(session_->home() + "/opened");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

TEST_F(OpenWeb, TheTrayItemLeavesTheProgramFreeWhileTheBrowserRuns) {
  ASSERT_NO_FATAL_FAILURE(click_tray("3"));
  ASSERT_NO_FATAL_FAILURE(wait_for_tray_menu());
  // "Ovik im Browser öffnen", the third entry.
  xdo({"key", "Down", "Down", "Down", "Return"});
  ASSERT_TRUE(eventually([&] { return opened() == 1; })) << read_file(log_);
  EXPECT_EQ(read_file(session_->home() + "/opened"), service_url_ + "\n");
  // The browser still runs, and the shortcut brings the popover. How soon is a figure
  // for the log, never judged: a loaded machine may take any time.
  const auto pressed = std::chrono::steady_clock::now();
  press_shortcut();
  ASSERT_TRUE(eventually([&] { return popover_shown(); })) << windows();
  std::cout << "popover shown "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - pressed)
                   .count()
            << " ms after the shortcut, the browser still open\n";
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  EXPECT_TRUE(program_.running());
}

}  // namespace

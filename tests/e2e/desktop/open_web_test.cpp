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

namespace {

// Started while its session bus hung (its daemon stopped for a while), the program keeps
// off that bus; what it starts for the user still gets the session's own: the browser,
// found by the desktop's default handler (GIO) or by xdg-open, has the bus as the session
// has it. And once the bus goes on, the program holds its id there.
class OpenAfterAHungBus : public ProgramTest {
 protected:
  void SetUp() override {}  // each case starts its own session
};

TEST_F(OpenAfterAHungBus, TheBrowserHasTheSessionsBus) {
  for (const bool desktop_handler : {true, false}) {
    SCOPED_TRACE(desktop_handler ? "the desktop's handler" : "xdg-open");
    ASSERT_NO_FATAL_FAILURE(start_session());
    const std::string home = session_->home();
    const std::string browser = home + "/browser";
    std::ofstream(browser) << "#!/bin/sh\n"
                           << "echo \"${DBUS_SESSION_BUS_ADDRESS-unset} ${NO_AT_BRIDGE-unset}\""
                           << " >> \"$HOME/opened\"\nexec sleep 600\n";
    chmod(browser.c_str(), 0755);
    std::filesystem::create_directories(home + "/no-applications");
    program_env_ = {{"XDG_DATA_DIRS", home + "/no-applications"}};
    if (desktop_handler) {
      std::filesystem::create_directories(home + "/data/applications");
      std::ofstream(home + "/data/applications/test-browser.desktop")
          << "[Desktop Entry]\nType=Application\nName=Browser\nExec=" << browser << " %u\n"
          << "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
      std::ofstream(home + "/config/mimeapps.list")
          << "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
          << "x-scheme-handler/https=test-browser.desktop\n";
    } else {
      program_env_["BROWSER"] = browser;
    }
    session_->stop_bus();
    ASSERT_NO_FATAL_FAILURE(start_program());
    session_->continue_bus();

    ASSERT_NO_FATAL_FAILURE(click_tray("3"));
    ASSERT_NO_FATAL_FAILURE(wait_for_tray_menu());
    // "Ovik im Browser öffnen", the third entry.
    xdo({"key", "Down", "Down", "Down", "Return"});
    ASSERT_TRUE(eventually([&] {
      return read_file(home + "/opened").find('\n') != std::string::npos;
    })) << read_file(log_);
    EXPECT_EQ(read_file(home + "/opened"),
              session_->environment().at("DBUS_SESSION_BUS_ADDRESS") + " unset\n");

    // A start that its lock file leads to no one finds the program by its id on the bus.
    std::ofstream(home + "/config/com.rendamo.bar/instance.lock", std::ios::trunc).flush();
    Process second({OVIK_BAR_PATH}, program_environment(), home + "/second.log");
    const auto status = second.wait_for_exit(kPatience);
    ASSERT_TRUE(status) << "a second copy runs beside the program";
    EXPECT_EQ(*status, 0) << read_file(home + "/second.log");
    ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
    program_.stop();
  }
}

}  // namespace

// The browser sign-in in the whole program: the browser is the user's own (BROWSER,
// reached through xdg-open when the desktop registers no handler), it takes the focus
// from the popover, and the sign-in's outcome is shown either way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "loopback_http.hpp"
#include "program_test.hpp"
#include "x_session.hpp"

using namespace ovik::e2e;

namespace {

// Dark theme colours of the page: the header's pill with today's total, which only the
// main view shows.
const Rgb kPill{0x12, 0x3b, 0x37};
// The error banner: the danger colour at 14 % over the surface.
const Rgb kBanner{0x2e, 0x1d, 0x1f};

bool main_view(const Pixels& page) {
  return page.has_block(kPill, 40, 200, 12);
}

bool banner(const Pixels& page) {
  return page.has_block(kBanner, 200, 384, 20);
}

class BrowserSignIn : public ProgramTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_session_with_service(token_));
    if (IsSkipped()) return;
    // The stand-in browser notes the address it is given; the test then plays the
    // user's part in the browser. No desktop handler is registered, so the program
    // reaches it through xdg-open.
    const std::string browser = session_->home() + "/browser";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened\"\n"
                           << browser_then_;
    chmod(browser.c_str(), 0755);
    std::filesystem::create_directories(session_->home() + "/no-applications");
    program_env_["BROWSER"] = browser;
    program_env_["XDG_DATA_DIRS"] = session_->home() + "/no-applications";
    ASSERT_NO_FATAL_FAILURE(start_program());
  }

  // Opens the popover and starts the sign-in against the fake service; the address
  // the browser was given.
  std::string begin_sign_in() {
    press_shortcut();
    wait_until_popover_ready();
    // The server field, its two presets, then the browser sign-in.
    xdo({"key", "Tab", "ctrl+a", "type", "--delay", "1", service_url_});
    xdo({"key", "Tab", "Tab", "Tab", "space"});
    const std::string opened = session_->home() + "/opened";
    EXPECT_TRUE(eventually([&] { return !read_file(opened).empty(); })) << read_file(log_);
    std::string url = read_file(opened);
    return url.substr(0, url.find('\n'));
  }

  // The browser comes to the front: the popover loses the focus and hides.
  void browser_takes_focus() {
    pass_the_guard();
    auto panel = session_->find_window("panel", "panel");
    ASSERT_TRUE(panel) << windows();
    xdo({"windowfocus", *panel});
    ASSERT_TRUE(eventually([&] { return !popover_shown(); })) << windows();
  }

  const std::string token_ = "sign-in-token";
  // What the stand-in browser does after it noted the address.
  std::string browser_then_;
};

TEST_F(BrowserSignIn, CancelledInTheBrowserComesForwardAndKeepsItsMessage) {
  const std::string authorize = begin_sign_in();
  ASSERT_NE(authorize.find("/oauth/authorize?"), std::string::npos) << authorize;
  ASSERT_NO_FATAL_FAILURE(browser_takes_focus());

  // The user cancels at the service, which sends the browser back with an error.
  auto query = query_of(authorize);
  http_request("GET", query["redirect_uri"] + "?error=access_denied&state=" + query["state"]);

  // The popover comes forward by itself with "Anmeldung abgebrochen (access_denied).".
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  EXPECT_TRUE(eventually([&] { return banner(capture_popover()); })) << "no message";
  session_->screenshot(output_dir() + "/sign-in-cancelled.png");

  // Hidden and shown again (each show refreshes), the message stays until the user acts.
  for (int round = 0; round < 2; ++round) {
    pass_the_guard();
    click_tray("1");
    ASSERT_TRUE(eventually([&] { return !popover_shown(); }));
    click_tray("1");
    ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
    EXPECT_TRUE(banner(capture_popover())) << "the message went in round " << round;
  }
  EXPECT_EQ(read_file(settings_file()).find(token_), std::string::npos);
}

TEST_F(BrowserSignIn, ApprovedConnectsAndTheFirstFrameShownIsTheMainView) {
  const std::string authorize = begin_sign_in();
  ASSERT_NO_FATAL_FAILURE(browser_takes_focus());

  // Every frame the popover shows from now on, to see the first one.
  const std::string frames = session_->home() + "/frames";
  std::filesystem::create_directories(frames);
  Process watch({OVIK_FRAME_WATCH_PATH, window_, frames}, session_->environment(),
                session_->home() + "/watch.out");
  ASSERT_TRUE(eventually([&] {
    return read_file(session_->home() + "/watch.out").find("watching") != std::string::npos;
  }));

  // The user approves: the service sends the browser on to the program's listener.
  const HttpAnswer approved = http_request("GET", authorize);
  ASSERT_EQ(approved.status, 302) << approved.head;
  http_request("GET", approved.header("Location").value_or(""));

  // Connected with the token the service itself issued, the main view comes forward.
  EXPECT_TRUE(eventually([&] {
    return read_file(settings_file()).find(token_) != std::string::npos;
  })) << read_file(settings_file());
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  ASSERT_TRUE(eventually([&] { return main_view(capture_popover()); })) << "no main view";
  watch.stop();

  // The first drawn frame already shows it: the state pushed while the popover was
  // hidden was rendered before the window mapped.
  Pixels first;
  std::string file;
  for (int i = 0; i < 50 && first.colours() < 16; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/frame-%03d.ppm", i);
    file = frames + name;
    first = Pixels::from_ppm(read_file(file));
    if (first.empty()) break;
  }
  ASSERT_FALSE(first.empty()) << "no frame was drawn";
  if (!main_view(first)) {
    std::filesystem::copy_file(file, output_dir() + "/sign-in-first-frame.ppm",
                               std::filesystem::copy_options::overwrite_existing);
    ADD_FAILURE() << "the first frame shows the page as it was before";
  }
}

// A browser that gives up after it ran a while: xdg-open ends with a failure long after
// it started the browser.
class FailingBrowserSignIn : public BrowserSignIn {
 protected:
  FailingBrowserSignIn() { browser_then_ = "sleep 2\nexit 1\n"; }
};

TEST_F(FailingBrowserSignIn, EndsTheWaitWithItsMessage) {
  const std::string authorize = begin_sign_in();
  ASSERT_NE(authorize.find("/oauth/authorize?"), std::string::npos) << authorize;
  // The message comes, not the three minutes of "Warte auf Freigabe im Browser…", and
  // the listener is closed.
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  EXPECT_TRUE(eventually([&] { return banner(capture_popover()); })) << "no message";
  session_->screenshot(output_dir() + "/sign-in-browser-failed.png");
  EXPECT_EQ(http_request("GET", query_of(authorize)["redirect_uri"]).status, 0);
  EXPECT_EQ(read_file(settings_file()).find(token_), std::string::npos);
}

}  // namespace

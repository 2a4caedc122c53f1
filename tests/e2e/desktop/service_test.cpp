// The whole program against the fake service: connect through the page, start a
// timer from the composer, stop it from the tray menu, Escape.
#include <gtest/gtest.h>

#include "program_test.hpp"
#include "x_session.hpp"

using namespace ovik::e2e;

namespace {

class WithService : public ProgramTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_session_with_service(token_));
    if (IsSkipped()) return;
    url_ = service_url_;
    ASSERT_NO_FATAL_FAILURE(start_program());
  }
  std::string service_state() {
    return service_request("GET", "/api/v1/desktop/state");
  }

  const std::string token_ = "e2e-token";
  std::string url_;
};

TEST_F(WithService, ConnectWithTokenThenStartAndStopATimer) {
  ASSERT_NO_FATAL_FAILURE(click_tray("1"));
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  session_->screenshot(output_dir() + "/connect-view.png");

  // The connect view by keyboard, in the page's order: the server field, its two preset
  // addresses, the browser sign-in, the token section and in it the token field and its
  // button. Keys reach the page in the order typed; a click may overtake typed keys.
  // Few and quick calls: until the page keeps typed input across a state update, one
  // arriving in between undoes the form ("type" takes all its arguments as text).
  xdo({"key", "Tab", "ctrl+a", "type", "--delay", "1", url_});
  xdo({"key", "Tab", "Tab", "Tab", "Tab", "space", "Tab", "type", "--delay", "1", token_});
  xdo({"key", "Tab", "space"});
  const std::string settings = settings_file();
  ASSERT_TRUE(eventually([&] { return read_file(settings).find(token_) != std::string::npos; }))
      << read_file(settings);
  EXPECT_NE(read_file(settings).find(url_), std::string::npos);
  session_->screenshot(output_dir() + "/main-view.png");

  // Shown again, the composer has the focus: a timer started from it reaches the service.
  ASSERT_NO_FATAL_FAILURE(reopen_popover());
  xdo({"type", "Lauf aus dem Test"});
  xdo({"key", "Return"});
  ASSERT_TRUE(eventually([&] {
    return service_state().find("\"description\":\"Lauf aus dem Test\"") != std::string::npos;
  })) << service_state();
  session_->screenshot(output_dir() + "/running-timer.png");

  // Escape in the page hides the popover.
  xdo({"key", "Escape"});
  ASSERT_TRUE(eventually([&] { return !popover_shown(); }));

  // The tray menu's second item stops the running timer at the service.
  ASSERT_NO_FATAL_FAILURE(click_tray("3"));
  ASSERT_NO_FATAL_FAILURE(wait_for_tray_menu());
  xdo({"key", "Down", "Down", "Return"});
  EXPECT_TRUE(eventually([&] {
    return service_state().find("\"running\":null") != std::string::npos;
  })) << service_state();
  EXPECT_FALSE(popover_shown());
}

}  // namespace

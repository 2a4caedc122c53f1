// Escape hides the popover and is used up there, and so are the shortcut's modifiers: the
// keys typed after the popover is shown again all reach the page.
#include <gtest/gtest.h>

#include <string>

#include "program_test.hpp"
#include "x_session.hpp"

using namespace ovik::e2e;

namespace {

class EscapeKey : public ProgramTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_session_with_service("escape-token"));
    if (IsSkipped()) return;
    save_connected_settings();
    ASSERT_NO_FATAL_FAILURE(start_program());
  }

  // Types `text` and Return into the popover: the service's timer has the whole text.
  void expect_typed_line_starts(const std::string& text) {
    session_->run({"xdotool", "type", text});
    session_->run({"xdotool", "key", "Return"});
    std::string state;
    EXPECT_TRUE(eventually([&] {
      state = service_request("GET", "/api/v1/desktop/state");
      return state.find(R"("running":{)") != std::string::npos;
    })) << state;
    EXPECT_NE(state.find(R"("description":")" + text + "\""), std::string::npos) << state;
  }
};

TEST_F(EscapeKey, KeysTypedAfterReopeningAllReachThePage) {
  press_shortcut();
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  session_->run({"xdotool", "key", "Escape"});
  ASSERT_TRUE(eventually([&] { return !popover_shown(); })) << windows();

  // Shown again, the composer has the focus; the whole text starts the timer.
  press_shortcut();
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  expect_typed_line_starts("w12610");
}

// The shortcut's Ctrl and Shift reach the page before the program takes its letter and
// hides the popover: whatever becomes of them, the keys typed after the next show all
// reach the page.
TEST_F(EscapeKey, KeysTypedAfterTheShortcutHidAndShowedAllReachThePage) {
  press_shortcut();
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  ASSERT_NO_FATAL_FAILURE(reopen_popover());
  expect_typed_line_starts("w12611");
}

}  // namespace

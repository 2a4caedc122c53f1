// A select's option list is the toolkit's menu, which the page's style sheet cannot
// reach: it follows the program's theme through the toolkit's dark preference.
#include <gtest/gtest.h>

#include "program_test.hpp"
#include "x_session.hpp"

using namespace ovik::e2e;

namespace {

class Theme : public ProgramTest {
 protected:
  void SetUp() override { start_connected("theme-token", "dark"); }

  // Opens the composer's project select (next after the composer) and reads its list.
  double list_brightness() {
    reopen_popover();
    xdo({"key", "Tab", "space"});
    std::optional<std::string> list;
    EXPECT_TRUE(eventually([&] { return (list = menu_window("COMBO")).has_value(); })) << windows();
    if (!list) return -1;
    Pixels pixels;
    EXPECT_TRUE(eventually([&] { return !(pixels = session_->capture(*list)).empty(); }));
    xdo({"key", "Escape"});
    EXPECT_TRUE(eventually([&] { return !menu_window("COMBO"); })) << windows();
    return pixels.brightness();
  }
};

TEST_F(Theme, TheOptionListFollowsTheThemeAtStartAndOnChange) {
  const double dark = list_brightness();
  session_->screenshot(output_dir() + "/option-list-dark.png");
  EXPECT_GE(dark, 0);
  EXPECT_LT(dark, 100) << "the option list is light in the dark theme";

  // The footer's theme switch, from the composer backwards: the header's settings,
  // refresh and workspace, out of the page and in again at its end, the web link.
  reopen_popover();
  xdo({"key", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab",
       "space"});
  ASSERT_TRUE(eventually([&] { return capture_popover().brightness() > 150; }))
      << "the page did not switch to the light theme";
  const double light = list_brightness();
  EXPECT_GT(light, 150) << "the option list is dark in the light theme";
}

}  // namespace

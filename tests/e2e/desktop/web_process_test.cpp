// The page's web process ends (a crash, the memory limit, a kill): the popover must not
// stay blank until the program is started again.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "program_test.hpp"
#include "x_session.hpp"

using namespace ovik::e2e;

namespace {

// The program's child processes running this executable (by its short name).
std::vector<pid_t> children(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = read_file(entry.path().string() + "/stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    const pid_t ppid = std::atoi(stat.c_str() + close + 4);  // ") S ppid"
    if (ppid == parent && name.rfind(comm, 0) == 0) found.push_back(std::stoi(stat));
  }
  return found;
}

class WebProcess : public ProgramTest {
 protected:
  void SetUp() override { start_connected("web-process-token"); }
};

TEST_F(WebProcess, KilledThePageComesBackAndStartsATimer) {
  // The page is up (shown once and drawn), and hidden again.
  ASSERT_NO_FATAL_FAILURE(reopen_popover());
  pass_the_guard();
  press_shortcut();
  ASSERT_TRUE(eventually([&] { return !popover_shown(); }));

  std::vector<pid_t> pages;
  ASSERT_TRUE(eventually([&] {
    pages = children(program_.pid(), "WebKitWebProcess");
    return pages.size() == 1;
  })) << pages.size() << " web processes";
  ASSERT_EQ(kill(pages[0], SIGKILL), 0);

  press_shortcut();
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  // Shown once more: the composer takes the focus in the page booted anew.
  ASSERT_NO_FATAL_FAILURE(reopen_popover());
  xdo({"type", "Nach dem Absturz"});
  xdo({"key", "Return"});
  EXPECT_TRUE(eventually([&] {
    return service_request("GET", "/api/v1/desktop/state")
               .find("\"description\":\"Nach dem Absturz\"") != std::string::npos;
  })) << read_file(log_);
}

}  // namespace

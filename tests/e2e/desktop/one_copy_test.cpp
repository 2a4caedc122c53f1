// One running copy: a second start (the autostart entry and a start by hand) hands over
// to the running copy, which shows its popover, and ends. Two copies would each write
// the settings file from their own memory and undo each other's changes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "program_test.hpp"
#include "x_session.hpp"

using namespace ovik::e2e;

namespace {

class OneCopy : public ProgramTest {
 protected:
  void SetUp() override {}  // each test starts its session its own way
  // Starts another copy of the program with this environment and waits for its end.
  std::optional<int> second_start(const std::map<std::string, std::string>& env) {
    Process second({OVIK_BAR_PATH}, env, session_->home() + "/second.log");
    return second.wait_for_exit(kPatience);
  }

  void expect_handed_over(const std::map<std::string, std::string>& second_env) {
    const auto status = second_start(second_env);
    ASSERT_TRUE(status) << "the second copy still runs\n" << read_file(session_->home() + "/second.log");
    EXPECT_EQ(*status, 0) << read_file(session_->home() + "/second.log");
    // The first copy shows its popover, with the focus, and keeps its one tray icon.
    ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
    EXPECT_EQ(session_->find_windows("Ovik Bar", "ovik-tray").size(), 1u) << windows();
    EXPECT_TRUE(program_.running());
  }
};

// Without a session bus, a lock in the settings folder finds the running copy.
TEST_F(OneCopy, WithoutASessionBusTheLockHandsOver) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  ASSERT_NO_FATAL_FAILURE(start_program());
  // The lock made the settings folder: the user's own, as the settings file makes it.
  struct stat folder {};
  ASSERT_EQ(stat(std::filesystem::path(settings_file()).parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  ASSERT_NO_FATAL_FAILURE(expect_handed_over(program_environment()));

  // A copy that ended without letting go (killed) leaves no lock behind.
  program_.stop();
  ASSERT_NO_FATAL_FAILURE(start_program());
  EXPECT_TRUE(program_.running());
}

// On a session bus the application id finds it, whatever settings folder the second
// start would use.
TEST_F(OneCopy, OnTheSessionBusTheApplicationIdHandsOver) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  const std::string bus_out = session_->home() + "/bus.address";
  Process bus({"dbus-daemon", "--session", "--nofork", "--print-address"}, session_->environment(),
              bus_out);
  ASSERT_TRUE(eventually([&] { return read_file(bus_out).find('\n') != std::string::npos; }))
      << read_file(bus_out);
  const std::string address = read_file(bus_out).substr(0, read_file(bus_out).find('\n'));
  program_env_["DBUS_SESSION_BUS_ADDRESS"] = address;
  ASSERT_NO_FATAL_FAILURE(start_program());

  auto env = program_environment();
  env["XDG_CONFIG_HOME"] = session_->home() + "/other-config";
  ASSERT_NO_FATAL_FAILURE(expect_handed_over(env));
  program_.stop();
}

}  // namespace

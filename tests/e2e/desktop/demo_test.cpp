// scripts/demo as a user runs it, its set-up steps already done: whatever the program
// writes, start with the system switched on among it, stays in the demo's own folder and
// goes with it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "program_test.hpp"
#include "x_session.hpp"

using namespace ovik::e2e;
namespace fs = std::filesystem;

namespace {

// Every path below the folders a program stores things in (the session's XDG folders,
// the machine-wide one among them).
std::set<std::string> stored_files(const std::string& home) {
  std::set<std::string> found;
  for (const char* dir : {"config", "cache", "data", "xdg-etc"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home + "/" + dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      found.insert(it->path().string());
    }
  }
  return found;
}

std::string listed(const std::set<std::string>& paths) {
  std::string text;
  for (const auto& path : paths) text += path + "\n";
  return text;
}

void write_program(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

class Demo : public ProgramTest {
 protected:
  void SetUp() override {
#ifndef OVIK_FAKE_SERVICE_PATH
    GTEST_SKIP() << "the fake service, the core or the front end is not part of this build";
#else
    ASSERT_NO_FATAL_FAILURE(start_session());
    // A checkout whose packages are installed and whose build is this one.
    const std::string root = session_->home() + "/checkout";
    fs::create_directories(root + "/scripts");
    fs::create_directories(root + "/bin");
    fs::create_directories(root + "/build");
    fs::copy_file(OVIK_DEMO_SCRIPT, root + "/scripts/demo");
    write_program(root + "/scripts/install-deps", "#!/bin/sh\nexit 0\n");
    write_program(root + "/bin/cmake", "#!/bin/sh\nexit 0\n");
    fs::create_directory_symlink(OVIK_BUILD_DIR, root + "/build/program");
    before_ = stored_files(session_->home());
    auto env = session_->environment();
    env["PATH"] = root + "/bin:" + std::getenv("PATH");
    program_ = Process({"bash", root + "/scripts/demo"}, env, log_);
    ASSERT_NO_FATAL_FAILURE(find_program_windows());
    const std::string out = read_file(log_);
    const auto at = out.find("settings in ");
    ASSERT_NE(at, std::string::npos) << out;
    demo_ = out.substr(at + 12, out.find("/config", at) - at - 12);
#endif
  }

  // The autostart entries below a folder.
  static std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == "Ovik Bar.desktop") found.insert(it->path().string());
    }
    return found;
  }

  std::set<std::string> before_;
  std::string demo_;
};

TEST_F(Demo, StartWithTheSystemAndTheWebViewsFilesStayInTheDemosFolder) {
  ASSERT_FALSE(demo_.empty());
  ASSERT_NO_FATAL_FAILURE(reopen_popover());
  // The header's settings button, then the settings view's switch after its back button.
  xdo({"key", "shift+Tab", "space"});
  static constexpr Rgb kDisconnectTint{53, 38, 38};
  ASSERT_TRUE(eventually([&] { return capture_popover().has_block(kDisconnectTint, 300, 400, 20); }))
      << "the settings view was not drawn";
  xdo({"key", "Tab", "Tab", "space"});
  ASSERT_TRUE(eventually([&] {
    return !entries(demo_).empty() || !entries(session_->home()).empty();
  })) << read_file(log_);
  EXPECT_EQ(listed(entries(session_->home())), "");

  // Quit from the tray menu, its last entry.
  ASSERT_NO_FATAL_FAILURE(click_tray("3"));
  ASSERT_NO_FATAL_FAILURE(wait_for_tray_menu());
  xdo({"key", "Up", "Return"});
  EXPECT_EQ(program_.wait_for_exit(kPatience), 0) << read_file(log_);
  EXPECT_FALSE(fs::exists(demo_)) << "the demo left its folder behind";
  std::set<std::string> written;
  for (const auto& path : stored_files(session_->home())) {
    if (!before_.contains(path)) written.insert(path);
  }
  EXPECT_EQ(listed(written), "") << "written outside the demo's folder";
}

}  // namespace

// One running copy: a second start (the autostart entry and a start by hand) hands over
// to the running copy, which shows its popover, and ends. Two copies would each write
// the settings file from their own memory and undo each other's changes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "program_test.hpp"
#include "x_session.hpp"

using namespace ovik::e2e;

namespace {

// The lock's own road is tested without a session bus, where the bus would find the
// running copy all the same.
class OneCopy : public ProgramTest {
 protected:
  void SetUp() override {}  // each test starts its session its own way
  // Starts another copy of the program with this environment and waits for its end.
  std::optional<int> second_start(const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv = program_wrapper_;
    argv.push_back(OVIK_BAR_PATH);
    Process second(argv, env, session_->home() + "/second.log");
    return second.wait_for_exit(kPatience);
  }
  std::string second_log() const { return read_file(session_->home() + "/second.log"); }

  // The second start ends with status 1 and says why; the first copy runs on.
  void expect_unreachable(const std::string& what) {
    std::filesystem::remove(session_->home() + "/second.log");
    const auto status = second_start(program_environment());
    ASSERT_TRUE(status) << what << ": the second copy still runs\n" << second_log();
    EXPECT_EQ(*status, 1) << what << "\n" << second_log();
    EXPECT_NE(second_log().find("another copy is running but could not be reached"),
              std::string::npos)
        << what << "\n"
        << second_log();
    EXPECT_TRUE(program_.running()) << what;
  }

  std::string lock_file() const {
    return (std::filesystem::path(settings_file()).parent_path() / "instance.lock").string();
  }
  static std::string host() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
  }
  // What names a process for its life, as the lock's third line: the boot, its pid
  // namespace and its start time.
  static std::string life_line(pid_t pid) {
    std::string boot;
    std::ifstream("/proc/sys/kernel/random/boot_id") >> boot;
    struct stat ns {};
    EXPECT_EQ(stat(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), &ns), 0);
    const std::string stat_line = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat_line.substr(stat_line.rfind(')') + 2));
    std::string start;
    for (int field = 3; field <= 22; ++field) fields >> start;
    return boot + " " + std::to_string(ns.st_ino) + " " + start + "\n";
  }
  // The pid of a process that has ended: free, or some later process's.
  static pid_t ended_pid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
  }

  void hide_popover() {
    if (!popover_shown()) return;
    pass_the_guard();
    press_shortcut();
    ASSERT_TRUE(eventually([&] { return !popover_shown(); })) << windows();
  }
  // A command that runs the rest of its arguments with this folder mounted read-only
  // (which stops root too), in a mount namespace of their own.
  std::vector<std::string> read_only(const std::string& folder) const {
    return {"unshare",
            geteuid() == 0 ? "-m" : "-rm",
            "sh",
            "-c",
            "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && "
            "shift && exec \"$@\"",
            "sh",
            folder};
  }

  // The holder's name in the lock file, once the running copy has written it.
  std::string named_holder() {
    const std::string named = std::to_string(program_.pid()) + "\n";
    EXPECT_TRUE(eventually([&] { return read_file(lock_file()).rfind(named, 0) == 0; }))
        << read_file(lock_file());
    return read_file(lock_file());
  }

  void expect_handed_over(const std::map<std::string, std::string>& second_env) {
    const auto status = second_start(second_env);
    ASSERT_TRUE(status) << "the second copy still runs\n"
                        << read_file(session_->home() + "/second.log");
    EXPECT_EQ(*status, 0) << read_file(session_->home() + "/second.log");
    // The first copy shows its popover, with the focus, and keeps its one tray icon.
    ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
    EXPECT_EQ(session_->find_windows("Ovik Bar", "ovik-tray").size(), 1u) << windows();
    EXPECT_TRUE(program_.running());
  }
};

// Without a session bus, a lock in the settings folder finds the running copy.
TEST_F(OneCopy, WithoutASessionBusTheLockHandsOver) {
  ASSERT_NO_FATAL_FAILURE(start_session(false));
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
  ASSERT_NO_FATAL_FAILURE(start_program());

  auto env = program_environment();
  env["XDG_CONFIG_HOME"] = session_->home() + "/other-config";
  ASSERT_NO_FATAL_FAILURE(expect_handed_over(env));
  program_.stop();
}

// The lock names a process that is not the running copy: another program of the user
// (SIGUSR2 would end it), the running copy's pid as another host sharing the folder would
// write it or as an ended copy named it. The second start signals none of them and ends
// with status 1; the earlier format, a pid alone, still reaches the running copy.
TEST_F(OneCopy, ASecondStartSignalsOnlyThisProgramOnThisHost) {
  ASSERT_NO_FATAL_FAILURE(start_session(false));
  ASSERT_NO_FATAL_FAILURE(start_program());
  const std::string named = std::to_string(program_.pid()) + "\n" + host() + "\n";
  ASSERT_TRUE(eventually([&] { return read_file(lock_file()).rfind(named, 0) == 0; }))
      << read_file(lock_file());
  // Then what names it for its life: the boot, its pid namespace, its start time.
  const std::string life = read_file(lock_file()).substr(named.size());
  std::string boot;
  std::ifstream("/proc/sys/kernel/random/boot_id") >> boot;
  EXPECT_EQ(life.rfind(boot + " ", 0), 0u) << life;
  EXPECT_EQ(std::count(life.begin(), life.end(), ' '), 2) << life;
  const std::string ended_life = life.substr(0, life.rfind(' ')) + " 1\n";

  Process other({"sleep", "600"}, session_->environment());
  const std::string other_pid = std::to_string(other.pid()) + "\n";
  const struct {
    const char* what;
    std::string holder;
  } unreachable[] = {
      {"another program of the user", other_pid + host() + "\n"},
      {"another program of the user, with the copy's life", other_pid + host() + "\n" + life},
      {"another program of the user, named for its own life",
       other_pid + host() + "\n" + life_line(other.pid())},
      {"another host", std::to_string(program_.pid()) + "\nelsewhere.example\n"},
      {"an ended copy's life", named + ended_life},
  };
  for (const auto& c : unreachable) {
    std::ofstream(lock_file(), std::ios::trunc) << c.holder;
    ASSERT_NO_FATAL_FAILURE(expect_unreachable(c.what));
    EXPECT_TRUE(other.running()) << c.what << ": the other program was signalled";
  }
  EXPECT_FALSE(popover_shown());
  std::ofstream(lock_file(), std::ios::trunc) << program_.pid() << "\n";
  ASSERT_NO_FATAL_FAILURE(expect_handed_over(program_environment()));
}

// A settings folder that cannot be written (here a read-only mount of it, which stops
// root too) still lets one copy run: the first locks it and names itself in its private
// folder, and a second start hands over to it, whatever the earlier copy's file names.
TEST_F(OneCopy, AReadOnlySettingsFolderStillGuards) {
  ASSERT_NO_FATAL_FAILURE(start_session(false));
  const std::string folder = std::filesystem::path(settings_file()).parent_path().string();
  std::filesystem::create_directories(folder);
  std::ofstream(lock_file()) << ended_pid() << "\n" << host() << "\n";
  const std::string earlier = read_file(lock_file());
  program_wrapper_ = read_only(folder);
  std::vector<std::string> probe = program_wrapper_;
  probe.insert(probe.end(), {"sh", "-c", "! touch \"$0/probe\" 2>/dev/null", folder});
  if (!session_->call(probe).ok()) GTEST_SKIP() << "no read-only mount here";

  ASSERT_NO_FATAL_FAILURE(start_program());
  {
    SCOPED_TRACE("the lock file of an earlier copy");
    ASSERT_NO_FATAL_FAILURE(expect_handed_over(program_environment()));
  }
  EXPECT_EQ(read_file(lock_file()), earlier);

  // And without any lock file in the folder.
  program_.stop();
  std::filesystem::remove(lock_file());
  ASSERT_NO_FATAL_FAILURE(start_program());
  SCOPED_TRACE("no lock file");
  ASSERT_NO_FATAL_FAILURE(expect_handed_over(program_environment()));
}

// A lock file that is a link to a file of the user's (or a second name of it): the
// program neither follows nor writes it; the folder guards all the same, the running
// copy named in its private folder, and a second start hands over to it.
TEST_F(OneCopy, ALinkedLockFileIsNeverWritten) {
  ASSERT_NO_FATAL_FAILURE(start_session(false));
  std::filesystem::create_directories(std::filesystem::path(lock_file()).parent_path());
  const std::string notes = session_->home() + "/notes.txt";
  std::ofstream(notes) << "precious notes";
  std::filesystem::create_symlink(notes, lock_file());

  ASSERT_NO_FATAL_FAILURE(start_program());
  EXPECT_EQ(read_file(notes), "precious notes");
  ASSERT_NO_FATAL_FAILURE(expect_handed_over(program_environment()));
  EXPECT_EQ(read_file(notes), "precious notes");
  EXPECT_TRUE(std::filesystem::is_symlink(lock_file()));
}

// Without a session bus, the running copy is found by what names it for its whole life:
// a second start under another host name (a laptop renamed on a new network) and one
// after the binary was replaced by a rename (an upgrade) both hand over.
TEST_F(OneCopy, TheHolderIsFoundAfterAHostNameChangeAndAnUpgrade) {
  ASSERT_NO_FATAL_FAILURE(start_session(false));
  // The program runs from a copy that the upgrade replaces.
  const std::string program = session_->home() + "/bin/ovik-bar";
  std::filesystem::create_directories(session_->home() + "/bin");
  std::filesystem::copy_file(OVIK_BAR_PATH, program);
  program_wrapper_ = {"sh", "-c", "exec \"$0\"", program};
  ASSERT_NO_FATAL_FAILURE(start_program());

  // The second start in a host name namespace of its own, under another name.
  const std::vector<std::string> renamed = {"unshare",
                                            geteuid() == 0 ? "-u" : "-ru",
                                            "sh",
                                            "-c",
                                            "hostname renamed.example && exec \"$0\"",
                                            program};
  std::vector<std::string> probe = renamed;
  probe[4] = "hostname renamed.example && test \"$(hostname)\" = renamed.example";
  if (!session_->call(probe).ok()) GTEST_SKIP() << "no host name namespace here";
  program_wrapper_ = renamed;
  ASSERT_NO_FATAL_FAILURE(expect_handed_over(program_environment()));

  ASSERT_NO_FATAL_FAILURE(hide_popover());
  std::filesystem::copy_file(OVIK_BAR_PATH, program + ".new");
  std::filesystem::rename(program + ".new", program);
  program_wrapper_ = {"sh", "-c", "exec \"$0\"", program};
  ASSERT_NO_FATAL_FAILURE(expect_handed_over(program_environment()));
}

// A copy started with the second start's signal blocked (by whoever started it, or by
// itself before it executed itself anew, so that a signal arriving meanwhile waits)
// still hears it once it holds the lock: every thread it makes inherits the block.
TEST_F(OneCopy, ACopyStartedWithTheSignalBlockedHearsASecondStart) {
  ASSERT_NO_FATAL_FAILURE(start_session(false));
  program_wrapper_ = {"perl", "-MPOSIX", "-e",
                      "sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGUSR2)) or die; exec @ARGV"};
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(expect_handed_over(program_environment()));
}

// The settings folder cannot be made (missing, its parent read-only): the lock goes to
// a folder of the user's own in the runtime folder, and a second start hands over.
TEST_F(OneCopy, ASettingsFolderThatCannotBeMadeStillGuards) {
  ASSERT_NO_FATAL_FAILURE(start_session(false));
  const std::string parent = session_->home() + "/config";
  std::filesystem::create_directories(parent);
  program_wrapper_ = read_only(parent);
  std::vector<std::string> probe = program_wrapper_;
  probe.insert(probe.end(), {"sh", "-c", "! mkdir \"$0/probe\" 2>/dev/null", parent});
  if (!session_->call(probe).ok()) GTEST_SKIP() << "no read-only mount here";

  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(expect_handed_over(program_environment()));
  EXPECT_FALSE(std::filesystem::exists(parent + "/com.rendamo.bar"));
}

// The lock's file removed (as users do after a start that could not reach the running
// copy) or replaced by a rename (as sync and restore tools write files) while the
// program runs: a second start still finds the running copy, which shows its popover,
// and no second copy runs beside it.
TEST_F(OneCopy, ALockFileRemovedOrReplacedStillGuards) {
  ASSERT_NO_FATAL_FAILURE(start_session(false));
  const struct {
    const char* what;
    std::function<void(const std::string& named)> change;
  } cases[] = {
      {"removed", [&](const std::string&) { std::filesystem::remove(lock_file()); }},
      {"replaced by a rename",
       [&](const std::string& named) {
         std::ofstream(lock_file() + ".sync") << named;
         std::filesystem::rename(lock_file() + ".sync", lock_file());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(start_program());
    c.change(named_holder());
    ASSERT_NO_FATAL_FAILURE(expect_handed_over(program_environment()));
    // And the start after it too.
    ASSERT_NO_FATAL_FAILURE(hide_popover());
    ASSERT_NO_FATAL_FAILURE(expect_handed_over(program_environment()));
    program_.stop();
  }
}

// A session bus that hangs (its daemon stopped) never hangs a start: past a short wait
// for the bus the lock decides alone. A second start reaches the running copy, and a
// first start with the bus still stopped runs.
TEST_F(OneCopy, AStoppedSessionBusNeverHangsAStart) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  ASSERT_NO_FATAL_FAILURE(start_program());
  session_->stop_bus();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(expect_handed_over(program_environment()));
  std::cout << "a second start with the bus stopped ended after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms" << std::endl;

  program_.stop();
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(expect_handed_over(program_environment()));

  // Where the lock does not reach the running copy, the start asks the bus, which hangs:
  // it ends all the same.
  ASSERT_NO_FATAL_FAILURE(hide_popover());
  Process other({"sleep", "600"}, session_->environment());
  named_holder();
  std::ofstream(lock_file(), std::ios::trunc)
      << other.pid() << "\n" << host() << "\n" << life_line(other.pid());
  ASSERT_NO_FATAL_FAILURE(expect_unreachable("a lock file naming another program"));
  EXPECT_TRUE(other.running());
  session_->continue_bus();
}

}  // namespace

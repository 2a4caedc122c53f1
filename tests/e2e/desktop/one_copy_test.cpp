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

  // Every file under these folders with its size and time of change, one a line.
  static std::string files_in(const std::vector<std::string>& folders) {
    std::string listing;
    for (const auto& folder : folders) {
      std::error_code error;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        struct stat st {};
        if (lstat(entry.path().c_str(), &st) != 0) continue;
        listing += entry.path().string() + " " + std::to_string(st.st_size) + " " +
                   std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                   "\n";
      }
    }
    return listing;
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

// Where the lock cannot lead a second start to the running copy (its file names another
// program), the session bus does: the copy holds its id there.
TEST_F(OneCopy, WhereTheLockCannotReachTheCopyTheBusHandsOver) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  ASSERT_NO_FATAL_FAILURE(start_program());
  Process other({"sleep", "600"}, session_->environment());
  named_holder();
  std::ofstream(lock_file(), std::ios::trunc)
      << other.pid() << "\n" << host() << "\n" << life_line(other.pid());
  ASSERT_NO_FATAL_FAILURE(expect_handed_over(program_environment()));
  EXPECT_TRUE(other.running());
}

// Copies count as one when they share the settings folder. One with settings of its own
// (as the demo runs) runs beside a running copy, with and without a session bus, with a
// tray icon of its own, and writes nothing outside its own folders.
TEST_F(OneCopy, ACopyWithOtherSettingsRunsBeside) {
  for (const bool bus : {true, false}) {
    SCOPED_TRACE(bus ? "on a session bus" : "without a session bus");
    ASSERT_NO_FATAL_FAILURE(start_session(bus));
    ASSERT_NO_FATAL_FAILURE(start_program());
    const std::string own = session_->home() + "/demo";
    auto env = program_environment();
    for (const char* dir : {"config", "etc", "cache", "data"}) {
      std::filesystem::create_directories(own + "/" + dir);
    }
    env["XDG_CONFIG_HOME"] = own + "/config";
    env["XDG_CONFIG_DIRS"] = own + "/etc";
    env["XDG_CACHE_HOME"] = own + "/cache";
    env["XDG_DATA_HOME"] = own + "/data";
    // Where a copy writes outside its own folders, if anywhere: the settings and
    // autostart folders of the session's copy, the machine-wide ones, the private lock
    // folder.
    const std::vector<std::string> others = {session_->home() + "/config",
                                             session_->home() + "/xdg-etc",
                                             session_->home() + "/com.rendamo.bar"};
    const std::string before = files_in(others);
    Process demo({OVIK_BAR_PATH}, env, session_->home() + "/demo.log");
    EXPECT_TRUE(eventually([&] {
      return session_->find_windows("Ovik Bar", "ovik-tray").size() == 2 || !demo.running();
    })) << windows();
    EXPECT_TRUE(demo.running()) << read_file(session_->home() + "/demo.log");
    EXPECT_TRUE(program_.running());
    EXPECT_EQ(session_->find_windows("Ovik Bar", "ovik-tray").size(), 2u) << windows();
    EXPECT_TRUE(std::filesystem::exists(own + "/config/com.rendamo.bar/instance.lock"));
    EXPECT_EQ(files_in(others), before);
    EXPECT_FALSE(popover_shown());
    EXPECT_EQ(toolkit_complaints(read_file(session_->home() + "/demo.log")), "");
    demo.stop();
    program_.stop();
  }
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

// Another program's lock on the settings folder (flock(1) running a command): a start
// signals no process that is not this program, whatever the lock file names, and ends
// with status 1, saying what holds the lock.
TEST_F(OneCopy, AnotherProgramsLockIsNamedNotSignalled) {
  ASSERT_NO_FATAL_FAILURE(start_session(false));
  const std::string folder = std::filesystem::path(settings_file()).parent_path().string();
  std::filesystem::create_directories(folder);
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "the lock file names it" : "no lock file");
    Process locker({"flock", "-s", folder, "sleep", "600"}, session_->environment());
    ASSERT_TRUE(eventually([&] {
      return read_file("/proc/locks").find(" " + std::to_string(locker.pid()) + " ") !=
             std::string::npos;
    }));
    std::filesystem::remove(lock_file());
    if (named) {
      std::ofstream(lock_file()) << locker.pid() << "\n" << host() << "\n"
                                 << life_line(locker.pid());
    }
    std::filesystem::remove(session_->home() + "/second.log");
    const auto status = second_start(program_environment());
    ASSERT_TRUE(status) << second_log();
    EXPECT_EQ(*status, 1) << second_log();
    EXPECT_EQ(second_log().rfind("another copy is running but could not be reached", 0), 0u)
        << second_log();
    EXPECT_NE(second_log().find("process " + std::to_string(locker.pid()) + " (flock)"),
              std::string::npos)
        << second_log();
    EXPECT_TRUE(locker.running()) << "the other program was signalled";
  }
}

// A restart record that no image of this program handed over (set by hand, or by another
// program): the start adopts no lock that is not its own and closes nothing the record
// names. Another copy's lock descriptors leave the start a second start of that copy;
// numbers out of range or negative refuse the whole record.
TEST_F(OneCopy, ARestartRecordGivesAStartNothingButItsOwn) {
  ASSERT_NO_FATAL_FAILURE(start_session(false));
  ASSERT_NO_FATAL_FAILURE(start_program());
  named_holder();
  std::string locks;
  std::error_code error;
  const std::string fdinfo = "/proc/" + std::to_string(program_.pid()) + "/fdinfo";
  for (const auto& entry : std::filesystem::directory_iterator(fdinfo, error)) {
    if (read_file(entry.path().string()).find("FLOCK") != std::string::npos)
      locks += (locks.empty() ? "" : ",") + entry.path().filename().string();
  }
  ASSERT_FALSE(locks.empty());
  // Takes the running copy's descriptors (pidfd_getfd) and starts the program with them.
  program_wrapper_ = {
      "python3", "-c",
      "import ctypes, os, sys\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "pidfd = libc.syscall(434, int(sys.argv[1]), 0)\n"
      "fds = [libc.syscall(438, pidfd, int(fd), 0) for fd in sys.argv[2].split(',')]\n"
      "if pidfd < 0 or min(fds) < 0: sys.exit(77)\n"
      "for fd in fds: os.set_inheritable(fd, True)\n"
      "os.environ['OVIK_BAR_RESTART'] = '0 0 - - ' + ','.join(map(str, fds))\n"
      "os.execv(sys.argv[3], sys.argv[3:])\n",
      std::to_string(program_.pid()), locks};
  {
    SCOPED_TRACE("another copy's lock descriptors");
    const auto status = second_start(program_environment());
    ASSERT_TRUE(status) << "the start runs beside the running copy\n" << second_log();
    if (*status == 77) GTEST_SKIP() << "no pidfd_getfd here";
    EXPECT_EQ(*status, 0) << second_log();
    ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
    EXPECT_EQ(session_->find_windows("Ovik Bar", "ovik-tray").size(), 1u) << windows();
  }

  // Descriptor 3, open as the start is handed it, is a file of the user's.
  const std::string notes = session_->home() + "/notes.txt";
  std::ofstream(notes) << "precious notes";
  for (const char* record : {"1 0 - - 3", "1 0 - - 4294967299", "-1 0 - - 3", "1 0 -1 - 3",
                             "1 0 -9223372036854775808 - 3"}) {
    SCOPED_TRACE(record);
    program_.stop();
    program_wrapper_ = {"sh", "-c", "exec 3<\"$0\" && exec \"$1\"", notes};
    program_env_["OVIK_BAR_RESTART"] = record;
    ASSERT_NO_FATAL_FAILURE(start_program());
    program_env_.erase("OVIK_BAR_RESTART");
    program_wrapper_.clear();
    std::error_code unread;
    EXPECT_EQ(
        std::filesystem::read_symlink("/proc/" + std::to_string(program_.pid()) + "/fd/3", unread),
        notes);
    ASSERT_NO_FATAL_FAILURE(expect_handed_over(program_environment()));
    ASSERT_NO_FATAL_FAILURE(hide_popover());
  }
}

// A session bus that hangs (its daemon stopped, and the accessibility bus with it) never
// hangs a start: a second start reaches the running copy by the lock alone, and ends; a
// first start past a short wait for the bus runs, the toolkit kept off the bus.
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

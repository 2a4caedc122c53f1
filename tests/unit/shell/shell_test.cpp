// Parts of the GTK shell that need no display.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/gtk/shell_impl.hpp"

using namespace ovik::shell::gtk;

namespace {

TEST(JsonString, EscapesOnlyWhatJsonNeeds) {
  EXPECT_EQ(json_string("plain"), "\"plain\"");
  EXPECT_EQ(json_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(json_string(std::string("\n\t\x01\x1f", 4)), "\"\\u000a\\u0009\\u0001\\u001f\"");
  EXPECT_EQ(json_string("Ovik Bar öffnen \u2028"), "\"Ovik Bar öffnen \u2028\"");
  EXPECT_EQ(json_string(std::string("a\0b", 3)), "\"a\\u0000b\"");
}

// What crosses to the page is ASCII; JSON.parse gives back the same value.
TEST(AsciiJson, WritesEveryOtherCharacterAsItsEscape) {
  const struct {
    std::string in, out;
  } cases[] = {
      {R"({"a":"plain \"quoted\" \u00e4"})", R"({"a":"plain \"quoted\" \u00e4"})"},
      {"\"Entwürfe — 5 €\"", R"("Entw\u00fcrfe \u2014 5 \u20ac")"},
      {"\"\u2028\"", R"("\u2028")"},
      {"\"\U0001F600\"", R"("\ud83d\ude00")"},
      // Not UTF-8: left for whoever made it.
      {std::string("\"a\xff\xc3\"", 5), std::string("\"a\xff\xc3\"", 5)},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_json(c.in), c.out) << c.in;
}

// The thread that made the dispatcher runs the GLib loop; workers post to it.
TEST(MainThread, WorkersReachTheLoopThread) {
  MainThreadImpl main;
  EXPECT_TRUE(main.is_main_thread());
  std::vector<int> order;
  std::atomic<bool> worker_done{false};
  bool ran_on_main = false;
  std::thread worker([&] {
    EXPECT_FALSE(main.is_main_thread());
    main.post([&] { order.push_back(1); });
    main.post([&] { order.push_back(2); });
    main.post_and_wait([&] {
      ran_on_main = main.is_main_thread();
      order.push_back(3);
    });
    worker_done = true;
  });
  while (!worker_done) g_main_context_iteration(nullptr, FALSE);
  worker.join();
  EXPECT_TRUE(ran_on_main);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // On the loop thread itself, post_and_wait runs at once.
  bool direct = false;
  main.post_and_wait([&] { direct = true; });
  EXPECT_TRUE(direct);
}

// xdg-open as the opener when GIO knows no handler: a stand-in on PATH plays it.
class XdgOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ovik-xdg-open-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  void stand_in(const std::string& body) const {
    const std::string file = dir_ + "/xdg-open";
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    chmod(file.c_str(), 0755);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string dir_, old_path_;
};

// What an opening came to, once the loop has heard it.
struct Outcome {
  std::optional<ovik::Result<void>> result;
  ovik::shell::OpenOutcome hear() {
    return [this](ovik::Result<void> r) { result = std::move(r); };
  }
  ovik::Result<void> await() {
    while (!result) g_main_context_iteration(nullptr, TRUE);
    return *result;
  }
};

TEST_F(XdgOpen, GetsTheUrlAsItsOneArgumentWithNoShellBetween) {
  stand_in("printf '%s\\n' \"$#\" \"$1\" > \"" + dir_ + "/args\"");
  const std::string url = "http://127.0.0.1:9/a?b=1&c='$(/bin/touch " + dir_ + "/ran)';d e";
  Outcome outcome;
  ASSERT_TRUE(open_with_xdg_open(url, outcome.hear()));
  EXPECT_TRUE(outcome.await());
  EXPECT_EQ(read("args"), "1\n" + url + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/ran"));
}

TEST_F(XdgOpen, ItsFailureIsTheAnswer) {
  const std::string url = "https://app.ovik.io";
  Outcome unheard;
  auto absent = open_with_xdg_open(url, unheard.hear());
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().find("xdg-open"), std::string::npos) << absent.error();

  stand_in("echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3");
  Outcome outcome;
  ASSERT_TRUE(open_with_xdg_open(url, outcome.hear()));
  auto no_browser = outcome.await();
  ASSERT_FALSE(no_browser);
  EXPECT_EQ(no_browser.error(), "xdg-open ended with status 3");
  EXPECT_FALSE(unheard.result);
}

// A browser started in the foreground keeps xdg-open running for as long as it runs:
// opening returns at once on the loop's thread, and a failure that comes whenever
// after is heard then.
TEST_F(XdgOpen, NothingWaitsForTheBrowserAndItsLateFailureIsHeard) {
  // No handler known to GIO: only xdg-open is left.
  setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  setenv("XDG_DATA_DIRS", dir_.c_str(), 1);
  stand_in("/bin/touch \"" + dir_ + "/started\"; while [ -d \"" + dir_ + "\" ] && [ ! -e \"" +
           dir_ + "/go\" ]; do /bin/sleep 0.02; done; exit 4");
  MainThreadImpl main;
  Outcome outcome;
  EXPECT_TRUE(open_url_from(main, "ovik-unknown-scheme://nowhere", outcome.hear()));
  while (!std::filesystem::exists(dir_ + "/started")) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(outcome.result) << "heard before the browser ended";
  std::ofstream(dir_ + "/go") << "";
  auto failed = outcome.await();
  ASSERT_FALSE(failed);
  const std::string tail = "; xdg-open ended with status 4";
  EXPECT_EQ(
      failed.error().substr(failed.error().size() - std::min(failed.error().size(), tail.size())),
      tail)
      << failed.error();
}

// The lock in the settings folder, with real files: what a second start finds there.
class InstanceLock : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ovik-lock-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    folder_ = dir_ + "/settings";
    lock_ = folder_ + "/instance.lock";
    std::filesystem::create_directories(folder_);
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    host_ = name;
  }
  void TearDown() override {
    for (pid_t pid : targets_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    chmod(folder_.c_str(), 0700);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Holds the lock as a running copy does, its file naming `holder`.
  int hold(const std::string& holder) {
    const int fd = open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(pwrite(fd, holder.data(), holder.size(), 0), ssize_t(holder.size()));
    return fd;
  }

  // A process that keeps SIGUSR2 pending instead of dying of it: this program (a fork
  // of the test) or, with `program`, another one.
  pid_t target(const char* program = nullptr) {
    sigset_t usr2, before;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, &before);
    int started[2];
    EXPECT_EQ(pipe2(started, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      if (program != nullptr) execl(program, program, "600", nullptr);
      close(started[1]);
      for (;;) pause();
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close(started[1]);
    char byte;
    // Closed by the exec, or at once: /proc then shows the program it runs.
    if (program != nullptr) {
      EXPECT_EQ(read(started[0], &byte, 1), 0);
    }
    close(started[0]);
    targets_.push_back(pid);
    return pid;
  }

  static bool usr2_pending(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    unsigned long long mask = 0;
    while (std::getline(status, line)) {
      if (line.rfind("ShdPnd:", 0) == 0) mask = std::stoull(line.substr(7), nullptr, 16);
    }
    return (mask & (1ull << (SIGUSR2 - 1))) != 0;
  }

  // The folder and its file can no longer be written: a read-only mount of it where
  // the test runs as root (which file modes do not stop), the modes otherwise.
  void refuse_writing() {
    if (geteuid() != 0) {
      if (std::filesystem::exists(lock_)) chmod(lock_.c_str(), 0444);
      chmod(folder_.c_str(), 0555);
      return;
    }
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace for a read-only folder";
    }
    mounted_ = true;
    ASSERT_EQ(mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
              0);
    ASSERT_LT(open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600), 0) << "still writable";
  }

  std::string dir_, folder_, lock_, host_;
  std::vector<pid_t> targets_;
  bool mounted_ = false;
};

// SIGUSR2 ends a process that does not listen for it: a second start signals only this
// program on this host, and otherwise ends as unable to reach the running copy.
TEST_F(InstanceLock, ASecondStartSignalsOnlyThisProgramOnThisHost) {
  struct Case {
    const char* what;
    const char* program;  // none: this program
    std::string host_line;
    SingleInstance::Claim claim;
  };
  const Case cases[] = {
      {"this program here", nullptr, host_ + "\n", SingleInstance::Claim::HandedOver},
      {"the earlier format, pid alone", nullptr, "", SingleInstance::Claim::HandedOver},
      {"another host sharing the folder", nullptr, "elsewhere.example\n",
       SingleInstance::Claim::Unreachable},
      {"another program of the user", "/bin/sleep", host_ + "\n",
       SingleInstance::Claim::Unreachable},
  };
  for (const Case& c : cases) {
    const pid_t pid = target(c.program);
    const int held = hold(std::to_string(pid) + "\n" + c.host_line);
    SingleInstance second;
    EXPECT_EQ(second.claim_lock(folder_, [] {}), c.claim) << c.what;
    EXPECT_EQ(usr2_pending(pid), c.claim == SingleInstance::Claim::HandedOver) << c.what;
    close(held);
  }

  // A holder that has ended, its pid free.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const int held = hold(std::to_string(gone) + "\n" + host_ + "\n");
  SingleInstance second;
  EXPECT_EQ(second.claim_lock(folder_, [] {}), SingleInstance::Claim::Unreachable);
  close(held);
}

// Where writing is refused, the first copy still holds the lock, and a second one ends
// rather than running beside it: with an earlier copy's file in the folder, and without.
TEST_F(InstanceLock, AFolderThatCannotBeWrittenStillLocks) {
  for (const bool with_file : {true, false}) {
    SCOPED_TRACE(with_file ? "an earlier copy's lock file" : "no lock file");
    if (mounted_) {
      umount2(folder_.c_str(), MNT_DETACH);
      mounted_ = false;
    }
    chmod(folder_.c_str(), 0700);
    std::filesystem::remove(lock_);
    if (with_file) {
      // The earlier copy has ended; its pid is free.
      const pid_t gone = fork();
      if (gone == 0) _exit(0);
      waitpid(gone, nullptr, 0);
      std::ofstream(lock_) << gone << "\n" << host_ << "\n";
    }
    ASSERT_NO_FATAL_FAILURE(refuse_writing());
    if (IsSkipped()) return;
    SingleInstance first, second;
    EXPECT_EQ(first.claim_lock(folder_, [] {}), SingleInstance::Claim::First);
    EXPECT_EQ(second.claim_lock(folder_, [] {}), SingleInstance::Claim::Unreachable);
  }
}

// A copy that can write holds the lock; one that cannot (the folder has turned read-only
// since) finds it held on the same file and reaches the holder.
TEST_F(InstanceLock, ACopyThatCannotWriteFindsTheWritersLock) {
  SingleInstance first;
  ASSERT_EQ(first.claim_lock(folder_, [] {}), SingleInstance::Claim::First);
  ASSERT_NO_FATAL_FAILURE(refuse_writing());
  if (IsSkipped()) return;
  SingleInstance second;
  EXPECT_EQ(second.claim_lock(folder_, [] {}), SingleInstance::Claim::HandedOver);
}

// A page whose web process ends loads again after a pause that doubles with each quick
// death in a row; after four it waits until it is asked for.
TEST(ReloadSchedule, QuickDeathsPauseLongerThenWait) {
  using namespace std::chrono_literals;
  using std::chrono::milliseconds;
  struct Step {
    const char* what;
    std::chrono::seconds alive;  // from its load to its death
    bool asked;                  // the popover opened (a load) before it
    std::optional<milliseconds> pause;
  } steps[] = {
      {"first death", 1s, false, 500ms},
      {"second quick", 1s, false, 1000ms},
      {"third quick", 9s, false, 2000ms},
      {"fourth quick", 0s, false, 4000ms},
      {"fifth quick waits", 1s, false, std::nullopt},
      {"asked for, a new series", 1s, true, 500ms},
      {"after a long life, a new series", 11s, false, 500ms},
      {"quick again", 2s, false, 1000ms},
      {"at ten seconds no longer quick", 10s, false, 500ms},
  };
  ReloadSchedule schedule;
  auto now = ReloadSchedule::Clock::now();
  for (const auto& step : steps) {
    if (step.asked) schedule.asked();
    schedule.load_began(now);
    now += step.alive;
    EXPECT_EQ(schedule.ended(now), step.pause) << step.what;
    now += 5s;
  }
}

}  // namespace

// Parts of the GTK shell that need no display.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <atomic>
#include <limits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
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

// The event's script, whatever its payload holds: ASCII only, and JSON.parse of the
// literal gives back the payload's value (text that is not UTF-8 repaired with U+FFFD,
// one for each maximal invalid part).
TEST(EventScript, HandsThePayloadOverAsAnAsciiLiteralOfItsText) {
  const std::string x(3000, 'x'), y(3000, 'y');
  const struct {
    std::string payload, literal;
  } cases[] = {
      {R"({"a":1})", R"({\"a\":1})"},
      {"", ""},
      // quotes and reverse solidi, bare and escaped in the JSON text
      {R"({"t":"say \"hi\" C:\\dir"})", R"({\"t\":\"say \\\"hi\\\" C:\\\\dir\"})"},
      // control characters as they are (DEL is no control character to JSON)
      {std::string("\x01\n\t\x1f\0\x7f", 6),
       std::string(R"(\u0001\u000a\u0009\u001f\u0000)") + "\x7f"},
      {R"({"a":"plain \"quoted\" \u00e4"})", R"({\"a\":\"plain \\\"quoted\\\" \\u00e4\"})"},
      {"\"Entwürfe — 5 €\"", R"(\"Entw\\u00fcrfe \\u2014 5 \\u20ac\")"},
      {"\u0080\u07ff\u0800\uffff", R"(\\u0080\\u07ff\\u0800\\uffff)"},
      {"\U0001F600\U00010000\U0010FFFF", R"(\\ud83d\\ude00\\ud800\\udc00\\udbff\\udfff)"},
      {"\u2028\u2029", R"(\\u2028\\u2029)"},
      {"\ufeff\ufffe\ufdd0", R"(\\ufeff\\ufffe\\ufdd0)"},
      // not UTF-8
      {"a\xff"
       "b",
       R"(a\\ufffdb)"},
      {"\xc3", R"(\\ufffd)"},
      {"\xc3(", R"(\\ufffd()"},
      {"\xc0\xaf", R"(\\ufffd\\ufffd)"},
      {"\xed\xa0\x80", R"(\\ufffd\\ufffd\\ufffd)"},
      {"\xf4\x90\x80\x80", R"(\\ufffd\\ufffd\\ufffd\\ufffd)"},
      {"\xe2\x82(", R"(\\ufffd()"},
      {"\xf0\x9f\x98", R"(\\ufffd)"},
      {"\"ü\xff\"", R"(\"\\u00fc\\ufffd\")"},
      // long clean runs around what needs escaping
      {x + "\"" + y + "é" + x, x + R"(\")" + y + R"(\\u00e9)" + x},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_script("ovik:state", c.payload, 7),
              "window.ovikBridgeEvents&&window.ovikBridgeEvents.emit(\"ovik:state\",JSON.parse(\"" +
                  c.literal + "\"),7)")
        << c.payload.substr(0, 80);
  }
  EXPECT_EQ(
      event_script(std::string("a\"b\\\n", 5), "1", 18446744073709551615u),
      R"(window.ovikBridgeEvents&&window.ovikBridgeEvents.emit("a\"b\\\u000a",JSON.parse("1"),18446744073709551615))");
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
  // How long a start here waits for a holder to take its signal (the targets below never
  // take it) or to be proven: it signals at its first look, whatever the limit.
  static constexpr std::chrono::milliseconds kShort{300};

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
    end_holders();
    for (pid_t pid : targets_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
    chmod(folder_.c_str(), 0700);
    chmod(refused_.c_str(), 0700);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The lock as a running copy holds it, on the settings folder and its lock file,
  // through descriptors that the processes forked meanwhile share.
  struct Held {
    int folder = -1, file = -1;
  };
  Held take_lock() {
    Held held{open(folder_.c_str(), O_RDONLY | O_DIRECTORY),
              open(lock_.c_str(), O_RDWR | O_CREAT, 0600)};
    EXPECT_EQ(flock(held.folder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(flock(held.file, LOCK_EX | LOCK_NB), 0);
    return held;
  }
  static void let_go(Held& held) {
    close(held.folder);
    close(held.file);
    held = {};
  }
  // What the lock file says.
  void name_holder(const std::string& holder) const {
    const int fd = open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(ftruncate(fd, 0), 0);
    EXPECT_EQ(pwrite(fd, holder.data(), holder.size(), 0), ssize_t(holder.size()));
    close(fd);
  }
  // Holds the lock, its file naming `holder`.
  Held hold(const std::string& holder) {
    Held held = take_lock();
    name_holder(holder);
    return held;
  }

  // A process that keeps SIGUSR2 pending instead of dying of it: this program (a fork
  // of the test, listening for the signal as the program does unless told not to) or,
  // with `program`, another one. It shares the lock `held` if `holds`.
  // With `locks`, it takes that lock itself (through what it shares).
  pid_t target(const char* program = nullptr, const Held* held = nullptr, bool holds = false,
               bool listening = true, bool locks = false) {
    sigset_t usr2, before;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, &before);
    int started[2];
    EXPECT_EQ(pipe2(started, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      if (held != nullptr && !holds) {
        close(held->folder);
        close(held->file);
      }
      if (locks && (flock(held->folder, LOCK_EX | LOCK_NB) != 0 ||
                    flock(held->file, LOCK_EX | LOCK_NB) != 0))
        _exit(1);
      if (program != nullptr) execl(program, program, "600", nullptr);
      struct sigaction action {};
      action.sa_handler = listening ? +[](int) {} : SIG_DFL;
      sigaction(SIGUSR2, &action, nullptr);
      close(started[1]);
      for (;;) pause();
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close(started[1]);
    char byte;
    // Closed by the exec, or once it let go of what it does not share: /proc then shows
    // the program it runs and what it holds.
    EXPECT_EQ(read(started[0], &byte, 1), 0);
    close(started[0]);
    targets_.push_back(pid);
    return pid;
  }

  // What names a process for its life: the boot, its pid namespace and its start time.
  static std::array<std::string, 3> life_of(pid_t pid) {
    std::array<std::string, 3> life;
    std::ifstream("/proc/sys/kernel/random/boot_id") >> life[0];
    struct stat ns {};
    EXPECT_EQ(stat(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), &ns), 0);
    life[1] = std::to_string(ns.st_ino);
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string text(std::istreambuf_iterator<char>(stat_file), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    for (int field = 3; field <= 22; ++field) fields >> life[2];  // the start time, field 22
    return life;
  }

  // Ends a target, and with it its share of a lock.
  void end_target(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::erase(targets_, pid);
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

  // The folder (the settings folder unless told) and its lock file can no longer be
  // written: a read-only mount of it where the test runs as root (which file modes do
  // not stop), the modes otherwise.
  void refuse_writing(std::string folder = {}) {
    if (folder.empty()) folder = folder_;
    const std::string lock = folder + "/instance.lock";
    if (geteuid() != 0) {
      if (std::filesystem::exists(lock)) chmod(lock.c_str(), 0444);
      chmod(folder.c_str(), 0555);
      refused_ = folder;
      return;
    }
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace for a read-only folder";
    }
    mounted_ = folder;
    ASSERT_EQ(mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
              0);
    ASSERT_LT(open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600), 0) << "still writable";
  }

  // A copy of the program as far as the lock goes, started as `argv`: what it said of its
  // claim ("first", "handed over", "unreachable"; "" when it could not be started so). The
  // first runs until end_holders.
  std::string start_holder(const std::vector<std::string>& argv) {
    int input[2], output[2];
    EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(input[0], STDIN_FILENO);
      dup2(output[1], STDOUT_FILENO);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(input[0]);
    close(output[1]);
    holder_inputs_.push_back(input[1]);
    std::string said;
    for (char byte; read(output[0], &byte, 1) == 1 && byte != '\n';) said += byte;
    holder_outputs_.push_back(output[0]);
    holders_.push_back(pid);
    return said;
  }
  // The holders started let go and end.
  void end_holders() {
    for (int input : holder_inputs_) {
      if (input >= 0) close(input);
    }
    for (pid_t pid : holders_) waitpid(pid, nullptr, 0);
    for (int output : holder_outputs_) close(output);
    holder_inputs_.clear();
    holder_outputs_.clear();
    holders_.clear();
  }

  // The next line a holder says (a second start it took), or "" at its end.
  static std::string read_line(int output) {
    std::string line;
    for (char byte; read(output, &byte, 1) == 1 && byte != '\n';) line += byte;
    return line;
  }

  // A start of the program as far as the lock goes, made ready to claim.
  struct Starter {
    int input = -1, output = -1;
    // Claims at once; what came of it.
    std::string claim() const {
      EXPECT_EQ(write(input, "\n", 1), 1);
      return read_line(output);
    }
  };
  Starter start_when_told() {
    int input[2], output[2];
    EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(input[0], STDIN_FILENO);
      dup2(output[1], STDOUT_FILENO);
      execl(OVIK_INSTANCE_HOLDER_PATH, OVIK_INSTANCE_HOLDER_PATH, folder_.c_str(), "--when-told",
            nullptr);
      _exit(127);
    }
    close(input[0]);
    close(output[1]);
    holders_.push_back(pid);
    holder_inputs_.push_back(input[1]);
    holder_outputs_.push_back(output[0]);
    EXPECT_EQ(read_line(output[0]), "ready");
    return Starter{input[1], output[0]};
  }

  std::string dir_, folder_, lock_, host_;
  std::vector<pid_t> targets_, holders_;
  std::vector<int> holder_inputs_, holder_outputs_;
  std::string mounted_, refused_;  // a folder mounted read-only, one made read-only
};

// SIGUSR2 ends a process that does not listen for it: a second start signals only the
// holder, and otherwise ends as unable to reach the running copy. A holder named for its
// life (boot, pid namespace, start time) is found whatever its host name now is; the
// earlier formats are checked by host name. Each must run this program and listen for the
// signal, as the process found by the lock alone must.
TEST_F(InstanceLock, ASecondStartSignalsOnlyTheHolder) {
  struct Case {
    const char* what;
    const char* program;  // none: this program
    std::string host_line;
    // The line after the host: what names the target for its life, from this
    // placeholder (boot, pid namespace, start time; "." keeps the target's own).
    std::optional<std::array<std::string, 3>> life;
    bool holds;  // the target shares the lock
    SingleInstance::Claim claim;
    bool listening = true;
  };
  using C = SingleInstance::Claim;
  const std::array<std::string, 3> own{".", ".", "."};
  const Case cases[] = {
      {"this program here", nullptr, host_ + "\n", std::nullopt, true, C::HandedOver},
      {"the earlier format, pid alone", nullptr, "", std::nullopt, true, C::HandedOver},
      {"another host sharing the folder", nullptr, "elsewhere.example\n", std::nullopt, true,
       C::Unreachable},
      {"another program of the user", "/bin/sleep", host_ + "\n", std::nullopt, true,
       C::Unreachable},
      {"named for its life", nullptr, host_ + "\n", own, true, C::HandedOver},
      {"named for its life, the host renamed since", nullptr, "renamed.example\n", own, true,
       C::HandedOver},
      {"another program that holds the lock, named for its life", "/bin/sleep", host_ + "\n", own,
       true, C::Unreachable},
      {"this program, named for its life, not listening", nullptr, host_ + "\n", own, true,
       C::Unreachable, false},
      {"named for its life, not holding the lock", nullptr, host_ + "\n", own, false,
       C::Unreachable},
      {"another program of the user, named for its life", "/bin/sleep", host_ + "\n", own, false,
       C::Unreachable},
      {"the earlier format, not holding the lock", nullptr, "", std::nullopt, false,
       C::Unreachable},
      {"its pid now another process's", "/bin/sleep", host_ + "\n",
       std::array<std::string, 3>{".", ".", "1"}, true, C::Unreachable},
      {"another boot", nullptr, host_ + "\n",
       std::array<std::string, 3>{"00000000-0000-0000-0000-000000000000", ".", "."}, true,
       C::Unreachable},
      {"another pid namespace", nullptr, host_ + "\n", std::array<std::string, 3>{".", "1", "."},
       true, C::Unreachable},
  };
  for (const Case& c : cases) {
    Held held = take_lock();
    const pid_t pid = target(c.program, &held, c.holds, c.listening);
    std::string life;
    if (c.life) {
      const auto mine = life_of(pid);
      for (std::size_t i = 0; i < 3; ++i) {
        life += (i > 0 ? " " : "") + ((*c.life)[i] == "." ? mine[i] : (*c.life)[i]);
      }
      life += "\n";
    }
    name_holder(std::to_string(pid) + "\n" + c.host_line + life);
    SingleInstance second;
    EXPECT_EQ(second.claim_lock(folder_, {}, {}, kShort), c.claim) << c.what;
    EXPECT_EQ(usr2_pending(pid), c.claim == C::HandedOver) << c.what;
    end_target(pid);
    let_go(held);
  }

  // A holder that has ended, its pid free.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  Held held = hold(std::to_string(gone) + "\n" + host_ + "\n");
  SingleInstance second;
  EXPECT_EQ(second.claim_lock(folder_, {}, {}, kShort), SingleInstance::Claim::Unreachable);
  let_go(held);
}

// A copy of an earlier version locks the lock file alone: a start finds it held there and
// reaches it by its name rather than running beside it; once it has ended, a start runs.
TEST_F(InstanceLock, AnEarlierVersionsCopyIsFoundByItsLockFile) {
  Held earlier{-1, open(lock_.c_str(), O_RDWR | O_CREAT, 0600)};
  ASSERT_EQ(flock(earlier.file, LOCK_EX | LOCK_NB), 0);
  const pid_t pid = target(nullptr, &earlier, true);
  let_go(earlier);
  const auto life = life_of(pid);
  name_holder(std::to_string(pid) + "\n" + host_ + "\n" + life[0] + " " + life[1] + " " +
              life[2] + "\n");
  SingleInstance second;
  EXPECT_EQ(second.claim_lock(folder_, {}, {}, kShort), SingleInstance::Claim::HandedOver);
  EXPECT_TRUE(usr2_pending(pid));
  end_target(pid);
  SingleInstance next;
  EXPECT_EQ(next.claim_lock(folder_, {}, {}, kShort), SingleInstance::Claim::First);
}

// The lock's file removed, or replaced by a rename (as sync and restore tools write
// files), while its holder runs: a second start still finds the holder by the lock it
// holds, and reaches it. Once the holder has ended, a start runs.
TEST_F(InstanceLock, ALockFileRemovedOrReplacedStillGuards) {
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"removed", [&] { std::filesystem::remove(lock_); }},
      {"replaced by a rename",
       [&] {
         std::ifstream in(lock_);
         std::ofstream(lock_ + ".sync") << in.rdbuf();
         std::filesystem::rename(lock_ + ".sync", lock_);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = std::make_unique<SingleInstance>();
    ASSERT_EQ(first->claim_lock(folder_, {}, {}, kShort), SingleInstance::Claim::First);
    c.change();
    SingleInstance second;
    EXPECT_EQ(second.claim_lock(folder_, {}, {}, kShort), SingleInstance::Claim::HandedOver);
    first.reset();
    c.change();
    SingleInstance next;
    EXPECT_EQ(next.claim_lock(folder_, {}, {}, kShort), SingleInstance::Claim::First);
  }
}

// Without a name to go by, the process that holds the lock is signalled only when it
// runs this program and listens for the signal; a second start ends otherwise.
TEST_F(InstanceLock, WithoutANameOnlyAListeningCopyIsSignalled) {
  const struct {
    const char* what;
    const char* program;
  } cases[] = {
      {"another program of the user", "/bin/sleep"},
      {"this program, not listening", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Held held = take_lock();
    const pid_t pid = target(c.program, &held, true);
    let_go(held);
    std::filesystem::remove(lock_);
    SingleInstance second;
    EXPECT_EQ(second.claim_lock(folder_, {}, {}, kShort), SingleInstance::Claim::Unreachable);
    EXPECT_FALSE(usr2_pending(pid));
    end_target(pid);
  }
}

// A copy in a pid namespace whose /proc is not its own cannot name its life (its pid
// there names another process here): it writes no pid, and a second start ends. One
// that can (its own /proc in its namespace, or this one) names itself for its life and
// is reached from its own namespace only.
TEST_F(InstanceLock, AHolderNamesItselfOnlyForItsLife) {
  using C = SingleInstance::Claim;
  const struct {
    const char* what;
    std::vector<std::string> unshare;
    bool named;
    C claim;
  } cases[] = {
      {"in a pid namespace without its own /proc", {"--pid", "--fork"}, false, C::Unreachable},
      {"in a pid namespace with its own /proc", {"--pid", "--fork", "--mount-proc"}, true,
       C::Unreachable},
      {"in this pid namespace", {}, true, C::HandedOver},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv;
    if (!c.unshare.empty()) {
      argv = {"unshare", "--kill-child"};
      if (geteuid() != 0) argv.push_back("-r");
      argv.insert(argv.end(), c.unshare.begin(), c.unshare.end());
    }
    argv.insert(argv.end(), {OVIK_INSTANCE_HOLDER_PATH, folder_});
    if (start_holder(argv) != "first") {
      end_holders();
      if (!c.unshare.empty()) {
        GTEST_SKIP() << "no pid namespace here";
      }
      FAIL() << "the holder did not start";
    }
    std::ifstream in(lock_);
    const std::string named(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(!named.empty() && named[0] >= '0' && named[0] <= '9', c.named) << named;
    // The second start runs the same program, as the holder must.
    EXPECT_EQ(start_holder({OVIK_INSTANCE_HOLDER_PATH, folder_}),
              c.claim == C::HandedOver ? "handed over" : "unreachable");
    end_holders();
  }
}

// The lock file is never followed or written through a link, nor used when it is not a
// file of its own: what it points at stays as it is and nothing is made at a link's end.
// The folder guards all the same, its holder named in the private folder, where a
// second start finds it.
TEST_F(InstanceLock, ALinkedLockFileIsNeverWritten) {
  const std::vector<std::filesystem::path> private_folder = {dir_ + "/run"};
  const std::string notes = dir_ + "/notes.txt";
  const std::string absent = dir_ + "/absent.txt";
  const struct {
    const char* what;
    std::function<int()> make;
  } cases[] = {
      {"a link to the user's notes", [&] { return symlink(notes.c_str(), lock_.c_str()); }},
      {"a link to a file not made yet", [&] { return symlink(absent.c_str(), lock_.c_str()); }},
      {"a second name of the notes", [&] { return link(notes.c_str(), lock_.c_str()); }},
      {"a named pipe", [&] { return mkfifo(lock_.c_str(), 0600); }},
      {"a folder", [&] { return mkdir(lock_.c_str(), 0700); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(lock_);
    std::filesystem::remove(absent);
    std::ofstream(notes, std::ios::trunc) << "precious notes";
    ASSERT_EQ(c.make(), 0);
    SingleInstance first, second;
    EXPECT_EQ(first.claim_lock(folder_, private_folder, {}, kShort), SingleInstance::Claim::First);
    EXPECT_EQ(second.claim_lock(folder_, private_folder, {}, kShort),
              SingleInstance::Claim::HandedOver);
    std::ifstream in(notes);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious notes");
    EXPECT_FALSE(std::filesystem::exists(absent));
  }
}

// A holder that ends before it has named itself (it died as it started) leaves the lock
// free: the second start that waits for the name takes the lock and runs, rather than
// ending with no copy running.
TEST_F(InstanceLock, AHolderThatEndsBeforeItIsNamedLeavesTheLock) {
  int held[2];
  ASSERT_EQ(pipe2(held, O_CLOEXEC), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    const int fd = open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(1);
    close(held[1]);
    usleep(500'000);
    _exit(0);
  }
  close(held[1]);
  char byte;
  ASSERT_EQ(read(held[0], &byte, 1), 0);  // the end of the pipe: it holds the lock
  close(held[0]);
  SingleInstance second;
  EXPECT_EQ(second.claim_lock(folder_, {}), SingleInstance::Claim::First);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "it never held the lock";
}

// Where writing is refused, the first copy still holds the lock and names itself in the
// private folder, where a second start finds it: with an earlier copy's file in the
// settings folder, and without.
TEST_F(InstanceLock, AFolderThatCannotBeWrittenStillLocks) {
  const std::string run = dir_ + "/run";
  const std::vector<std::filesystem::path> private_folder = {run};
  for (const bool with_file : {true, false}) {
    SCOPED_TRACE(with_file ? "an earlier copy's lock file" : "no lock file");
    if (!mounted_.empty()) {
      umount2(mounted_.c_str(), MNT_DETACH);
      mounted_.clear();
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
    EXPECT_EQ(first.claim_lock(folder_, private_folder, {}, kShort), SingleInstance::Claim::First);
    EXPECT_EQ(second.claim_lock(folder_, private_folder, {}, kShort),
              SingleInstance::Claim::HandedOver);
    std::ifstream named(run + "/instance.lock");
    std::string pid;
    std::getline(named, pid);
    EXPECT_EQ(pid, std::to_string(getpid()));
  }
}

// A copy that can write holds the lock; one that cannot (the folder has turned read-only
// since) finds it held on the same file and reaches the holder.
TEST_F(InstanceLock, ACopyThatCannotWriteFindsTheWritersLock) {
  SingleInstance first;
  ASSERT_EQ(first.claim_lock(folder_, {}, {}, kShort), SingleInstance::Claim::First);
  ASSERT_NO_FATAL_FAILURE(refuse_writing());
  if (IsSkipped()) return;
  SingleInstance second;
  EXPECT_EQ(second.claim_lock(folder_, {}, {}, kShort), SingleInstance::Claim::HandedOver);
}

// The settings folder cannot be made (its parent is read-only) or has no name: the lock
// goes to the first folder elsewhere that is the user's own and that no one else can
// write, where a second start finds the first. A link, another user's folder and one
// that anyone can write are passed over, and nothing is made in them.
TEST_F(InstanceLock, WhereTheSettingsFolderCannotBeMadeTheLockGoesElsewhere) {
  const std::string parent = dir_ + "/config", run = dir_ + "/run";
  std::filesystem::create_directories(parent);
  std::filesystem::create_directories(run + "/elsewhere");
  std::filesystem::create_symlink(run + "/elsewhere", run + "/linked");
  std::filesystem::create_directories(run + "/open");
  ASSERT_EQ(chmod((run + "/open").c_str(), 0777), 0);
  std::vector<std::filesystem::path> places = {run + "/missing/app", run + "/linked",
                                               run + "/open"};
  std::vector<std::string> passed_over = {run + "/elsewhere", run + "/open"};
  if (geteuid() == 0) {
    std::filesystem::create_directories(run + "/others");
    ASSERT_EQ(chmod((run + "/others").c_str(), 0700), 0);
    ASSERT_EQ(chown((run + "/others").c_str(), 65534, 65534), 0);
    places.push_back(run + "/others");
    passed_over.push_back(run + "/others");
  }
  places.push_back(run + "/app");
  ASSERT_NO_FATAL_FAILURE(refuse_writing(parent));
  if (IsSkipped()) return;

  const std::optional<std::filesystem::path> settings[] = {parent + "/com.rendamo.bar",
                                                           std::nullopt};
  for (const auto& folder : settings) {
    SCOPED_TRACE(folder ? "a settings folder that cannot be made" : "no settings folder");
    SingleInstance first, second;
    EXPECT_EQ(first.claim_lock(folder, places, {}, kShort), SingleInstance::Claim::First);
    EXPECT_EQ(second.claim_lock(folder, places, {}, kShort), SingleInstance::Claim::HandedOver);
  }
  struct stat app {};
  ASSERT_EQ(stat((run + "/app").c_str(), &app), 0);
  EXPECT_EQ(app.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_regular_file(run + "/app/instance.lock"));
  for (const auto& folder : passed_over) {
    EXPECT_FALSE(std::filesystem::exists(folder + "/instance.lock")) << folder;
  }
  EXPECT_FALSE(std::filesystem::exists(run + "/missing"));
  EXPECT_FALSE(std::filesystem::exists(parent + "/com.rendamo.bar"));
}

// The private folder is taken only inside a folder from which no other user can move
// it away: the user's own, or root's with the sticky bit (as /tmp). Nothing is made in
// any other.
TEST_F(InstanceLock, APrivateFolderIsTakenOnlyWhereNoOneElseCanMoveIt) {
  const struct {
    const char* what;
    std::string parent;
    mode_t mode;
    uid_t owner;  // 0 keeps the one it has
    bool taken;
  } cases[] = {
      {"the user's own", dir_ + "/own", 0700, 0, true},
      {"root's with the sticky bit", "/tmp", 0, 0, true},
      {"one that others can write", dir_ + "/open", 0777, 0, false},
      {"another user's", dir_ + "/others", 0755, 65534, false},
      {"another user's with the sticky bit", dir_ + "/others-sticky", 01777, 65534, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != 0 && geteuid() != 0) continue;  // only root makes another user's folder
    if (c.mode != 0) {
      std::filesystem::create_directories(c.parent);
      ASSERT_EQ(chmod(c.parent.c_str(), c.mode), 0);
      if (c.owner != 0) {
        ASSERT_EQ(chown(c.parent.c_str(), c.owner, c.owner), 0);
      }
    }
    const std::string place =
        c.parent + "/" + std::filesystem::path(dir_).filename().string() + "-app";
    {
      SingleInstance first;
      EXPECT_EQ(first.claim_lock(std::nullopt, {place}, {}, kShort),
                c.taken ? SingleInstance::Claim::First : SingleInstance::Claim::Unguarded);
      EXPECT_EQ(std::filesystem::is_regular_file(place + "/instance.lock"), c.taken);
      if (!c.taken) {
        EXPECT_FALSE(std::filesystem::exists(place));
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(place, ignored);
  }
}

// A settings folder that others can write, or that is not the user's own, keeps no
// lock: another user's lock file there, held, does not keep the program from starting.
// The lock goes to the private folder, where a second start finds the first. The user's
// own folder keeps it.
TEST_F(InstanceLock, ASettingsFolderOthersCanWriteKeepsNoLock) {
  const std::string run = dir_ + "/run";
  const std::vector<std::filesystem::path> private_folder = {run};
  using C = SingleInstance::Claim;
  const struct {
    const char* what;
    mode_t mode;
    uid_t owner;  // 0 keeps the user's
    C claim;
  } cases[] = {
      {"others can write it", 01777, 0, C::First},
      {"another user's", 0755, 65534, C::First},
      {"the user's own", 0700, 0, C::Unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != 0 && geteuid() != 0) continue;
    ASSERT_EQ(chmod(folder_.c_str(), c.mode), 0);
    if (c.owner != 0) {
      ASSERT_EQ(chown(folder_.c_str(), c.owner, c.owner), 0);
    }
    // Another user's copy holds its lock file there.
    Held others = hold("4242\nelsewhere.example\n");
    const pid_t other = target("/bin/sleep", &others, true);
    let_go(others);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(lock_.c_str(), 65534, 65534), 0);
    }
    {
      SingleInstance first;
      EXPECT_EQ(first.claim_lock(folder_, private_folder, {}, kShort), c.claim);
      if (c.claim == C::First) {
        EXPECT_TRUE(std::filesystem::is_regular_file(run + "/instance.lock"));
        SingleInstance second;
        EXPECT_EQ(second.claim_lock(folder_, private_folder, {}, kShort), C::HandedOver);
      }
    }
    end_target(other);
    std::filesystem::remove(lock_);
    ASSERT_EQ(chown(folder_.c_str(), geteuid(), getegid()), 0);
  }
}

// The image before this one (the program started again in this process) hands over the
// descriptors that held the lock, left open across the exec: where they hold this
// process's lock on this folder, the lock is kept (and closes on exec again) and this copy
// is the first. Nothing else handed over is taken, nor closed: another copy's descriptors
// of the same files (taken from it, locked by it) leave this start a second start.
TEST_F(InstanceLock, AHandedLockIsKeptOnlyWhereItHoldsThisLock) {
  using C = SingleInstance::Claim;
  const std::string decoy = dir_ + "/decoy";
  std::filesystem::create_directories(decoy);
  pid_t holder = -1;
  const auto named_for_its_life = [&](pid_t pid) {
    const auto life = life_of(pid);
    name_holder(std::to_string(pid) + "\n" + host_ + "\n" + life[0] + " " + life[1] + " " +
                life[2] + "\n");
  };
  const struct {
    const char* what;
    std::function<std::vector<int>()> hand;
    C claim;
    bool taken_over;
  } cases[] = {
      {"the lock on the folder and its file",
       [&] {
         const Held held = take_lock();
         return std::vector<int>{held.folder, held.file};
       },
       C::First, true},
      {"a lock on another folder",
       [&] {
         const int fd = open(decoy.c_str(), O_RDONLY | O_DIRECTORY);
         EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
         return std::vector<int>{fd};
       },
       C::First, false},
      {"no descriptor open under that number", [] { return std::vector<int>{999}; }, C::First,
       false},
      {"the folder, while another copy holds its lock",
       [&] {
         Held other = take_lock();
         holder = target(nullptr, &other, true);
         let_go(other);
         named_for_its_life(holder);
         return std::vector<int>{open(folder_.c_str(), O_RDONLY | O_DIRECTORY)};
       },
       C::HandedOver, false},
      {"another copy's descriptors, locked by it",
       [&] {
         const Held shared{open(folder_.c_str(), O_RDONLY | O_DIRECTORY),
                           open(lock_.c_str(), O_RDWR | O_CREAT, 0600)};
         holder = target(nullptr, &shared, true, true, true);
         named_for_its_life(holder);
         return std::vector<int>{shared.folder, shared.file};
       },
       C::HandedOver, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<int> handed = c.hand();
    std::vector<int> flags;
    for (int fd : handed) flags.push_back(fcntl(fd, F_GETFD));
    {
      SingleInstance next;
      EXPECT_EQ(next.claim_lock(folder_, {}, handed, kShort), c.claim);
      // Taken over, each is kept under another number (its own is free again); the rest
      // stay as they were.
      for (std::size_t i = 0; i < handed.size() && !c.taken_over; ++i)
        EXPECT_EQ(fcntl(handed[i], F_GETFD), flags[i]) << handed[i];
      for (int fd : next.lock_descriptors()) EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      if (c.claim == C::First) {
        SingleInstance second;
        EXPECT_EQ(second.claim_lock(folder_, {}, {}, kShort), C::HandedOver);
      }
    }
    if (holder > 0) {
      EXPECT_TRUE(usr2_pending(holder));
      end_target(holder);
      holder = -1;
    }
    if (!c.taken_over) {
      for (int fd : handed) close(fd);
    }
  }
}

// A copy that is told to quit as a second start comes (the user quits and starts the
// program again, an upgrade restarts it) takes no second start once told: the start then
// takes the lock and runs, whenever it comes. Exactly one copy runs after each.
TEST_F(InstanceLock, AStartAsTheCopyQuitsRunsInItsPlace) {
  using namespace std::chrono_literals;
  for (const auto after : {0ms, 1ms, 2ms, 5ms, 10ms, 20ms}) {
    std::map<std::string, int> outcomes;
    for (int round = 0; round < 50; ++round) {
      ASSERT_EQ(start_holder({OVIK_INSTANCE_HOLDER_PATH, folder_}), "first");
      const pid_t quitting = holders_.back();
      // Started before, it claims when told: its start-up is no part of the moment.
      Starter next = start_when_told();
      close(std::exchange(holder_inputs_.front(), -1));
      std::this_thread::sleep_for(after);
      const std::string said = next.claim();
      ++outcomes[said];
      int status = 0;
      ASSERT_EQ(waitpid(quitting, &status, 0), quitting);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      holders_.erase(std::find(holders_.begin(), holders_.end(), quitting));
      // The one copy: the next start, which runs on and holds the lock.
      EXPECT_EQ(said, "first") << after.count() << " ms after the quit";
      SingleInstance probe;
      EXPECT_NE(probe.claim_lock(folder_, {}, {}, 0ms), SingleInstance::Claim::First);
      end_holders();
    }
    std::cout << after.count() << " ms after the quit:";
    for (const auto& [said, count] : outcomes) std::cout << " " << said << " " << count;
    std::cout << std::endl;
  }
}

// A copy that has begun to end drops a signal sent to it unseen, and may take a while to
// end (held here at its exit by a tracer) while it still holds the lock: a start then waits
// and runs in its place. Its signal gone from the copy's queue is not the copy's answer.
TEST_F(InstanceLock, AStartNeverHandsOverToACopyThatIsEnding) {
  ASSERT_EQ(start_holder({OVIK_INSTANCE_HOLDER_PATH, folder_}), "first");
  const pid_t ending = holders_.back();
  ASSERT_EQ(ptrace(PTRACE_SEIZE, ending, nullptr, PTRACE_O_TRACEEXIT), 0) << std::strerror(errno);
  Starter next = start_when_told();
  close(std::exchange(holder_inputs_.front(), -1));
  int status = 0;
  ASSERT_EQ(waitpid(ending, &status, 0), ending);
  ASSERT_TRUE(WIFSTOPPED(status) && status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
      << std::hex << status;
  EXPECT_EQ(write(next.input, "\n", 1), 1);
  // Meanwhile the start has found the copy and signalled it: it has not ended.
  pollfd said{next.output, POLLIN, 0};
  EXPECT_EQ(poll(&said, 1, 1000), 0) << "the start said " << read_line(next.output);
  ASSERT_EQ(ptrace(PTRACE_DETACH, ending, nullptr, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(waitpid(ending, &status, 0), ending);
  holders_.erase(std::find(holders_.begin(), holders_.end(), ending));
  EXPECT_EQ(read_line(next.output), "first");
  end_holders();
}

// The copy answers a start with the start's own signal, which ends a process that has no
// handler for it: a process that signals the copy without one (the user's kill -USR2) is
// not answered. (Here it blocks the signal, so that an answer would show waiting.)
TEST_F(InstanceLock, OnlyAStartThatListensIsAnswered) {
  ASSERT_EQ(start_holder({OVIK_INSTANCE_HOLDER_PATH, folder_}), "first");
  const pid_t copy = holders_.back();
  const int copy_said = holder_outputs_.back();
  const pid_t sender = fork();
  if (sender == 0) {
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigprocmask(SIG_BLOCK, &usr2, nullptr);
    kill(copy, SIGUSR2);
    for (;;) pause();
  }
  EXPECT_EQ(read_line(copy_said), "second start");
  std::ifstream status("/proc/" + std::to_string(sender) + "/status");
  unsigned long long pending = ~0ULL;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("ShdPnd:", 0) == 0) pending = std::strtoull(line.c_str() + 7, nullptr, 16);
  }
  EXPECT_EQ(pending >> (SIGUSR2 - 1) & 1, 0u) << "the copy answered a process without a handler";
  kill(sender, SIGKILL);
  waitpid(sender, nullptr, 0);
  end_holders();
}

// A copy that lives and listens is reached: it takes the second start, which ends, and
// it runs on.
TEST_F(InstanceLock, AListeningCopyIsReachedAndRunsOn) {
  ASSERT_EQ(start_holder({OVIK_INSTANCE_HOLDER_PATH, folder_}), "first");
  const pid_t copy = holders_.back();
  const int said = holder_outputs_.back();
  for (int start = 0; start < 3; ++start) {
    EXPECT_EQ(start_holder({OVIK_INSTANCE_HOLDER_PATH, folder_}), "handed over");
    EXPECT_EQ(read_line(said), "second start");
  }
  EXPECT_EQ(kill(copy, 0), 0) << "the copy ended";
  end_holders();
}

// Copies count as one when they share the settings folder: the user's usual folder keeps
// the application id on the bus, any other gets a name of its own, the same whichever way
// the folder is named.
TEST(BusName, FollowsTheSettingsFolder) {
  char pattern[] = "/tmp/ovik-bus-name-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string home = pattern;
  const char* before = std::getenv("HOME");
  const std::string saved = before != nullptr ? before : "";
  setenv("HOME", home.c_str(), 1);
  std::filesystem::create_directories(home + "/.config/com.rendamo.bar");
  std::filesystem::create_directories(home + "/demo/com.rendamo.bar");
  std::filesystem::create_directories(home + "/other/com.rendamo.bar");
  std::filesystem::create_symlink(home + "/demo", home + "/linked");

  const auto usual = BusName::for_folder(home + "/.config/com.rendamo.bar", "com.rendamo.bar");
  EXPECT_EQ(usual.name, "com.rendamo.bar");
  EXPECT_EQ(usual.path, "/com/rendamo/bar");
  EXPECT_EQ(BusName::for_folder(std::nullopt, "com.rendamo.bar").name, "com.rendamo.bar");
  const auto demo = BusName::for_folder(home + "/demo/com.rendamo.bar", "com.rendamo.bar");
  EXPECT_EQ(demo.name.rfind("com.rendamo.bar.", 0), 0u) << demo.name;
  EXPECT_TRUE(g_dbus_is_name(demo.name.c_str()) && !g_dbus_is_unique_name(demo.name.c_str()));
  EXPECT_TRUE(g_variant_is_object_path(demo.path.c_str())) << demo.path;
  EXPECT_EQ(BusName::for_folder(home + "/linked/com.rendamo.bar", "com.rendamo.bar").name,
            demo.name);
  EXPECT_EQ(BusName::for_folder(home + "/demo/com.rendamo.bar/", "com.rendamo.bar").name,
            demo.name);
  EXPECT_NE(BusName::for_folder(home + "/other/com.rendamo.bar", "com.rendamo.bar").name,
            demo.name);

  setenv("HOME", saved.c_str(), 1);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
}

// Events get their serial on worker threads and are posted to the main thread: one may come
// after a newer one of its name that waits for the page, which then stays.
TEST(HeldEvents, TheNewestOfEachNameWaitsWhateverOrderTheyCome) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::uint64_t>> delivered;
    std::vector<std::pair<std::string, std::uint64_t>> waiting;
  } cases[] = {
      {"in order", {{"state", 1}, {"state", 2}}, {{"state", 2}}},
      {"out of order", {{"state", 2}, {"state", 1}}, {{"state", 2}}},
      {"one newer after an older one that came late",
       {{"state", 3}, {"state", 1}, {"state", 4}},
       {{"state", 4}}},
      {"names apart", {{"state", 5}, {"focus", 2}, {"state", 4}}, {{"state", 5}, {"focus", 2}}},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<const PageEvent>> held;
    for (const auto& [name, serial] : c.delivered) {
      auto event = std::make_shared<PageEvent>();
      event->name = name;
      event->serial = serial;
      // as a hidden page's window holds what it is delivered
      if (supersedes_held(held, *event)) held.push_back(std::move(event));
    }
    std::vector<std::pair<std::string, std::uint64_t>> waiting;
    for (const auto& event : held) waiting.emplace_back(event->name, event->serial);
    EXPECT_EQ(waiting, c.waiting) << c.what;
  }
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

// The watchdog finds a page hung when its main thread shows no sign of life for two looks
// (stopped, or blocked while its other threads work), or once the wait has lasted its
// longest whatever the page does meanwhile (a script that loops). A slow page, one held
// back for a moment, or one that talks is kept until then.
TEST(PageWatch, HungWithoutLifeForTwoLooksOrOnceTheWaitIsLongest) {
  using namespace std::chrono_literals;
  struct Look {
    CpuTimes cpu;
    bool heard = false;  // the page said something since the look before
  };
  // Working all along, one look apart: the main thread's time grows every look.
  auto working = [](std::size_t looks) {
    std::vector<Look> list;
    for (std::size_t look = 1; look <= looks; ++look) list.push_back({{{7, 100 + long(look)}}});
    return list;
  };
  const std::size_t longest = PageWatch::kLongest / PageWatch::kLook;
  struct Case {
    const char* what;
    CpuTimes at_begin;
    bool heard_before;  // the page, or an earlier one, spoke before the watch began
    std::vector<Look> looks;
    std::size_t hung_at;  // the look that finds it hung (from 1); 0: none
  } cases[] = {
      {"stopped or blocked", {{7, 100}}, false, {{{{7, 100}}}, {{{7, 100}}}}, 2},
      {"slow", {{7, 100}}, false, {{{{7, 101}}}, {{{7, 101}}}, {{{7, 103}}}, {{{7, 104}}}}, 0},
      {"held back for a moment", {{7, 100}}, false, {{{{7, 100}}}, {{{7, 102}}}}, 0},
      {"talks without using time", {{7, 100}}, false, {{{{7, 100}}, true}, {{{7, 100}}, true}}, 0},
      {"spoke only before the watch", {{7, 100}}, true, {{{{7, 100}}}, {{{7, 100}}}}, 2},
      {"a new process that has run", {}, false, {{{{8, 3}}}}, 0},
      {"a new process that never ran", {}, false, {{{{8, 0}}}, {{{8, 0}}}}, 2},
      {"gone, no other", {{7, 100}}, false, {{{}}, {{}}}, 2},
      {"working until just before the longest wait", {{7, 100}}, false, working(longest - 1), 0},
      {"working on past the longest wait (a loop)", {{7, 100}}, false, working(longest), longest},
  };
  for (const auto& c : cases) {
    PageWatch watch;
    auto now = PageWatch::Clock::now();
    auto heard = now - (c.heard_before ? 1s : 1h);
    watch.begin(now, c.at_begin);
    std::size_t index = 0;
    for (const auto& look : c.looks) {
      now += PageWatch::kLook;
      if (look.heard) heard = now - 1ms;
      ++index;
      EXPECT_EQ(watch.hung(now, look.cpu, heard), index == c.hung_at) << c.what << ", look " << index;
    }
  }
}

// The watchdog's eyes are on each child's main thread, where its page runs: one that
// works is seen using CPU time; one blocked while another of its threads works, a stopped
// one and an ended one (not yet reaped) are not.
TEST(ChildrenCpuTimes, SeeTheMainThreadWorkButNotABlockAStopOrAnEnd) {
  constexpr const char* kName = "ovik) (spin";  // a name that holds what encloses it
  auto state = [](pid_t child) {
    std::ifstream in("/proc/" + std::to_string(child) + "/stat");
    std::stringstream text;
    text << in.rdbuf();
    const auto stat = parse_proc_stat(text.str());
    return stat ? stat->state : '?';
  };
  auto within = [](const std::function<bool()>& condition) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      if (condition()) return true;
    }
    return false;
  };
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  };
  // A child of that name whose main thread spins, or blocks while a helper spins. The
  // blocking one says when it is about to block: until then its main thread still works.
  int about_to_block[2];
  ASSERT_EQ(pipe(about_to_block), 0);
  auto spinning = [&](bool on_main) {
    const pid_t child = fork();
    if (child != 0) return child;
    prctl(PR_SET_NAME, kName);
    auto spin = [] {
      volatile unsigned long turns = 0;
      while (true) turns = turns + 1;
    };
    if (on_main) spin();
    std::thread(spin).detach();
    (void)!write(about_to_block[1], "b", 1);
    while (true) pause();
  };
  // Time passing is the point here: what is not seen running uses none of it.
  auto still_over_a_while = [&] {
    const CpuTimes before = children_cpu_times(kName);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return !ran_since(before, children_cpu_times(kName));
  };

  {
    Reap blocked{spinning(false)};
    ASSERT_GT(blocked.pid, 0);
    ASSERT_TRUE(within([&] { return children_cpu_times(kName).contains(blocked.pid); }));
    // Its process works meanwhile (the helper's time counts there).
    auto process_ticks = [&] {
      std::ifstream in("/proc/" + std::to_string(blocked.pid) + "/stat");
      std::stringstream text;
      text << in.rdbuf();
      return parse_proc_stat(text.str()).value_or(ProcStat{}).cpu_ticks;
    };
    const long long first = process_ticks();
    ASSERT_TRUE(within([&] { return process_ticks() > first; }));
    pollfd told{about_to_block[0], POLLIN, 0};
    ASSERT_EQ(poll(&told, 1, 30000), 1);
    ASSERT_TRUE(within([&] { return state(blocked.pid) == 'S'; }));
    EXPECT_TRUE(still_over_a_while()) << "a blocked main thread is taken for a working page";
  }
  close(about_to_block[0]);
  close(about_to_block[1]);

  Reap reap{spinning(true)};
  const pid_t child = reap.pid;
  ASSERT_GT(child, 0);
  const CpuTimes named = [&] {
    CpuTimes times;
    within([&] { return (times = children_cpu_times(kName)).contains(child); });
    return times;
  }();
  EXPECT_TRUE(named.contains(child));
  EXPECT_TRUE(within([&] { return ran_since(named, children_cpu_times(kName)); }));

  ASSERT_EQ(kill(child, SIGSTOP), 0);
  ASSERT_TRUE(within([&] { return state(child) == 'T'; }));
  EXPECT_TRUE(still_over_a_while());

  ASSERT_EQ(kill(child, SIGKILL), 0);
  ASSERT_TRUE(within([&] { return state(child) == 'Z'; }));
  EXPECT_FALSE(children_cpu_times(kName).contains(child));
}

// What /proc says of a process is read whatever it holds: a name with parentheses and
// blanks in it, and numbers no tick count can be (negative, past 64 bits, or a user and
// a system time whose sum is) refuse the whole line rather than wrap.
TEST(ProcStat, ReadsAnyNameAndRefusesTicksOutOfRange) {
  struct Case {
    const char* what;
    std::string times;  // user and system time, fields 14 and 15
    std::optional<long long> ticks;
  } cases[] = {
      {"ordinary", "7 5", 12},
      {"the largest sum", "9223372036854775806 1", 9223372036854775807},
      {"a sum past the largest", "9223372036854775807 1", std::nullopt},
      {"both at the largest", "9223372036854775807 9223372036854775807", std::nullopt},
      {"past 64 bits", "18446744073709551616 0", std::nullopt},
      {"negative", "-1 5", std::nullopt},
      {"signed", "+1 5", std::nullopt},
      {"not a number", "7x 5", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto stat = parse_proc_stat("42 (a) (b c) S 17 0 0 0 0 0 0 0 0 0 " + c.times +
                                      " 0 0 20 0 1 0 100");
    EXPECT_EQ(stat.has_value(), c.ticks.has_value()) << c.what;
    if (!stat || !c.ticks) continue;
    EXPECT_EQ(stat->cpu_ticks, *c.ticks) << c.what;
    EXPECT_EQ(stat->name, "a) (b c") << c.what;
    EXPECT_EQ(stat->state, 'S') << c.what;
    EXPECT_EQ(stat->parent, 17) << c.what;
  }
  EXPECT_FALSE(parse_proc_stat("42 (a) S 17 0 0 0 0 0 0 0 0 0 7")) << "cut short";
}

}  // namespace

namespace {

// What one image of the program hands the next when it starts again: read back as
// written, refused whole when it is not what an image writes (a number out of range
// among it), and at most ten restarts a minute, however far off the times it holds.
TEST(RestartRecord, ReadsWhatItWroteAndCountsTheLastMinute) {
  RestartRecord record;
  record.deaths = 3;
  record.shown = true;
  record.times_ms = {1000, 2500};
  record.children = {41, 42};
  record.locks = {7, 9};
  record.name = "ovik bar (2)";
  const auto back = RestartRecord::decode(record.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->deaths, 3u);
  EXPECT_TRUE(back->shown);
  EXPECT_EQ(back->times_ms, record.times_ms);
  EXPECT_EQ(back->children, record.children);
  EXPECT_EQ(back->locks, record.locks);
  EXPECT_EQ(back->name, record.name);
  EXPECT_TRUE(RestartRecord::decode(RestartRecord{}.encode()));

  for (const char* bad :
       {"", "1", "1 2 - - -", "x 0 - - -", "1 0 12,a - -", "1 0 - - - 6f extra", "1 0 1,,2 - -",
        "1 0 - -", "+1 0 - - -", "1 0 +5 - -",
        // Waited for, 0 and -1 are any child; 1 is no child of the program's.
        "1 0 - 0 -", "1 0 - -1 -", "1 0 - 1 -", "1 0 - 41,-1,42 -", "1 0 - -7 -",
        // Out of range or negative: nothing of it is taken.
        "-1 0 - - -", "4294967296 0 - - -", "1 0 -1 - -", "1 0 -9223372036854775808 - -",
        "1 0 9223372036854775808 - -", "1 0 - 2147483648 -", "1 0 - 4294967337 -",
        "1 0 - - 4294967299", "1 0 - - 18446744073709551619",
        // A name as no image writes it.
        "1 0 - - - 6", "1 0 - - - zz", "1 0 - - - 6f00", "1 0 - - - 6F",
        "1 0 - - - 6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f"})
    EXPECT_FALSE(RestartRecord::decode(bad)) << bad;
  // A lock is never one of the standard streams, and an image holds two at most.
  for (const char* bad : {"1 0 - - 2", "1 0 - - 7,-1", "1 0 - - 3,4,5"})
    EXPECT_FALSE(RestartRecord::decode(bad)) << bad;
  const auto lowest = RestartRecord::decode("1 0 - 2,41 -");
  ASSERT_TRUE(lowest);
  EXPECT_EQ(lowest->children, (std::vector<pid_t>{2, 41}));

  std::optional<RestartRecord> last;
  std::int64_t now = 1'000'000;
  for (std::size_t i = 0; i < RestartRecord::kMostPerMinute; ++i, now += 1000) {
    last = RestartRecord::next(last, now);
    ASSERT_TRUE(last) << "restart " << i + 1;
  }
  EXPECT_FALSE(RestartRecord::next(last, now)) << "one more within the minute";
  EXPECT_EQ(RestartRecord::limit_message(last, now, "short read"),
            "Ovik Bar ended: its page's web process ended as it started 11 times within a "
            "minute (short read)\n");
  // A minute after the first, that one no longer counts.
  const auto later = RestartRecord::next(last, 1'000'000 + 60'000);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->times_ms.size(), RestartRecord::kMostPerMinute);
  // Times from before the clock's start or after now count for nothing.
  RestartRecord far_off;
  far_off.times_ms = {std::numeric_limits<std::int64_t>::min(), -1, 2000,
                      std::numeric_limits<std::int64_t>::max()};
  const auto counted = RestartRecord::next(far_off, 1000);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->times_ms, (std::vector<std::int64_t>{-1, 1000}));
}

// The new image takes the record out of its environment, so that nothing it starts
// inherits it, and its name back (executed as /proc/self/exe it is named "exe"). The
// descriptors it names are left as they are: only the lock's claim takes over those
// that hold this process's lock.
TEST(RestartRecord, TheRecordLeavesTheEnvironmentAndGivesTheNameBack) {
  const std::string comm = "/proc/self/task/" + std::to_string(gettid()) + "/comm";
  std::string own;
  std::getline(std::ifstream(comm), own);
  const int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  RestartRecord record;
  record.locks = {fd};
  record.name = "ovik-bar";
  setenv("OVIK_BAR_RESTART", record.encode().c_str(), 1);
  const auto taken = take_restart_record();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->locks, record.locks);
  EXPECT_EQ(std::getenv("OVIK_BAR_RESTART"), nullptr);
  std::string name;
  std::getline(std::ifstream(comm), name);
  EXPECT_EQ(name, "ovik-bar");
  EXPECT_EQ(fcntl(fd, F_GETFD), 0);
  prctl(PR_SET_NAME, own.c_str());
  close(fd);
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// A child of the test that runs until its pipe is closed.
struct Child {
  pid_t pid = -1;
  int end = -1;  // closing it ends the child
  static Child start() {
    int pipe_fds[2];
    EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
      // Only its own pipe's reading end stays open: the ends of earlier children would
      // keep those running.
      char byte;
      dup2(pipe_fds[0], 0);
      close_range(1, ~0U, 0);
      while (read(0, &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(pipe_fds[0]);
    child.end = pipe_fds[1];
    return child;
  }
  void stop() {
    if (end >= 0) close(end);
    end = -1;
  }
  // Gone for good: reaped (or, if the test is slow, its pid is someone else's by now).
  bool reaped() const {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text(std::istreambuf_iterator<char>(stat), {});
    if (text.empty()) return true;
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent != getpid();
  }
  bool zombie() const {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text(std::istreambuf_iterator<char>(stat), {});
    return text.find(") Z ") != std::string::npos;
  }
};

// Runs the thread's default main context until `done`, for at most `bound`.
bool run_until(const std::function<bool()>& done, std::chrono::seconds bound = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(g_main_context_get_thread_default(), FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The processes an image before had started are reaped as each ends, however long it
// lives (an opener lives as long as the browser it started), and then nothing is polled.
// A child that is not theirs is left for whoever waits for it.
TEST(EarlierChildren, EachIsReapedWhenItEndsHoweverLongItLives) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  const ReapPace pace{10ms, 200ms, 50ms};
  struct Case {
    const char* what;
    std::chrono::milliseconds ends_after;  // from the start of the reaping
    Child child = {};
  } cases[] = {
      {"ended before", 0ms},
      {"ends while they are expected to", 100ms},
      {"outlives the quick pace", 1000ms},
      {"outlives it long", 3000ms},
  };
  for (auto& c : cases) c.child = Child::start();
  Child other = Child::start();
  cases[0].child.stop();
  other.stop();
  ASSERT_TRUE(run_until([&] { return cases[0].child.zombie() && other.zombie(); }));

  std::vector<pid_t> earlier;
  for (const auto& c : cases) earlier.push_back(c.child.pid);
  const auto began = std::chrono::steady_clock::now();
  reap_as_they_end(earlier, pace);
  for (auto& c : cases) {
    ASSERT_TRUE(run_until([&] { return std::chrono::steady_clock::now() - began >= c.ends_after; }));
    c.child.stop();
    EXPECT_TRUE(run_until([&] { return c.child.reaped(); })) << c.what;
  }

  // Nothing is left to poll: the context has no timeout to wait for.
  gint priority = 0, timeout = 0;
  GPollFD fds[8];
  ASSERT_TRUE(g_main_context_acquire(context));
  g_main_context_prepare(context, &priority);
  const gint polled = g_main_context_query(context, priority, &timeout, fds, G_N_ELEMENTS(fds));
  g_main_context_check(context, priority, fds, std::min<gint>(polled, G_N_ELEMENTS(fds)));
  g_main_context_release(context);
  EXPECT_EQ(timeout, -1);

  EXPECT_TRUE(other.zombie()) << "a child that was not handed over was reaped";
  int status = -1;
  EXPECT_EQ(waitpid(other.pid, &status, 0), other.pid);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace

namespace {

// In this process from now on, close_range fails as on a kernel before 5.11.
bool refuse_close_range() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
         close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0;
}

// Before the program starts again in its own process, every descriptor but 0-2 is marked
// to close on that exec, also where close_range is refused: the next image (a shell here)
// finds only the standard streams open.
TEST(CloseOnExec, OnlyTheStandardStreamsReachTheNextImage) {
  constexpr int kRefused = 3;
  // Open in the child before the marking: a file, both ends of a socket pair, one far up.
  char script[] = "for fd in \"$@\"; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done; exit 0";
  char sh[] = "sh", c[] = "-c", name[] = "next", in[] = "0", out[] = "1", err[] = "2",
       file[] = "40", left[] = "41", right[] = "42", far[] = "900";
  char* argv[] = {sh, c, script, name, in, out, err, file, left, right, far, nullptr};
  for (const bool refused : {false, true}) {
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(pipe_fds[1], 1);
      if (refused && !refuse_close_range()) _exit(kRefused);
      int pair[2];
      const int opened = open("/dev/null", O_RDONLY);
      if (opened < 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) _exit(5);
      dup2(opened, 40);
      dup2(pair[0], 41);
      dup2(pair[1], 42);
      dup2(opened, 900);
      close_on_exec_beyond_standard_streams();
      execve("/bin/sh", argv, environ);
      _exit(4);
    }
    close(pipe_fds[1]);
    std::string seen;
    char buffer[256];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, n);
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (refused && WEXITSTATUS(status) == kRefused) {
      std::cout << "no seccomp filter here: the refused case is not tried" << std::endl;
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << (refused ? "refused" : "allowed");
    EXPECT_EQ(seen, "0 1 2 ") << (refused ? "close_range refused" : "close_range allowed");
  }
}

}  // namespace

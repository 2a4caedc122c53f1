/*
 * Tests of the platform layer, each run inside a TempHome. The tests cover where the settings
 * folder and the autostart folders come from in the environment, the running program's path, and
 * how XdgStartupStore writes, reads, approves and deletes .desktop entries. TempHome sets HOME and
 * the XDG variables when it is built, so it must exist before the store or the config lookup reads
 * them. The XdgStoreTest fixture builds its store from the TempHome folders with the flag true.
 * The refusal tests pass false, or no folders, to see the failures the store reports, which carry
 * the system's text and os error number.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/config_dir.hpp"
#include "platform/executable_path.hpp"
#include "platform/xdg_startup_store.hpp"
#include "odd_files.hpp"
#include "temp_home.hpp"

namespace ovik::platform {
namespace {

using ovik::testing::listing;
using ovik::testing::mode_of;
using ovik::testing::read_all;
using ovik::testing::returns_within_bound;
using ovik::testing::TempHome;
using ovik::testing::write_all;
namespace fs = std::filesystem;

TEST(ConfigDir, FollowsXdgConfigHomeThenHome) {
  TempHome home;
  // TempHome points XDG_CONFIG_HOME at its config folder; setting it to empty then makes the
  // lookup fall back to HOME/.config, and HOME is root/home.
  EXPECT_EQ(*app_config_dir(), home.config() / "com.rendamo.bar");
  ::setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(*app_config_dir(), home.root() / "home" / ".config" / "com.rendamo.bar");
}

TEST(ExecutablePath, IsThisTestProgram) {
  auto path = current_executable_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(*path).filename(), "platform_test");
  // fs::equivalent compares the files themselves, so a path reached through links still matches
  // /proc/self/exe.
  EXPECT_TRUE(fs::equivalent(*path, "/proc/self/exe"));
}

TEST(XdgStore, FoldersComeFromTheEnvironment) {
  TempHome home;
  auto store = XdgStartupStore::from_environment();
  // XDG_CONFIG_DIRS holds etc-xdg followed by /nonexistent; the machine folder comes from the
  // first entry.
  EXPECT_EQ(store->machine_dir(), home.etc_xdg() / "autostart");
  EXPECT_EQ(store->user_dir(), home.config() / "autostart");
  ::unsetenv("XDG_CONFIG_DIRS");
  // With XDG_CONFIG_DIRS unset, the machine folder falls back to /etc/xdg/autostart.
  EXPECT_EQ(XdgStartupStore::from_environment()->machine_dir(), fs::path("/etc/xdg/autostart"));
}

struct XdgStoreTest : ::testing::Test {
  TempHome home;
  // Members are built in declaration order, so home already exists and the environment is set when
  // store is built from its folders.
  XdgStartupStore store{home.etc_xdg() / "autostart", home.config() / "autostart", true};
  fs::path user_entry(const std::string& name) {
    return home.config() / "autostart" / (name + ".desktop");
  }
};

TEST_F(XdgStoreTest, WritesALaunchableEntryAndReadsItBack) {
  // The entry file is named after the value name plus .desktop; the space in the path is why Exec
  // quotes it.
  ASSERT_TRUE(store.write_run_value(StartupScope::User, "Ovik Bar", "/opt/ovik bar/ovik-bar"));
  EXPECT_EQ(read_all(user_entry("Ovik Bar")),
            "[Desktop Entry]\nType=Application\nName=Ovik Bar\nExec=\"/opt/ovik bar/ovik-bar\"\n");
  auto value = store.read_run_value(StartupScope::User, "Ovik Bar");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, StartupValueType::String);
  // The Exec value comes back as written, quotes included, not as the bare path.
  EXPECT_EQ(value->text, "\"/opt/ovik bar/ovik-bar\"");
  auto machine = store.read_run_value(StartupScope::Machine, "Ovik Bar");
  ASSERT_FALSE(machine);
  // The machine folder has no entry, so the machine scope reports NotFound rather than a general
  // failure.
  EXPECT_EQ(machine.failure().kind, StartupFailure::Kind::NotFound);
}

TEST(XdgExecLine, QuotesAndEscapesThePath) {
  struct Case {
    std::string path, exec;
  };
  // Inside the double quotes, a quote, dollar, backtick or backslash gets a backslash in front,
  // and % is doubled, so /100%/x becomes "/100%%/x".
  for (const Case& c : std::vector<Case>{
           {"/usr/bin/ovik-bar", "\"/usr/bin/ovik-bar\""},
           {"/a b/\"x\"", "\"/a b/\\\"x\\\"\""},
           {"/a$b`c\\d", "\"/a\\$b\\`c\\\\d\""},
           {"/100%/x", "\"/100%%/x\""},
       })
    EXPECT_EQ(XdgStartupStore::exec_line(c.path), c.exec) << c.path;
}

TEST_F(XdgStoreTest, BackslashesSurviveTheValueEscapes) {
  ASSERT_TRUE(store.write_run_value(StartupScope::User, "Ovik Bar", "/a\\b"));
  // One backslash in the path becomes two after exec_line and four in the file, because the value
  // escaping doubles it again; reading undoes only that second layer.
  EXPECT_NE(read_all(user_entry("Ovik Bar")).find("Exec=\"/a\\\\\\\\b\"\n"), std::string::npos);
  EXPECT_EQ(store.read_run_value(StartupScope::User, "Ovik Bar")->text, "\"/a\\\\b\"");
}

TEST_F(XdgStoreTest, DisableMarksReadAsNotApprovedAndApprovingDropsThem) {
  // Either mark inside [Desktop Entry] reads as disabled; the same key under [Other] must neither
  // count nor be removed.
  for (std::string mark : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    write_all(user_entry("Ovik Bar"), "[Desktop Entry]\nType=Application\nExec=\"/x\"\n" + mark +
                                          "\n[Other]\nHidden=true\n");
    auto record = store.read_approval(StartupScope::User, "Ovik Bar");
    ASSERT_TRUE(record);
    // The record is 12 bytes, and for a disabled entry bytes 4 to 11 are not all zero.
    EXPECT_EQ(record->size(), 12u);
    EXPECT_NE(std::vector<std::uint8_t>(record->begin() + 4, record->end()),
              std::vector<std::uint8_t>(8, 0))
        << mark;
    // An empty approval drops the mark line from [Desktop Entry] only; afterwards the record reads
    // 2 followed by eleven zeros.
    ASSERT_TRUE(store.write_approval(StartupScope::User, "Ovik Bar", {}));
    EXPECT_EQ(read_all(user_entry("Ovik Bar")),
              "[Desktop Entry]\nType=Application\nExec=\"/x\"\n[Other]\nHidden=true\n");
    EXPECT_EQ(*store.read_approval(StartupScope::User, "Ovik Bar"),
              (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  }
}

TEST_F(XdgStoreTest, AnEntryWithoutExecIsAForeignValue) {
  write_all(user_entry("Ovik Bar"), "[Desktop Entry]\nType=Application\n");
  // An entry with no Exec, or with an Exec outside any [Desktop Entry] group, reads as type Other.
  EXPECT_EQ(store.read_run_value(StartupScope::User, "Ovik Bar")->type, StartupValueType::Other);
  write_all(user_entry("Ovik Bar"), "Exec=/x\n");
  EXPECT_EQ(store.read_run_value(StartupScope::User, "Ovik Bar")->type, StartupValueType::Other);
  write_all(user_entry("Ovik Bar"), "[Desktop Entry]\nExec=\"/\xff\"\n");
  auto bad = store.read_run_value(StartupScope::User, "Ovik Bar");
  EXPECT_EQ(bad->type, StartupValueType::String);
  // An Exec that is not UTF-8 is still typed String, but it carries no text.
  EXPECT_FALSE(bad->text);
}

TEST_F(XdgStoreTest, MissingEntriesAreNotFound) {
  // An absent entry makes a delete, an approval write and an approval read all report NotFound
  // rather than Other.
  auto del = store.delete_run_value(StartupScope::User, "Ovik Bar");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.failure().kind, StartupFailure::Kind::NotFound);
  auto approve = store.write_approval(StartupScope::User, "Ovik Bar", {});
  ASSERT_FALSE(approve);
  EXPECT_EQ(approve.failure().kind, StartupFailure::Kind::NotFound);
  EXPECT_EQ(store.read_approval(StartupScope::User, "Ovik Bar").failure().kind,
            StartupFailure::Kind::NotFound);
}

// Each envelope reads the entry on the main thread: nothing at its place may block
// that read or fill memory.
TEST_F(XdgStoreTest, OddThingsAtTheEntryFailPromptly) {
  const std::string entry = "[Desktop Entry]\nExec=\"/x\"\n";
  struct Row {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"FIFO", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "Invalid argument (os error 22)"},
      {"folder", [](auto& p) { fs::create_directory(p); }, "Is a directory (os error 21)"},
      {"link to /dev/zero", [](auto& p) { fs::create_symlink("/dev/zero", p); },
       "Invalid argument (os error 22)"},
      {"2 MiB entry", [&](auto& p) { write_all(p, entry + std::string(2 << 20, '#')); },
       "File too large (os error 27)"},
  };
  // Every call goes through returns_within_bound, so a FIFO that blocks an open, or /dev/zero that
  // never ends, fails the test instead of hanging it; a hung call stays on its detached thread.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::create_directories(user_entry("Ovik Bar").parent_path());
    row.make(user_entry("Ovik Bar"));
    auto run =
        returns_within_bound([&] { return store.read_run_value(StartupScope::User, "Ovik Bar"); });
    auto approval =
        returns_within_bound([&] { return store.read_approval(StartupScope::User, "Ovik Bar"); });
    ASSERT_TRUE(run && approval) << "reading the entry hangs";
    // Both reads fail as Other with the errno text the row names, which is the strerror text
    // followed by its number.
    for (const StartupFailure& f : {run->failure(), approval->failure()}) {
      EXPECT_EQ(f.kind, StartupFailure::Kind::Other);
      EXPECT_EQ(f.text, row.text);
    }
    // Switching on replaces whatever is no folder.
    auto on = returns_within_bound(
        [&] { return store.write_run_value(StartupScope::User, "Ovik Bar", "/x"); });
    ASSERT_TRUE(on) << "writing the entry hangs";
    // A folder at the entry's place is not replaced, so the write fails there; the FIFO, the link
    // and the oversized file are replaced.
    EXPECT_EQ(bool(*on), row.what != "folder");
    // remove_all clears whichever kind the row made, so the next row starts with nothing there.
    fs::remove_all(user_entry("Ovik Bar"));
  }
}

// Entries are written whole through a temporary file; a new one gets 0644 under the
// umask, a rewritten one keeps its mode.
TEST_F(XdgStoreTest, EntriesKeepTheirModes) {
  // The umask is process-wide, so the old one is kept and restored before the later steps and
  // tests.
  const mode_t old_umask = ::umask(022);
  ASSERT_TRUE(store.write_run_value(StartupScope::User, "Ovik Bar", "/x"));
  EXPECT_EQ(mode_of(user_entry("Ovik Bar")), 0644u);
  ::umask(077);
  // A second value name gives a new file under umask 077: 0666 with 077 cleared is 0600, as 0666
  // with 022 cleared was 0644.
  ASSERT_TRUE(store.write_run_value(StartupScope::User, "ovik-bar", "/x"));
  EXPECT_EQ(mode_of(user_entry("ovik-bar")), 0600u);
  ::umask(old_umask);
  // The mode set by hand must survive rewrites by both write_approval and write_run_value, though
  // each writes through a temporary file.
  ASSERT_EQ(::chmod(user_entry("Ovik Bar").c_str(), 0640), 0);
  write_all(user_entry("Ovik Bar"), read_all(user_entry("Ovik Bar")) + "Hidden=true\n");
  ASSERT_TRUE(store.write_approval(StartupScope::User, "Ovik Bar", {}));
  EXPECT_EQ(read_all(user_entry("Ovik Bar")).find("Hidden"), std::string::npos);
  EXPECT_EQ(mode_of(user_entry("Ovik Bar")), 0640u);
  ASSERT_TRUE(store.write_run_value(StartupScope::User, "Ovik Bar", "/y"));
  EXPECT_EQ(mode_of(user_entry("Ovik Bar")), 0640u);
  // The listing shows that no temporary file is left and that both entries are regular files.
  EXPECT_EQ(listing(home.config() / "autostart"), "Ovik Bar.desktop:f ovik-bar.desktop:f");
}

TEST(XdgStoreRefusal, MachineWideNeedsRootAndSaysAccessDenied) {
  TempHome home;
  // With the flag false, machine-scope writes and deletes fail as AccessDenied with the EACCES
  // text, while reads still work.
  XdgStartupStore store(home.etc_xdg() / "autostart", home.config() / "autostart", false);
  write_all(home.etc_xdg() / "autostart" / "Ovik Bar.desktop", "[Desktop Entry]\nExec=\"/x\"\n");
  for (auto result : {store.write_run_value(StartupScope::Machine, "Ovik Bar", "/y"),
                      store.delete_run_value(StartupScope::Machine, "Ovik Bar")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.failure().kind, StartupFailure::Kind::AccessDenied);
    EXPECT_EQ(result.failure().text, "Permission denied (os error 13)");
  }
  // Reading is allowed.
  EXPECT_EQ(store.read_run_value(StartupScope::Machine, "Ovik Bar")->text, "\"/x\"");
}

TEST(XdgStoreRefusal, UnknownUserFolderFails) {
  // With no folders at all, a user read fails as Other, not NotFound.
  XdgStartupStore store(std::nullopt, std::nullopt, true);
  auto r = store.read_run_value(StartupScope::User, "Ovik Bar");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.failure().kind, StartupFailure::Kind::Other);
}

TEST(XdgStoreRefusal, UnwritableFolderIsAFailureWithTheSystemText) {
  TempHome home;
  // A file where the folder should be: cannot be created, even by root.
  write_all(home.config() / "autostart", "");
  XdgStartupStore store(std::nullopt, home.config() / "autostart", true);
  auto r = store.write_run_value(StartupScope::User, "Ovik Bar", "/x");
  ASSERT_FALSE(r);
  // Only the system's text with its errno suffix is checked, not which error it is.
  EXPECT_NE(r.failure().text.find(" (os error "), std::string::npos);
}

}  // namespace
}  // namespace ovik::platform

/*
 * Tests the settings file. load_config reads config.json under the user's config folder into an
 * AppConfig; when the file cannot be read, it falls back to defaults marked file_unreadable.
 * save_config writes six pretty-printed lines through a temporary file. Each test runs in a
 * TempHome scratch directory. Table-driven tests feed odd contents and odd file kinds, then check
 * the loaded record and what the next save leaves on disk, including numbered .unreadable copies.
 * Other tests cover folder modes, failed or interrupted saves, and server_base_url.
 */
#include "lib/state/settings.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "../platform/odd_files.hpp"
#include "../platform/temp_home.hpp"

namespace ovik {

// Lets gtest print AppConfig in failure messages. An absent token shows as (none), and the
// unreadable mark is added only when file_unreadable is set.
void PrintTo(const AppConfig& c, std::ostream* os) {
  *os << "{" << c.server_url << ", " << c.token.value_or("(none)") << ", " << c.lang << ", "
      << c.theme << (c.file_unreadable ? ", unreadable" : "") << "}";
}

namespace {

using ovik::testing::kind_of;
using ovik::testing::listing;
using ovik::testing::mode_of;
using ovik::testing::read_all;
using ovik::testing::returns_within_bound;
using ovik::testing::TempHome;
using ovik::testing::write_all;
namespace fs = std::filesystem;

struct SettingsFile : ::testing::Test {
  TempHome home;
  fs::path dir = home.config() / "com.rendamo.bar";
  fs::path file = dir / "config.json";
};

// Saves a record that is not kept anywhere.
Result<void> save_copy(AppConfig config) {
  // Because the record is passed by value, anything save_config does to it never reaches the
  // caller's copy. This includes clearing file_unreadable after a successful save.
  return save_config(config);
}

AppConfig unreadable_defaults() {
  AppConfig c = default_config();
  c.file_unreadable = true;
  return c;
}

// With no file, loading returns the defaults without the unreadable mark. It creates the folder
// with mode 0700 and writes no file.
TEST_F(SettingsFile, FirstStartUsesDefaultsAndCreatesOnlyThePrivateFolder) {
  EXPECT_EQ(load_config(), default_config());
  EXPECT_EQ(default_config(), (AppConfig{"https://app.ovik.io", std::nullopt, "de", "dark"}));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_FALSE(fs::exists(file));
}

// The layout is fixed: two-space indent, one key order, null for an absent token and no final
// newline. The file has mode 0600 and no temporary file is left behind.
TEST_F(SettingsFile, SavedFileIsSixLinesWithoutFinalLineFeed) {
  ASSERT_TRUE(save_copy({"https://ovik.example", "tok-1", "en", "light"}));
  EXPECT_EQ(read_all(file),
            "{\n"
            "  \"server_url\": \"https://ovik.example\",\n"
            "  \"token\": \"tok-1\",\n"
            "  \"lang\": \"en\",\n"
            "  \"theme\": \"light\"\n"
            "}");
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_TRUE(save_copy(default_config()));
  EXPECT_EQ(read_all(file),
            "{\n  \"server_url\": \"https://app.ovik.io\",\n  \"token\": null,\n"
            "  \"lang\": \"de\",\n  \"theme\": \"dark\"\n}");
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(SettingsFile, EscapedTextsRoundTrip) {
  AppConfig config{"https://h\u00e9.example/\"a\\b\"", "t\"o\\k\te\n\x01n\x7f\xc3\xa4", "fr",
                   "dark"};
  ASSERT_TRUE(save_config(config));
  std::string text = read_all(file);
  EXPECT_NE(text.find("\"server_url\": \"https://h\u00e9.example/\\\"a\\\\b\\\"\""),
            std::string::npos);
  EXPECT_NE(text.find("\"token\": \"t\\\"o\\\\k\\te\\n\\u0001n\x7f\xc3\xa4\""), std::string::npos);
  EXPECT_EQ(load_config(), config);
}

// Key order, unknown keys, surrounding whitespace, a four-element array and JSON string escapes
// are accepted, and a key differing only in case is ignored. A missing or null token reads as
// absent, while an empty or blank one is kept. A missing or non-string field, a duplicate key, a
// BOM, trailing text, a trailing comma, the wrong array length, a bare string, an empty file or
// invalid UTF-8 each give the unreadable defaults.
TEST_F(SettingsFile, WhatTheFileHolds) {
  const AppConfig defaults = unreadable_defaults();
  struct Case {
    std::string text;
    AppConfig expected;
  };
  const std::vector<Case> cases = {
      {R"({"server_url":"https://a.example","token":"t","lang":"fr","theme":"light"})",
       {"https://a.example", "t", "fr", "light"}},
      {R"({"theme":"dark","extra":[1,2,{"x":null}],"lang":"en","server_url":"","token":"t"})",
       {"", "t", "en", "dark"}},
      {R"({"server_url":"u","lang":"de","theme":"dark"})", {"u", std::nullopt, "de", "dark"}},
      {R"({"server_url":"u","token":null,"lang":"de","theme":"dark"})",
       {"u", std::nullopt, "de", "dark"}},
      {R"({"server_url":"u","token":"","lang":"de","theme":"dark"})", {"u", "", "de", "dark"}},
      {R"({"server_url":"u","token":"  ","lang":"de","theme":"dark"})", {"u", "  ", "de", "dark"}},
      {R"(["u","t","en","light"])", {"u", "t", "en", "light"}},
      {R"(["u",null,"en","light"])", {"u", std::nullopt, "en", "light"}},
      {" \t\r\n{\"server_url\":\"u\",\"lang\":\"de\",\"theme\":\"dark\"}\n\r\t ",
       {"u", std::nullopt, "de", "dark"}},
      {R"({"server_url":"\u0041\/","lang":"de","theme":"dark","Token":5})",
       {"A/", std::nullopt, "de", "dark"}},
      // Everything below gives all four defaults, marked as read from an unreadable file.
      {R"({"server_url":"u","token":"t","lang":"de"})", defaults},
      {R"({"server_url":"u","token":"t","lang":null,"theme":"dark"})", defaults},
      {R"({"server_url":"u","token":"t","token":"t","lang":"de","theme":"dark"})", defaults},
      {R"({"server_url":"u","token":5,"lang":"de","theme":"dark"})", defaults},
      {R"({"server_url":1,"lang":"de","theme":"dark"})", defaults},
      {"\xef\xbb\xbf{\"server_url\":\"u\",\"lang\":\"de\",\"theme\":\"dark\"}", defaults},
      {R"({"server_url":"u","lang":"de","theme":"dark"} x)", defaults},
      {R"({"server_url":"u","lang":"de","theme":"dark"}{})", defaults},
      {R"({"server_url":"u","lang":"de","theme":"dark",})", defaults},
      {R"(["u","t","en"])", defaults},
      {R"(["u","t","en","light",1])", defaults},
      {R"("u")", defaults},
      {"", defaults},
      {"{\"server_url\":\"\xff\",\"lang\":\"de\",\"theme\":\"dark\"}", defaults},
  };
  for (const Case& c : cases) {
    write_all(file, c.text);
    EXPECT_EQ(load_config(), c.expected) << c.text;
    EXPECT_EQ(read_all(file), c.text) << "reading must not change the file";
  }
}

// Unknown keys are ignored on load, so the next save writes only the four known keys while
// carrying their values over.
TEST_F(SettingsFile, ExtraKeysAreGoneAfterTheNextSave) {
  write_all(file, R"({"server_url":"u","token":"t","lang":"fr","theme":"dark","extra":[1,2]})");
  auto config = load_config();
  ASSERT_TRUE(save_config(config));
  EXPECT_EQ(read_all(file).find("extra"), std::string::npos);
  EXPECT_NE(read_all(file).find("\"lang\": \"fr\""), std::string::npos);
}

const std::string kMine =
    R"({"server_url":"https://mine.example","token":"tok-9","lang":"de","theme":"dark"})";
// A slip made when editing by hand.
const std::string kTrailingComma =
    R"({"server_url":"https://mine.example","token":"tok-9","lang":"de","theme":"dark",})";
// Valid JSON padded with spaces to just over 2 MiB (2 << 20 spaces plus kMine). The row below
// expects it to load as unreadable, so size alone decides.
const std::string kTwoMiB = kMine + std::string(2 << 20, ' ');

// Whatever sits at config.json: loading answers promptly and keeps the file; the next
// save writes a whole new file and moves an unreadable one aside, never losing it.
TEST(SettingsFileOnDisk, WhateverSitsAtConfigJson) {
  const AppConfig mine{"https://mine.example", "tok-9", "de", "dark"};
  // folder_after and other_after are listing() output of name:kind pairs: f for file, d for
  // folder, l for link, p for FIFO.
  struct Row {
    std::string what;
    // Puts something at `file`; `other` is a folder outside the settings folder.
    std::function<void(const fs::path& file, const fs::path& other)> make;
    AppConfig loaded;
    std::string folder_after;  // the settings folder after the next save
    std::string other_after;   // the other folder after the next save
    std::string aside;         // the bytes moved aside, when they are a file's
    std::string aside_name = "config.json.unreadable";
  };
  // A FIFO, a folder, a link to a device and an oversized file are each moved aside whole, keeping
  // their kind. A link to a readable file is followed and its target rewritten, keeping the link.
  // A dangling link creates its target when the target's folder exists, and is otherwise replaced
  // by a plain file.
  const std::vector<Row> rows = {
      {"trailing comma with a token, and an older file moved aside",
       [](auto& file, auto&) {
         write_all(file, kTrailingComma);
         // An older .unreadable copy already exists, so the new copy must take the next free name,
         // .1, instead of replacing it.
         write_all(fs::path(file) += ".unreadable", "older");
       },
       unreadable_defaults(), "config.json:f config.json.unreadable:f config.json.unreadable.1:f",
       "", kTrailingComma, "config.json.unreadable.1"},
      {"FIFO", [](auto& file, auto&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       unreadable_defaults(), "config.json:f config.json.unreadable:p", "", ""},
      {"folder", [](auto& file, auto&) { write_all(file / "kept", "x"); }, unreadable_defaults(),
       "config.json:f config.json.unreadable:d", "", ""},
      {"link to /dev/zero", [](auto& file, auto&) { fs::create_symlink("/dev/zero", file); },
       unreadable_defaults(), "config.json:f config.json.unreadable:l", "", ""},
      {"2 MiB file, valid JSON", [](auto& file, auto&) { write_all(file, kTwoMiB); },
       unreadable_defaults(), "config.json:f config.json.unreadable:f", "", kTwoMiB},
      {"relative link into another folder",
       [](auto& file, auto& other) {
         write_all(other / "config.json", kMine);
         fs::create_symlink("../../other/config.json", file);
       },
       mine, "config.json:l", "config.json:f", ""},
      {"link to an unreadable file in another folder",
       [](auto& file, auto& other) {
         write_all(other / "config.json", kTrailingComma);
         fs::create_symlink(other / "config.json", file);
       },
       unreadable_defaults(), "config.json:l", "config.json:f config.json.unreadable:f",
       kTrailingComma},
      {"dangling link into an existing folder",
       [](auto& file, auto& other) { fs::create_symlink(other / "config.json", file); },
       default_config(), "config.json:l", "config.json:f", ""},
      {"dangling link into a missing folder",
       [](auto& file, auto& other) { fs::create_symlink(other / "gone" / "config.json", file); },
       default_config(), "config.json:f", "", ""},
      {"missing file", [](auto&, auto&) {}, default_config(), "config.json:f", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempHome home;
    const fs::path dir = home.config() / "com.rendamo.bar", file = dir / "config.json";
    const fs::path other = home.root() / "other";
    fs::create_directories(dir);
    fs::create_directories(other);
    row.make(file, other);
    // Remembered so the test can check later that saving through a link keeps the link's own
    // target text.
    const auto link_before = kind_of(file) == 'l' ? fs::read_symlink(file) : fs::path();

    // An empty result from returns_within_bound is reported as a hang. A load that blocks on the
    // FIFO or keeps reading the device then fails the test instead of stalling it.
    auto loaded = returns_within_bound([] { return load_config(); });
    ASSERT_TRUE(loaded) << "load_config hangs";
    EXPECT_EQ(*loaded, row.loaded);

    // The user clicks "EN": the loaded record with one change is saved.
    AppConfig config = *loaded;
    config.lang = "en";
    ::testing::internal::CaptureStderr();
    auto saved = returns_within_bound([&] { return save_config(config); });
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(saved) << "save_config hangs";
    ASSERT_TRUE(*saved) << saved->error();
    // A successful save clears file_unreadable on the caller's record, which is why the second
    // save below moves nothing aside.
    EXPECT_FALSE(config.file_unreadable);

    EXPECT_EQ(listing(dir), row.folder_after);
    EXPECT_EQ(listing(other), row.other_after);
    EXPECT_EQ(read_all(file), write_app_config(config));
    EXPECT_EQ(load_config(), config);
    if (!link_before.empty() && kind_of(file) == 'l') {
      EXPECT_EQ(fs::read_symlink(file), link_before);
    }
    EXPECT_EQ(kind_of("/dev/zero"), 'c');

    // The moved-aside copy sits beside what was moved: in the other folder when a link's target
    // was moved, otherwise in the settings folder.
    const bool aside_in_other = row.other_after.find(".unreadable") != std::string::npos;
    const fs::path aside = (aside_in_other ? other : dir) / row.aside_name;
    // kind_of gives '-' for a missing path, and then the save must print nothing. Otherwise it
    // prints exactly one line naming the copy's path.
    if (kind_of(aside) == '-') {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(aside.string()), std::string::npos) << said;
      EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
    }
    if (!row.aside.empty()) {
      EXPECT_EQ(read_all(aside), row.aside);
      EXPECT_EQ(mode_of(aside), 0600u);
    }

    // Only the first save after the load moves anything aside.
    config.theme = "light";
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(save_config(config));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(listing(dir), row.folder_after);
    if (!row.aside.empty()) {
      EXPECT_EQ(read_all(aside), row.aside);
    }
    EXPECT_EQ(load_config(), config);
  }
}

// When the unreadable file cannot be moved aside the save fails and keeps it. Here
// the link's target has a name that takes a temporary file's ending but not the
// ending of a kept file.
TEST_F(SettingsFile, AFileThatCannotBeMovedAsideIsNotOverwritten) {
  // A 246-character name leaves room for the 9-character temporary ending (246 + 9 = 255) but not
  // for the 11-character .unreadable ending (257). The rename aside therefore fails with
  // ENAMETOOLONG.
  const fs::path target = home.root() / std::string(246, 'n');
  write_all(target, kTrailingComma);
  fs::create_directories(dir);
  fs::create_symlink(target, file);
  AppConfig config = load_config();
  ASSERT_TRUE(config.file_unreadable);
  config.lang = "en";
  auto saved = save_config(config);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(),
            "Konfiguration konnte nicht gespeichert werden: File name too long (os error 36)");
  EXPECT_EQ(read_all(target), kTrailingComma);
  EXPECT_TRUE(config.file_unreadable);
}

// Each unreadable file is kept under a name of its own; none replaces an older one.
TEST_F(SettingsFile, UnreadableFilesInARowAreAllKept) {
  // Each save after an unreadable load moves the file to the next free name: first the bare
  // .unreadable, then .1, then .2.
  for (const char* text : {"{FIRSTTOKEN", "{SECONDTOKEN", "{THIRDTOKEN"}) {
    write_all(file, text);
    AppConfig config = load_config();
    ASSERT_TRUE(config.file_unreadable);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(save_config(config));
    ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(listing(dir),
            "config.json:f config.json.unreadable:f config.json.unreadable.1:f "
            "config.json.unreadable.2:f");
  EXPECT_EQ(read_all(dir / "config.json.unreadable"), "{FIRSTTOKEN");
  EXPECT_EQ(read_all(dir / "config.json.unreadable.1"), "{SECONDTOKEN");
  EXPECT_EQ(read_all(dir / "config.json.unreadable.2"), "{THIRDTOKEN");
}

// Saving takes access away from others, never from the user.
TEST_F(SettingsFile, SavingNarrowsOnlyOthersAccessToTheFolder) {
  ASSERT_TRUE(config_path());
  struct Case {
    mode_t before, after;
  } cases[] = {{0755, 0700}, {0750, 0700}, {0700, 0700}, {0500, 0500}, {0555, 0500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    ASSERT_EQ(::chmod(dir.c_str(), c.before), 0);
    AppConfig config = load_config();
    EXPECT_EQ(mode_of(dir), c.before) << "reading changes nothing";
    // A folder without write access refuses the save, unless the tests run as root.
    (void)save_config(config);
    EXPECT_EQ(mode_of(dir), c.after);
  }
}

// A write that fails half-way (here: the file size limit) leaves the old file whole.
TEST_F(SettingsFile, AFailedSaveKeepsTheOldFile) {
  AppConfig old{"https://a.example", "secret", "de", "dark"};
  ASSERT_TRUE(save_config(old));
  const std::string before = read_all(file);
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the test
  // process.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved_limit{};
  ::getrlimit(RLIMIT_FSIZE, &saved_limit);
  rlimit small = saved_limit;
  // A 64-byte limit cuts the write of the 4096-byte token off part-way through the temporary file.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = save_copy({"https://a.example", std::string(4096, 'x'), "de", "dark"});
  ::setrlimit(RLIMIT_FSIZE, &saved_limit);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Konfiguration konnte nicht gespeichert werden: File too large (os error 27)");
  EXPECT_EQ(read_all(file), before);
  EXPECT_EQ(load_config(), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A save cut short by the end of the process leaves its temporary file; the next load
// removes it, and nothing else: not a file of another form, not one being written.
TEST_F(SettingsFile, TheNextLoadRemovesWhatASaveCutShortLeft) {
  const AppConfig old{"https://a.example", "secret", "de", "dark"};
  ASSERT_TRUE(save_copy(old));
  // The child dies from SIGXFSZ mid-write, so its save never cleans up and leaves its temporary
  // file behind.
  const pid_t child = ::fork();
  if (child == 0) {
    // The default action of a write past the file size limit ends the process.
    std::signal(SIGXFSZ, SIG_DFL);
    const rlimit small{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &small);
    (void)save_copy({"https://a.example", std::string(4096, 'x'), "de", "dark"});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path() != file) left.push_back(e.path().filename());
  }
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].size(), std::string("config.json.01234567").size()) << left[0];

  // These names differ from a temporary file's by length, by a non-hex or upper-case character, by
  // prefix, or by being the unreadable copy. All of them must survive the load.
  const std::string others[] = {"config.json.0123456",  "config.json.0123456789",
                                "config.json.0123456G", "config.json.0123456A",
                                "other.json.01234567",  "config.json.unreadable"};
  for (const auto& name : others) write_all(dir / name, "keep");
  fs::create_directories(dir / "config.json.89abcdef");
  // A save of another instance holds its temporary file locked while it writes it.
  write_all(dir / "config.json.fedcba98", "being written");
  // The exclusive flock marks this file as in use by another save, so the load must leave it even
  // though its name matches.
  const int busy = ::open((dir / "config.json.fedcba98").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(busy, LOCK_EX), 0);

  EXPECT_EQ(load_config(), old);
  EXPECT_FALSE(fs::exists(dir / left[0]));
  for (const auto& name : others) EXPECT_EQ(read_all(dir / name), "keep") << name;
  EXPECT_TRUE(fs::is_directory(dir / "config.json.89abcdef"));
  EXPECT_EQ(read_all(dir / "config.json.fedcba98"), "being written");
  ::close(busy);
}

// config.json links into a folder that every user may write: a file there that takes a
// temporary file's name but is another user's is theirs, whatever it looks like.
TEST_F(SettingsFile, TheNextLoadLeavesAnotherUsersFileOfThatNameAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user (uid 65534) needs root";
  const fs::path shared = home.root() / "shared";
  fs::create_directories(shared);
  // Everyone may write in this folder, so a file with a temporary-looking name may belong to
  // another user. The load removes the current user's leftover and leaves the other user's file.
  fs::permissions(shared, fs::perms::all);
  fs::create_directories(dir);
  fs::create_symlink(shared / "config.json", file);
  const AppConfig old{"https://a.example", "secret", "de", "dark"};
  ASSERT_TRUE(save_copy(old));
  const fs::path theirs = shared / "config.json.deadbeef";
  const fs::path mine = shared / "config.json.0badcafe";
  write_all(theirs, "theirs");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  write_all(mine, "left by a save cut short");

  EXPECT_EQ(load_config(), old);
  EXPECT_EQ(read_all(theirs), "theirs");
  EXPECT_FALSE(fs::exists(mine));
}

// With XDG_CONFIG_HOME pointing at a plain file, the folder cannot be made. config_path and a save
// report the same error, while loading still returns the defaults without the unreadable mark.
TEST_F(SettingsFile, FolderThatCannotBeCreated) {
  write_all(home.root() / "plain-file", "");
  ::setenv("XDG_CONFIG_HOME", (home.root() / "plain-file").c_str(), 1);
  auto path = config_path();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(),
            "Verzeichnis konnte nicht erstellt werden: Not a directory (os error 20)");
  EXPECT_EQ(save_copy(default_config()).error(), path.error());
  EXPECT_EQ(load_config(), default_config());
}

// Whitespace, including Unicode spaces, is trimmed first, then trailing slashes are stripped with
// no second trim. A slash-space-slash ending therefore keeps its inner slash and space. An empty
// result falls back to the default address, and the text is not checked for being a URL.
TEST(ServerBaseUrl, TrimsAndStripsSlashes) {
  struct Case {
    std::string stored, used;
  };
  for (const Case& c : std::vector<Case>{
           {"", "https://app.ovik.io"},
           {" \t\u3000", "https://app.ovik.io"},
           {"///", "https://app.ovik.io"},
           {"https://a.example//  ", "https://a.example"},
           {"https://a.example/ /", "https://a.example/ "},
           {"\u00a0https://a.example/x/", "https://a.example/x"},
           {"not a url", "not a url"},
       })
    EXPECT_EQ(server_base_url(c.stored), c.used) << c.stored;
}

}  // namespace
}  // namespace ovik

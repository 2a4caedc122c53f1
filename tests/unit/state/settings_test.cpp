#include "lib/state/settings.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "../platform/temp_home.hpp"

namespace ovik {
namespace {

using ovik::testing::read_all;
using ovik::testing::TempHome;
using ovik::testing::write_all;
namespace fs = std::filesystem;

struct SettingsFile : ::testing::Test {
  TempHome home;
  fs::path dir = home.config() / "com.rendamo.bar";
  fs::path file = dir / "config.json";
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(SettingsFile, FirstStartUsesDefaultsAndCreatesOnlyThePrivateFolder) {
  EXPECT_EQ(load_config(), default_config());
  EXPECT_EQ(default_config(), (AppConfig{"https://app.ovik.io", std::nullopt, "de", "dark"}));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SettingsFile, SavedFileIsSixLinesWithoutFinalLineFeed) {
  ASSERT_TRUE(save_config({"https://ovik.example", "tok-1", "en", "light"}));
  EXPECT_EQ(read_all(file),
            "{\n"
            "  \"server_url\": \"https://ovik.example\",\n"
            "  \"token\": \"tok-1\",\n"
            "  \"lang\": \"en\",\n"
            "  \"theme\": \"light\"\n"
            "}");
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_TRUE(save_config(default_config()));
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

TEST_F(SettingsFile, WhatTheFileHolds) {
  const AppConfig defaults = default_config();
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
      // Everything below gives all four defaults.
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

TEST_F(SettingsFile, AnUnreadableFileGivesTheDefaults) {
  fs::create_directories(file);  // a folder where the file should be
  EXPECT_EQ(load_config(), default_config());
  auto saved = save_config(default_config());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind("Konfiguration konnte nicht gespeichert werden: ", 0), 0u)
      << saved.error();
}

TEST_F(SettingsFile, ExtraKeysAreGoneAfterTheNextSave) {
  write_all(file, R"({"server_url":"u","token":"t","lang":"fr","theme":"dark","extra":[1,2]})");
  auto config = load_config();
  ASSERT_TRUE(save_config(config));
  EXPECT_EQ(read_all(file).find("extra"), std::string::npos);
  EXPECT_NE(read_all(file).find("\"lang\": \"fr\""), std::string::npos);
}

// A write that fails half-way (here: the file size limit) leaves the old file whole.
TEST_F(SettingsFile, AFailedSaveKeepsTheOldFile) {
  AppConfig old{"https://a.example", "secret", "de", "dark"};
  ASSERT_TRUE(save_config(old));
  const std::string before = read_all(file);
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved_limit{};
  ::getrlimit(RLIMIT_FSIZE, &saved_limit);
  rlimit small = saved_limit;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = save_config({"https://a.example", std::string(4096, 'x'), "de", "dark"});
  ::setrlimit(RLIMIT_FSIZE, &saved_limit);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Konfiguration konnte nicht gespeichert werden: File too large (os error 27)");
  EXPECT_EQ(read_all(file), before);
  EXPECT_EQ(load_config(), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(SettingsFile, FolderThatCannotBeCreated) {
  write_all(home.root() / "plain-file", "");
  ::setenv("XDG_CONFIG_HOME", (home.root() / "plain-file").c_str(), 1);
  auto path = config_path();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(),
            "Verzeichnis konnte nicht erstellt werden: Not a directory (os error 20)");
  EXPECT_EQ(save_config(default_config()).error(), path.error());
  EXPECT_EQ(load_config(), default_config());
}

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

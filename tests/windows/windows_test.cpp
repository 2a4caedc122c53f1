// The Windows code paths against the real registry and shell folders of a
// throw-away Wine prefix.

#include <windows.h>

#include <gtest/gtest.h>

#include "lib/state/autostart.hpp"
#include "platform/config_dir.hpp"
#include "platform/executable_path.hpp"
#include "platform/registry_startup_store.hpp"
#include "platform/win32_text.hpp"

namespace ovik {
namespace {

using platform::RegistryStartupStore;
using platform::StartupFailure;
using platform::StartupScope;
using platform::StartupValueType;
using Bytes = std::vector<std::uint8_t>;

// These subkey paths are relative to a hive, and each is used under both HKEY_LOCAL_MACHINE and
// HKEY_CURRENT_USER.
const wchar_t* kRun = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t* kApproved =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

struct RawValue {
  DWORD type = REG_NONE;
  Bytes data;
};

// Reads a value of any type in two calls, first for its size and then for its bytes. RRF_NOEXPAND
// keeps REG_EXPAND_SZ text as stored. A missing key or value gives nullopt, and the buffer is cut
// to the size the second call reports.
std::optional<RawValue> raw_value(HKEY hive, const wchar_t* key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (RegGetValueW(hive, key, name, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  RawValue v{type, Bytes(size)};
  if (RegGetValueW(hive, key, name, RRF_RT_ANY | RRF_NOEXPAND, &type, v.data.data(), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  v.data.resize(size);
  return v;
}

// Creates the key if it is missing. The ASSERTs end only this helper, so the test goes on after a
// failed write.
void set_raw(HKEY hive, const wchar_t* key, const wchar_t* name, DWORD type, const void* data,
             DWORD size) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(hive, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(k);
}

void set_text(HKEY hive, const wchar_t* name, DWORD type, const std::wstring& text) {
  // Always writes under the Run key. The size counts the terminating NUL at two bytes per wchar_t,
  // so L"ab" is stored as 6 bytes.
  set_raw(hive, kRun, name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
}

Bytes utf16_bytes_with_nul(const std::wstring& text) {
  // Holds the code units plus the terminating NUL, byte for byte as they lie in memory, for
  // comparison with raw_value output.
  Bytes out(reinterpret_cast<const std::uint8_t*>(text.c_str()),
            reinterpret_cast<const std::uint8_t*>(text.c_str() + text.size() + 1));
  return out;
}

// A registry whose machine-wide place refuses writes, as for a user without
// administrator rights (Wine runs every program as an administrator).
class UnprivilegedRegistry final : public platform::StartupStore {
 public:
  // Machine-wide writes and deletes report access denied without touching the registry, while
  // reads go through, so values placed machine-wide beforehand stay visible.
  platform::StoreResult<void> write_run_value(StartupScope s, std::string_view n,
                                              std::string_view p) override {
    if (s == StartupScope::Machine) return platform::registry_failure(ERROR_ACCESS_DENIED);
    return real_.write_run_value(s, n, p);
  }
  platform::StoreResult<void> write_approval(StartupScope s, std::string_view n,
                                             const Bytes& r) override {
    if (s == StartupScope::Machine) return platform::registry_failure(ERROR_ACCESS_DENIED);
    return real_.write_approval(s, n, r);
  }
  platform::StoreResult<void> delete_run_value(StartupScope s, std::string_view n) override {
    if (s == StartupScope::Machine) return platform::registry_failure(ERROR_ACCESS_DENIED);
    return real_.delete_run_value(s, n);
  }
  platform::StoreResult<platform::RunValue> read_run_value(StartupScope s,
                                                           std::string_view n) override {
    return real_.read_run_value(s, n);
  }
  platform::StoreResult<Bytes> read_approval(StartupScope s, std::string_view n) override {
    return real_.read_approval(s, n);
  }

 private:
  RegistryStartupStore real_;
};

struct RegistryFixture : ::testing::Test {
  void SetUp() override {
    // Removes both entry names from both hives and the whole approval key. Each test then starts
    // without any approval key and creates one with make_approval_key only when it needs it.
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      for (const wchar_t* name : {L"Ovik Bar", L"ovik-bar"}) RegDeleteKeyValueW(hive, kRun, name);
      RegDeleteKeyW(hive, kApproved);
    }
    auto path = platform::current_executable_path();
    ASSERT_TRUE(path) << path.error();
    exe = *path;
    // The expected Run command is the running executable's path in double quotes, in UTF-16.
    command = L"\"" + platform::win32::to_utf16(exe) + L"\"";
  }
  // Creates an empty approval key in the given hive, which a test needs before any approval value
  // can be written.
  static void make_approval_key(HKEY hive) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(hive, kApproved, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  AutostartEnv real_env() { return system_autostart_env(); }
  // Pairs the refusing store with the path of the running executable.
  AutostartEnv unprivileged_env() {
    return {std::make_shared<UnprivilegedRegistry>(),
            [] { return platform::current_executable_path(); }};
  }
  std::string exe;
  std::wstring command;
};

using RegistryStore = RegistryFixture;
using Autostart = RegistryFixture;

TEST_F(RegistryStore, RunValueIsQuotedUtf16WithItsNul) {
  RegistryStartupStore store;
  // The store takes UTF-8 and writes quoted UTF-16: the value is REG_SZ, its data holds the
  // terminating NUL, and reading it back gives the quoted UTF-8 text.
  ASSERT_TRUE(store.write_run_value(StartupScope::User, "Ovik Bar",
                                    "C:\\Program Files\\Ovik Bär\\ovik.exe"));
  auto v = raw_value(HKEY_CURRENT_USER, kRun, L"Ovik Bar");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, static_cast<DWORD>(REG_SZ));
  std::wstring expected = L"\"C:\\Program Files\\Ovik B\u00e4r\\ovik.exe\"";
  EXPECT_EQ(v->data, utf16_bytes_with_nul(expected));
  EXPECT_EQ(v->data.size(), expected.size() * 2 + 2);
  auto back = store.read_run_value(StartupScope::User, "Ovik Bar");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, "\"C:\\Program Files\\Ovik B\xc3\xa4r\\ovik.exe\"");
}

TEST_F(RegistryStore, ValueTypesAsStored) {
  DWORD one = 1;
  set_raw(HKEY_CURRENT_USER, kRun, L"Ovik Bar", REG_DWORD, &one, sizeof one);
  RegistryStartupStore store;
  // The stored type is reported as it is. REG_EXPAND_SZ text comes back unexpanded, and a lone
  // surrogate leaves the type known but the text absent.
  EXPECT_EQ(store.read_run_value(StartupScope::User, "Ovik Bar")->type, StartupValueType::Dword);
  set_text(HKEY_CURRENT_USER, L"Ovik Bar", REG_EXPAND_SZ, L"\"%ProgramFiles%\\x.exe\"");
  auto expand = store.read_run_value(StartupScope::User, "Ovik Bar");
  EXPECT_EQ(expand->type, StartupValueType::ExpandString);
  EXPECT_EQ(expand->text, "\"%ProgramFiles%\\x.exe\"");
  set_text(HKEY_CURRENT_USER, L"Ovik Bar", REG_SZ, std::wstring(L"a") + wchar_t(0xD800) + L"b");
  auto bad = store.read_run_value(StartupScope::User, "Ovik Bar");
  EXPECT_EQ(bad->type, StartupValueType::String);
  EXPECT_FALSE(bad->text);
}

TEST_F(RegistryStore, MissingKeysAndValuesAreNotFound) {
  RegistryStartupStore store;
  // The approval key was removed in SetUp and writing does not create it, so this write fails as
  // NotFound.
  auto approval = store.write_approval(StartupScope::User, "Ovik Bar", {2});
  ASSERT_FALSE(approval);
  EXPECT_EQ(approval.failure().kind, StartupFailure::Kind::NotFound);
  for (auto scope : {StartupScope::Machine, StartupScope::User}) {
    EXPECT_EQ(store.read_run_value(scope, "Ovik Bar").failure().kind,
              StartupFailure::Kind::NotFound);
    EXPECT_EQ(store.delete_run_value(scope, "Ovik Bar").failure().kind,
              StartupFailure::Kind::NotFound);
    EXPECT_EQ(store.read_approval(scope, "Ovik Bar").failure().kind,
              StartupFailure::Kind::NotFound);
  }
}

TEST_F(RegistryStore, FailureTextsCarryTheHresult) {
  struct Case {
    DWORD code;
    StartupFailure::Kind kind;
    const char* number;
  };
  for (const Case& c :
       {Case{ERROR_ACCESS_DENIED, StartupFailure::Kind::AccessDenied, " (os error -2147024891)"},
        Case{ERROR_FILE_NOT_FOUND, StartupFailure::Kind::NotFound, " (os error -2147024894)"},
        Case{ERROR_KEY_DELETED, StartupFailure::Kind::Other, " (os error -2147023878)"}}) {
    auto f = platform::registry_failure(c.code);
    EXPECT_EQ(f.kind, c.kind);
    // Only the tail is compared, since the message text before it comes from the system. The text
    // must also stay on one line.
    ASSERT_GT(f.text.size(), std::string(c.number).size());
    EXPECT_EQ(f.text.substr(f.text.size() - std::string(c.number).size()), c.number);
    EXPECT_EQ(f.text.find('\n'), std::string::npos);
  }
}

TEST_F(Autostart, ElevatedProcessWritesMachineWide) {
  // With full rights the machine-wide place is used. The approval value is written there because
  // its key exists, and nothing goes to the user place.
  make_approval_key(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(apply_autostart(real_env(), true));
  auto run = raw_value(HKEY_LOCAL_MACHINE, kRun, L"Ovik Bar");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(run->data, utf16_bytes_with_nul(command));
  auto approval = raw_value(HKEY_LOCAL_MACHINE, kApproved, L"Ovik Bar");
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(approval->data, (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(raw_value(HKEY_CURRENT_USER, kRun, L"Ovik Bar"));
  EXPECT_TRUE(autostart_is_enabled(real_env()));
}

TEST_F(Autostart, WithoutAdministratorRightsThePerUserPlaceIsUsed) {
  make_approval_key(HKEY_CURRENT_USER);
  auto env = unprivileged_env();
  // The refused machine-wide write falls back to the user place, and the real environment also
  // reports it as enabled.
  ASSERT_TRUE(apply_autostart(env, true));
  EXPECT_EQ(raw_value(HKEY_CURRENT_USER, kRun, L"Ovik Bar")->data, utf16_bytes_with_nul(command));
  EXPECT_EQ(raw_value(HKEY_CURRENT_USER, kApproved, L"Ovik Bar")->data,
            (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(raw_value(HKEY_LOCAL_MACHINE, kRun, L"Ovik Bar"));
  EXPECT_TRUE(autostart_is_enabled(env));
  EXPECT_TRUE(autostart_is_enabled(real_env()));
}

TEST_F(Autostart, WithoutAnApprovalKeyOnlyTheRunValueIsWritten) {
  // No approval key exists after SetUp, so enabling still succeeds but writes no approval value.
  ASSERT_TRUE(apply_autostart(unprivileged_env(), true));
  EXPECT_TRUE(raw_value(HKEY_CURRENT_USER, kRun, L"Ovik Bar"));
  EXPECT_FALSE(raw_value(HKEY_CURRENT_USER, kApproved, L"Ovik Bar"));
}

TEST_F(Autostart, ADwordReadsOffAndSwitchingOnReplacesIt) {
  DWORD one = 1;
  set_raw(HKEY_CURRENT_USER, kRun, L"Ovik Bar", REG_DWORD, &one, sizeof one);
  // A Run value that is not text counts as off, and switching on overwrites it with REG_SZ.
  EXPECT_FALSE(autostart_is_enabled(real_env()));
  ASSERT_TRUE(apply_autostart(unprivileged_env(), true));
  EXPECT_EQ(raw_value(HKEY_CURRENT_USER, kRun, L"Ovik Bar")->type, static_cast<DWORD>(REG_SZ));
  EXPECT_TRUE(autostart_is_enabled(real_env()));
}

TEST_F(Autostart, ExpandSzCounts) {
  // REG_EXPAND_SZ counts as enabled, even unexpanded and machine-wide.
  set_text(HKEY_LOCAL_MACHINE, L"Ovik Bar", REG_EXPAND_SZ,
           L"\"%ProgramFiles%\\Ovik Bar\\ovik.exe\"");
  EXPECT_TRUE(autostart_is_enabled(real_env()));
}

TEST_F(Autostart, DisabledInTheStartupSettingsReadsOffUntilSwitchedOn) {
  make_approval_key(HKEY_CURRENT_USER);
  ASSERT_TRUE(apply_autostart(unprivileged_env(), true));
  Bytes disabled = {3, 0, 0, 0, 0x80, 0x3e, 0xd5, 0xde, 0xb1, 0x9d, 0x01, 0x00};
  // A different approval value written by hand makes the entry read off, and switching on again
  // brings it back to on.
  set_raw(HKEY_CURRENT_USER, kApproved, L"Ovik Bar", REG_BINARY, disabled.data(), 12);
  EXPECT_FALSE(autostart_is_enabled(real_env()));
  ASSERT_TRUE(apply_autostart(unprivileged_env(), true));
  EXPECT_TRUE(autostart_is_enabled(real_env()));
}

TEST_F(Autostart, SwitchingOffRemovesEveryRunValueAndKeepsApprovals) {
  make_approval_key(HKEY_CURRENT_USER);
  // Switching off with nothing registered still succeeds.
  EXPECT_TRUE(apply_autostart(real_env(), false));  // nothing registered
  set_text(HKEY_LOCAL_MACHINE, L"Ovik Bar", REG_SZ, command);
  set_text(HKEY_CURRENT_USER, L"Ovik Bar", REG_SZ, command);
  set_text(HKEY_CURRENT_USER, L"ovik-bar", REG_SZ, command);
  Bytes approved = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  set_raw(HKEY_CURRENT_USER, kApproved, L"Ovik Bar", REG_BINARY, approved.data(), 12);
  // Switching off removes both the current and the old name from both hives, but keeps the
  // approval value.
  ASSERT_TRUE(apply_autostart(real_env(), false));
  EXPECT_FALSE(raw_value(HKEY_LOCAL_MACHINE, kRun, L"Ovik Bar"));
  EXPECT_FALSE(raw_value(HKEY_CURRENT_USER, kRun, L"Ovik Bar"));
  EXPECT_FALSE(raw_value(HKEY_CURRENT_USER, kRun, L"ovik-bar"));
  EXPECT_TRUE(raw_value(HKEY_CURRENT_USER, kApproved, L"Ovik Bar"));
  EXPECT_FALSE(autostart_is_enabled(real_env()));
}

TEST_F(Autostart, MigrationMovesTheOldEntryToTheRunningProgram) {
  set_text(HKEY_CURRENT_USER, L"ovik-bar", REG_SZ, L"\"C:\\old\\ovik-bar.exe\"");
  // The old name is removed, and the new name points at the running program, not at the old path.
  migrate_legacy_autostart(unprivileged_env());
  EXPECT_FALSE(raw_value(HKEY_CURRENT_USER, kRun, L"ovik-bar"));
  EXPECT_EQ(raw_value(HKEY_CURRENT_USER, kRun, L"Ovik Bar")->data, utf16_bytes_with_nul(command));
}

TEST_F(Autostart, MigrationLeavesADisabledOldEntry) {
  make_approval_key(HKEY_CURRENT_USER);
  set_text(HKEY_CURRENT_USER, L"ovik-bar", REG_SZ, L"\"C:\\old\\ovik-bar.exe\"");
  Bytes disabled = {3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  set_raw(HKEY_CURRENT_USER, kApproved, L"ovik-bar", REG_BINARY, disabled.data(), 12);
  // An old entry that is disabled in the startup settings is left in place, and no new entry is
  // made.
  migrate_legacy_autostart(unprivileged_env());
  EXPECT_TRUE(raw_value(HKEY_CURRENT_USER, kRun, L"ovik-bar"));
  EXPECT_FALSE(raw_value(HKEY_CURRENT_USER, kRun, L"Ovik Bar"));
}

TEST(WindowsPaths, ConfigFolderIsInRoamingAppData) {
  auto dir = platform::app_config_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_TRUE(dir->is_absolute());
  // The folder name is fixed and sits directly under Roaming.
  EXPECT_EQ(dir->filename(), std::filesystem::path(L"com.rendamo.bar"));
  EXPECT_EQ(dir->parent_path().filename(), std::filesystem::path(L"Roaming"));
}

TEST(WindowsPaths, ExecutablePathIsThisProgram) {
  auto path = platform::current_executable_path();
  ASSERT_TRUE(path) << path.error();
  std::filesystem::path p(platform::win32::to_utf16(*path));
  EXPECT_TRUE(p.is_absolute());
  // Checks the path against this test binary's own file name.
  EXPECT_EQ(p.filename(), std::filesystem::path(L"windows_test.exe"));
  EXPECT_TRUE(std::filesystem::exists(p));
}

TEST(WindowsPaths, Utf16Conversions) {
  // A lone low surrogate becomes U+FFFD in lossy conversion and fails strict conversion. A valid
  // pair becomes one four-byte UTF-8 sequence.
  std::wstring lone = std::wstring(L"a") + wchar_t(0xDC00) + L"b";
  EXPECT_EQ(platform::win32::to_utf8_lossy(lone),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_FALSE(platform::win32::to_utf8_strict(lone));
  std::wstring pair = std::wstring(L"x") + wchar_t(0xD83D) + wchar_t(0xDE00);
  EXPECT_EQ(platform::win32::to_utf8_strict(pair), "x\xf0\x9f\x98\x80");
  EXPECT_EQ(platform::win32::to_utf16("B\xc3\xa4r"), L"B\u00e4r");
}

}  // namespace
}  // namespace ovik

/*
 * Tests the autostart rules (autostart_is_enabled, apply_autostart, migrate_legacy_autostart,
 * approval_allows) against startup stores. A value-parameterised suite runs the same scenarios on
 * the in-memory store and on an XDG store in a temporary home, through a Backend that builds
 * stores and marks entries disabled in each store's own way. A threaded test switches autostart on
 * and off while another loop reads the entry. The remaining tests use the in-memory store alone,
 * for injected failures, missing approval keys and foreign value types. Each test reaches the code
 * through an AutostartEnv built by env_of.
 */
#include "lib/state/autostart.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../platform/temp_home.hpp"
#include "platform/memory_startup_store.hpp"
#include "platform/xdg_startup_store.hpp"

namespace ovik {
namespace {

using platform::MemoryStartupStore;
using platform::StartupFailure;
using platform::StartupScope;
using platform::StartupValueType;
using Op = MemoryStartupStore::Operation;
using Bytes = std::vector<std::uint8_t>;
constexpr auto Machine = StartupScope::Machine;
constexpr auto User = StartupScope::User;

// The space in the path makes quoting visible: tests expect a path written with write_run_value,
// or by enabling, to read back as kCommand.
const std::string kExe = "/opt/Ovik Bar/ovik-bar";
const std::string kCommand = "\"" + kExe + "\"";
// The last eight bytes are all zero, so approval_allows accepts it; kDisabled has non-zero bytes
// there and is refused.
const Bytes kApproved = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kDisabled = {3, 0, 0, 0, 0x10, 0x20, 0, 0, 0, 0, 0, 1};

// The lambda captures exe by value, so executable_path keeps working after the argument is gone
// and always succeeds with that path.
AutostartEnv env_of(std::shared_ptr<platform::StartupStore> store, std::string exe = kExe) {
  return {std::move(store), [exe] { return Result<std::string>(exe); }};
}

// The behaviour every store must show, run on the in-memory store and on XDG
// autostart entries in a temporary folder.
class Backend {
 public:
  virtual ~Backend() = default;
  // elevated: the process may write the machine-wide place.
  virtual std::shared_ptr<platform::StartupStore> make(bool elevated) = 0;
  // Simulates the desktop switching off an entry that already exists in that scope under that
  // name.
  virtual void mark_disabled(StartupScope scope, const std::string& name) = 0;
};

class MemoryBackend : public Backend {
 public:
  // Reusing one store means an elevated env and a later unelevated env see the same entries, which
  // the pass-over test needs; the refusal flag is reset on every call, so it applies to every env
  // from this backend.
  std::shared_ptr<platform::StartupStore> make(bool elevated) override {
    // One store per backend, as the XDG folders are one per backend.
    if (!store_) store_ = std::make_shared<MemoryStartupStore>();
    store_->refuse_machine_writes = !elevated;
    return store_;
  }
  void mark_disabled(StartupScope scope, const std::string& name) override {
    // Needs make to have run first, since store_ starts empty.
    store_->set_approval(scope, name, kDisabled);
  }

 private:
  std::shared_ptr<MemoryStartupStore> store_;
};

class XdgBackend : public Backend {
 public:
  // Each call builds a new store over the same two folders of one TempHome, so entries persist
  // across calls just as with the shared memory store.
  std::shared_ptr<platform::StartupStore> make(bool elevated) override {
    return std::make_shared<platform::XdgStartupStore>(home_.etc_xdg() / "autostart",
                                                       home_.config() / "autostart", elevated);
  }
  void mark_disabled(StartupScope scope, const std::string& name) override {
    auto dir = scope == Machine ? home_.etc_xdg() : home_.config();
    auto file = dir / "autostart" / (name + ".desktop");
    // Appends Hidden=true to the entry's existing text rather than replacing the file.
    ovik::testing::write_all(file, ovik::testing::read_all(file) + "Hidden=true\n");
  }

 private:
  ovik::testing::TempHome home_;
};

class AutostartOnEveryStore : public ::testing::TestWithParam<std::string> {
 protected:
  // Also called again inside looping tests, which replaces the backend and so starts each pass
  // from empty stores.
  void SetUp() override {
    if (GetParam() == "memory")
      backend_ = std::make_unique<MemoryBackend>();
    else
      backend_ = std::make_unique<XdgBackend>();
  }
  AutostartEnv env(bool elevated) { return env_of(backend_->make(elevated)); }
  static std::optional<std::string> run_text(const AutostartEnv& e, StartupScope scope,
                                             const std::string& name) {
    // Any read failure, NotFound included, comes back as nullopt; otherwise the text, itself
    // nullopt when it does not decode.
    auto v = e.store->read_run_value(scope, name);
    if (!v) return std::nullopt;
    return v->text;
  }
  std::unique_ptr<Backend> backend_;
};

TEST_P(AutostartOnEveryStore, UserWithoutAdminRightsGetsThePerUserEntry) {
  auto e = env(false);
  EXPECT_FALSE(autostart_is_enabled(e));
  ASSERT_TRUE(apply_autostart(e, true));
  EXPECT_EQ(run_text(e, User, "Ovik Bar"), kCommand);
  // Without rights the machine-wide place is refused, so the entry lands per user only.
  EXPECT_EQ(run_text(e, Machine, "Ovik Bar"), std::nullopt);
  EXPECT_TRUE(autostart_is_enabled(e));
}

TEST_P(AutostartOnEveryStore, ElevatedProcessWritesMachineWideOnly) {
  auto e = env(true);
  ASSERT_TRUE(apply_autostart(e, true));
  EXPECT_EQ(run_text(e, Machine, "Ovik Bar"), kCommand);
  EXPECT_EQ(run_text(e, User, "Ovik Bar"), std::nullopt);
  EXPECT_TRUE(autostart_is_enabled(e));
}

TEST_P(AutostartOnEveryStore, DisabledByTheDesktopReadsOffUntilSwitchedOnAgain) {
  for (bool elevated : {false, true}) {
    SetUp();
    auto e = env(elevated);
    ASSERT_TRUE(apply_autostart(e, true));
    backend_->mark_disabled(elevated ? Machine : User, "Ovik Bar");
    EXPECT_FALSE(autostart_is_enabled(e));
    // Switching on again must clear the disable mark, not just see the entry already present.
    ASSERT_TRUE(apply_autostart(e, true));
    EXPECT_TRUE(autostart_is_enabled(e)) << elevated;
  }
}

TEST_P(AutostartOnEveryStore, SwitchingOffWithNothingRegisteredSucceeds) {
  for (bool elevated : {false, true}) {
    SetUp();
    // Disabling with no entry in either place is not an error.
    EXPECT_TRUE(apply_autostart(env(elevated), false));
  }
}

TEST_P(AutostartOnEveryStore, SwitchingOffRemovesBothPlacesAndTheOldName) {
  auto elevated = env(true);
  ASSERT_TRUE(elevated.store->write_run_value(Machine, "Ovik Bar", kExe));
  ASSERT_TRUE(elevated.store->write_run_value(User, "Ovik Bar", kExe));
  // "ovik-bar" is the legacy name, which switching off removes too.
  ASSERT_TRUE(elevated.store->write_run_value(User, "ovik-bar", kExe));
  ASSERT_TRUE(apply_autostart(elevated, false));
  for (auto scope : {Machine, User})
    for (std::string name : {"Ovik Bar", "ovik-bar"})
      EXPECT_EQ(run_text(elevated, scope, name), std::nullopt) << name;
  EXPECT_FALSE(autostart_is_enabled(elevated));
}

TEST_P(AutostartOnEveryStore, SwitchingOffWithoutAdminRightsPassesOverTheMachineWideEntry) {
  auto admin = env(true);
  ASSERT_TRUE(admin.store->write_run_value(Machine, "Ovik Bar", kExe));
  ASSERT_TRUE(admin.store->write_run_value(User, "Ovik Bar", kExe));
  // make(false) shares the same entries, so the machine-wide entry written by admin is still
  // present.
  auto e = env(false);
  ASSERT_TRUE(apply_autostart(e, false));
  EXPECT_EQ(run_text(e, User, "Ovik Bar"), std::nullopt);
  // A machine-wide entry that cannot be removed without rights is passed over, and the switch-off
  // still succeeds.
  EXPECT_EQ(run_text(e, Machine, "Ovik Bar"), kCommand);
}

TEST_P(AutostartOnEveryStore, MigrationMovesAnEnabledOldEntry) {
  auto e = env(false);
  ASSERT_TRUE(e.store->write_run_value(User, "ovik-bar", "/old/place/ovik-bar"));
  migrate_legacy_autostart(e);
  EXPECT_EQ(run_text(e, User, "ovik-bar"), std::nullopt);
  // Migration rewrites the command to the current executable, so the old path is gone.
  EXPECT_EQ(run_text(e, User, "Ovik Bar"), kCommand);
  EXPECT_TRUE(autostart_is_enabled(e));
}

TEST_P(AutostartOnEveryStore, MigrationLeavesADisabledOldEntryUntilTheNextChange) {
  auto e = env(false);
  ASSERT_TRUE(e.store->write_run_value(User, "ovik-bar", kExe));
  backend_->mark_disabled(User, "ovik-bar");
  migrate_legacy_autostart(e);
  EXPECT_EQ(run_text(e, User, "ovik-bar"), kCommand);
  EXPECT_EQ(run_text(e, User, "Ovik Bar"), std::nullopt);
  ASSERT_TRUE(apply_autostart(e, false));
  // The disabled legacy entry is only removed by the next switch.
  EXPECT_EQ(run_text(e, User, "ovik-bar"), std::nullopt);
}

TEST_P(AutostartOnEveryStore, ExecutablePathFailure) {
  auto e = env(false);
  ASSERT_TRUE(e.store->write_run_value(User, "Ovik Bar", kExe));
  ASSERT_TRUE(e.store->write_run_value(User, "ovik-bar", kExe));
  e.executable_path = [] {
    return Result<std::string>(fail("No such file or directory (os error 2)"));
  };
  // Without the executable path, existing entries cannot be compared and read as off.
  EXPECT_FALSE(autostart_is_enabled(e));
  auto r = apply_autostart(e, true);
  ASSERT_FALSE(r);
  // The path error text is returned unchanged, and migration then leaves the legacy entry in
  // place.
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  migrate_legacy_autostart(e);
  EXPECT_EQ(run_text(e, User, "ovik-bar"), kCommand);
}

INSTANTIATE_TEST_SUITE_P(Stores, AutostartOnEveryStore, ::testing::Values("memory", "xdg"));

// Every envelope reads the entry, possibly while the page switches it: a reader sees
// the whole entry or none, never a part of one.
TEST(AutostartEntry, ReadersNeverSeeAHalfWrittenEntry) {
  ovik::testing::TempHome home;
  auto store = std::make_shared<platform::XdgStartupStore>(home.etc_xdg() / "autostart",
                                                           home.config() / "autostart", false);
  const AutostartEnv env = env_of(store);
  std::atomic<bool> done = false;
  std::atomic<int> failed_switches = 0;
  std::thread switcher([&] {
    // 400 switches alternate, starting with on at i == 0, and none may fail.
    for (int i = 0; i < 400; ++i)
      if (!apply_autostart(env, i % 2 == 0)) ++failed_switches;
    done = true;
  });
  int reads = 0;
  std::vector<std::string> seen;
  while (!done) {
    ++reads;
    auto value = store->read_run_value(User, "Ovik Bar");
    if (!value) {
      // NotFound is expected while the entry is switched off; any other failure counts as a torn
      // read.
      if (value.failure().kind != StartupFailure::Kind::NotFound)
        seen.push_back("failure: " + value.failure().text);
    } else if (value->type != StartupValueType::String || value->text != kCommand) {
      seen.push_back("value: " + value->text.value_or("(none)"));
    }
  }
  switcher.join();
  EXPECT_EQ(failed_switches, 0);
  // The streamed message is evaluated only when the check fails, so seen[0] is read only when seen
  // is not empty.
  EXPECT_TRUE(seen.empty()) << seen.size() << " of " << reads << " reads, first " << seen[0];
}

// What only the in-memory store can hold: foreign value types, missing approval
// keys and failures on demand.
struct AutostartMemory : ::testing::Test {
  std::shared_ptr<MemoryStartupStore> store = std::make_shared<MemoryStartupStore>();
  // Tests that replace store must rebuild env too, since env holds its own pointer to the old
  // store.
  AutostartEnv env = env_of(store);
  StartupFailure other{StartupFailure::Kind::Other,
                       "The system cannot find the path specified. (os error -2147024893)"};
  StartupFailure denied{StartupFailure::Kind::AccessDenied,
                        "Access is denied. (os error -2147024891)"};
};

TEST_F(AutostartMemory, EnableWritesTheApprovalRecordWhereTheKeyExists) {
  store->refuse_machine_writes = true;
  ASSERT_TRUE(apply_autostart(env, true));
  EXPECT_EQ(store->approval(User, "Ovik Bar"), kApproved);
  EXPECT_EQ(store->run(Machine, "Ovik Bar"), std::nullopt);

  store = std::make_shared<MemoryStartupStore>();
  env = env_of(store);
  // With no per-user approval key, enabling still writes the Run value but no approval record.
  store->user_approval_key = false;
  store->refuse_machine_writes = true;
  ASSERT_TRUE(apply_autostart(env, true));
  EXPECT_EQ(store->run(User, "Ovik Bar")->text, kCommand);
  EXPECT_EQ(store->approval(User, "Ovik Bar"), std::nullopt);
}

TEST_F(AutostartMemory, SwitchingOffLeavesApprovalValues) {
  store->set_approval(User, "Ovik Bar", kApproved);
  ASSERT_TRUE(store->write_run_value(User, "Ovik Bar", kExe));
  ASSERT_TRUE(apply_autostart(env, false));
  // Switching off deletes the Run value but keeps the approval record as it was.
  EXPECT_EQ(store->approval(User, "Ovik Bar"), kApproved);
}

TEST_F(AutostartMemory, RunValueTypes) {
  struct Case {
    StartupValueType type;
    std::optional<std::string> text;
    bool on;
  };
  // Each case is tried in both scopes on a fresh store, so one scope's value alone decides the
  // outcome.
  for (const Case& c : std::vector<Case>{
           {StartupValueType::String, kCommand, true},
           {StartupValueType::ExpandString, kCommand, true},
           {StartupValueType::String, std::nullopt, false},  // text that does not decode
           {StartupValueType::Dword, std::nullopt, false},
           {StartupValueType::Binary, std::nullopt, false},
       }) {
    for (auto scope : {Machine, User}) {
      store = std::make_shared<MemoryStartupStore>();
      env = env_of(store);
      store->set_run(scope, "Ovik Bar", {c.type, c.text, {1, 0, 0, 0}});
      EXPECT_EQ(autostart_is_enabled(env), c.on) << static_cast<int>(c.type);
    }
  }
}

TEST_F(AutostartMemory, ADwordValueIsReplacedBySwitchingOn) {
  store->set_run(User, "Ovik Bar", {StartupValueType::Dword, std::nullopt, {1, 0, 0, 0}});
  store->refuse_machine_writes = true;
  ASSERT_TRUE(apply_autostart(env, true));
  // Enabling overwrites the foreign Dword with a String value.
  EXPECT_EQ(store->run(User, "Ovik Bar")->type, StartupValueType::String);
  EXPECT_TRUE(autostart_is_enabled(env));
}

TEST_F(AutostartMemory, AForeignMachineValueHidesAGoodUserValue) {
  store->set_run(Machine, "Ovik Bar", {StartupValueType::Dword, std::nullopt, {1, 0, 0, 0}});
  ASSERT_TRUE(store->write_run_value(User, "Ovik Bar", kExe));
  // A non-string machine-wide value reads as off even though the user value is good.
  EXPECT_FALSE(autostart_is_enabled(env));
}

TEST_F(AutostartMemory, EitherPlaceCanDisapprove) {
  ASSERT_TRUE(store->write_run_value(User, "Ovik Bar", kExe));
  // A disabling approval in the machine place turns off a per-user entry; approving there turns it
  // back on.
  store->set_approval(Machine, "Ovik Bar", kDisabled);
  EXPECT_FALSE(autostart_is_enabled(env));
  store->set_approval(Machine, "Ovik Bar", kApproved);
  EXPECT_TRUE(autostart_is_enabled(env));
}

TEST(ApprovalRule, OnlyANonZeroTimeInTheLastEightBytesDisables) {
  struct Case {
    Bytes record;
    bool allows;
  };
  for (const Case& c : std::vector<Case>{
           {{}, true},
           {{3, 1, 1, 1, 1, 1, 1}, true},  // shorter than 8 bytes
           {{0, 0, 0, 0, 0, 0, 0, 0}, true},
           {{0, 0, 0, 0, 0, 0, 0, 1}, false},
           {{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},  // first byte is not looked at
           {{2, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}, false},
           {{2, 7, 7, 7, 0, 0, 0, 0, 0, 0, 0, 0}, true},
       })
    EXPECT_EQ(approval_allows(c.record), c.allows) << ::testing::PrintToString(c.record);
}

TEST_F(AutostartMemory, ReadFailuresReadAsOff) {
  ASSERT_TRUE(store->write_run_value(User, "Ovik Bar", kExe));
  for (auto [op, scope] : {std::pair{Op::ReadRun, Machine},
                           {Op::ReadRun, User},
                           {Op::ReadApproval, Machine},
                           {Op::ReadApproval, User}}) {
    // Failing a copy keeps the fixture store unharmed, so the final check still sees autostart on.
    MemoryStartupStore failing = *store;
    auto shared = std::make_shared<MemoryStartupStore>(failing);
    shared->fail(op, scope, other);
    // A failed read of either Run value or approval, in either scope, reads as off rather than as
    // an error.
    EXPECT_FALSE(autostart_is_enabled(env_of(shared)));
  }
  EXPECT_TRUE(autostart_is_enabled(env));
}

TEST_F(AutostartMemory, EnableFailures) {
  // Not access denied: the failure of enable, and the per-user place stays untouched.
  store->fail(Op::WriteRun, Machine, other);
  auto r = apply_autostart(env, true);
  ASSERT_FALSE(r);
  // A machine-wide failure other than access denied ends enable at once, before the per-user place
  // is tried.
  EXPECT_EQ(r.error(), other.text);
  EXPECT_EQ(store->run(User, "Ovik Bar"), std::nullopt);

  // Machine-wide refused and per-user failing: the per-user failure is the answer.
  store = std::make_shared<MemoryStartupStore>();
  env = env_of(store);
  store->refuse_machine_writes = true;
  store->fail(Op::WriteRun, User, denied);
  r = apply_autostart(env, true);
  ASSERT_FALSE(r);
  // When the machine-wide place is refused, the per-user failure is what enable returns.
  EXPECT_EQ(r.error(), denied.text);
}

TEST_F(AutostartMemory, HalfDoneEnableIsNotUndone) {
  // Approval refused machine-wide: the Run value stays there and per-user is written too.
  store->fail(Op::WriteApproval, Machine, denied);
  // Access denied on the machine approval is passed over: the Run value stays and the per-user
  // place is written too.
  ASSERT_TRUE(apply_autostart(env, true));
  EXPECT_EQ(store->run(Machine, "Ovik Bar")->text, kCommand);
  EXPECT_EQ(store->run(User, "Ovik Bar")->text, kCommand);

  // Any other approval failure is reported, and the Run value stays.
  store = std::make_shared<MemoryStartupStore>();
  env = env_of(store);
  store->fail(Op::WriteApproval, Machine, other);
  auto r = apply_autostart(env, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(store->run(Machine, "Ovik Bar")->text, kCommand);
  // Any other approval failure is returned after the machine Run value is written, and the
  // per-user place is not reached.
  EXPECT_EQ(store->run(User, "Ovik Bar"), std::nullopt);
}

TEST_F(AutostartMemory, DisableFailures) {
  struct Case {
    Op op;
    StartupScope scope;
    StartupFailure failure;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {Op::DeleteRun, Machine, denied, true},
           {Op::DeleteRun, Machine, other, false},
           {Op::DeleteRun, User, denied, false},
           {Op::DeleteRun, User, other, false},
       }) {
    store = std::make_shared<MemoryStartupStore>();
    env = env_of(store);
    store->fail(c.op, c.scope, c.failure);
    auto r = apply_autostart(env, false);
    EXPECT_EQ(bool(r), c.ok) << c.failure.text;
    if (!r) {
      EXPECT_EQ(r.error(), c.failure.text);
    }
  }
}

TEST_F(AutostartMemory, FailuresAroundTheOldNameAreIgnored) {
  store->fail(Op::DeleteRun, User, other);  // hits "ovik-bar" and "Ovik Bar" alike
  // The injected failure also hits the delete of the old name, yet enabling succeeds and reads as
  // on.
  ASSERT_TRUE(apply_autostart(env, true));
  EXPECT_TRUE(autostart_is_enabled(env));

  store = std::make_shared<MemoryStartupStore>();
  env = env_of(store);
  ASSERT_TRUE(store->write_run_value(User, "ovik-bar", kExe));
  store->fail(Op::ReadApproval, User, other);
  // Failing to read the old entry's approval stops migration, leaving both names as they were.
  migrate_legacy_autostart(env);  // the old entry cannot be read: nothing happens
  EXPECT_EQ(store->run(User, "ovik-bar")->text, kCommand);
  EXPECT_EQ(store->run(User, "Ovik Bar"), std::nullopt);
}

}  // namespace
}  // namespace ovik

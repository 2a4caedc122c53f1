/*
 * Registers the running executable under a name in a startup store, removes that registration and
 * reads it back. Enabling writes a run value and then an approval record, machine-wide first and
 * per-user when the machine-wide place denies access; disabling deletes the run value in both
 * places. A check finds the run value machine-wide, then per-user, and then requires the approval
 * records of both places to allow it. Both apply_autostart and the migration first retire the
 * legacy name. The parameterless forms use the system store.
 */
#include "lib/state/autostart.hpp"

#include "platform/executable_path.hpp"

namespace ovik {

using platform::StartupFailure;
using platform::StartupScope;
using platform::StartupValueType;
using platform::StoreResult;

namespace {

const std::vector<std::uint8_t>& approval_record() {
  // Twelve bytes whose last eight are zero, so approval_allows accepts what enabling writes.
  static const std::vector<std::uint8_t> record = {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  return record;
}

bool is_not_found(const StartupFailure& f) {
  return f.kind == StartupFailure::Kind::NotFound;
}

StoreResult<void> enable_in(platform::StartupStore& store, StartupScope scope,
                            const AutostartRegistration& reg) {
  // A failed run-value write returns at once, so no approval record is written without a run
  // value.
  if (auto ok = store.write_run_value(scope, reg.name, reg.command_path); !ok) return ok;
  auto ok = store.write_approval(scope, reg.name, approval_record());
  if (!ok && is_not_found(ok.failure())) return {};  // no approval key in this place
  return ok;
}

// Absent, present, or a failure.
StoreResult<bool> run_present(platform::StartupStore& store, StartupScope scope,
                              const std::string& name) {
  auto value = store.read_run_value(scope, name);
  if (!value) {
    // A missing run value means absent rather than a failure, which lets the check go on to the
    // per-user place.
    if (is_not_found(value.failure())) return false;
    return value.failure();
  }
  // Only a text value counts as present; another type, or text that could not be decoded, is a
  // failure that the check passes on instead of reading as absent.
  bool text_type =
      value->type == StartupValueType::String || value->type == StartupValueType::ExpandString;
  if (!text_type) return StartupFailure{StartupFailure::Kind::Other, "unexpected value type"};
  if (!value->text) return StartupFailure{StartupFailure::Kind::Other, "invalid UTF-16 text"};
  return true;
}

StoreResult<bool> approved_in(platform::StartupStore& store, StartupScope scope,
                              const std::string& name) {
  auto record = store.read_approval(scope, name);
  if (!record) {
    // A place without an approval record does not block the entry.
    if (is_not_found(record.failure())) return true;
    return record.failure();
  }
  return approval_allows(*record);
}

}  // namespace

AutostartEnv system_autostart_env() {
  // Every envelope asks for the path; the running program's own does not change, so
  // the system is asked once.
  return {platform::system_startup_store(), [] {
            // The function-local static is set once, failure included, so a failed lookup is not
            // retried for the life of the process.
            static const Result<std::string> path = platform::current_executable_path();
            return path;
          }};
}

Result<AutostartRegistration> autostart_handle(const AutostartEnv& env, std::string_view name) {
  auto path = env.executable_path();
  if (!path) return fail(std::move(path).error());
  return AutostartRegistration{std::string(name), std::move(*path)};
}

bool approval_allows(const std::vector<std::uint8_t>& record) {
  // Only the last eight bytes decide: for a 12-byte record the loop checks indices 4 to 11, and a
  // 4-byte record is always allowed.
  if (record.size() < 8) return true;
  for (std::size_t i = record.size() - 8; i < record.size(); ++i)
    if (record[i] != 0) return false;
  return true;
}

StoreResult<void> autostart_enable(const AutostartEnv& env, const AutostartRegistration& reg) {
  auto machine = enable_in(*env.store, StartupScope::Machine, reg);
  // Only AccessDenied leads to the per-user place; any other machine-wide failure is returned, and
  // a machine-wide success writes nothing per-user.
  if (!machine && machine.failure().kind == StartupFailure::Kind::AccessDenied)
    return enable_in(*env.store, StartupScope::User, reg);
  return machine;
}

StoreResult<void> autostart_disable(const AutostartEnv& env, const AutostartRegistration& reg) {
  auto machine = env.store->delete_run_value(StartupScope::Machine, reg.name);
  // NotFound and AccessDenied machine-wide still go on, and the per-user delete runs even after a
  // machine-wide success, so copies in both places are removed.
  if (!machine && !is_not_found(machine.failure()) &&
      machine.failure().kind != StartupFailure::Kind::AccessDenied)
    return machine;
  auto user = env.store->delete_run_value(StartupScope::User, reg.name);
  if (!user && !is_not_found(user.failure())) return user;
  return {};
}

StoreResult<bool> autostart_check(const AutostartEnv& env, const AutostartRegistration& reg) {
  auto& store = *env.store;
  // Example: the run value exists only per-user but the machine-wide approval record has a nonzero
  // last byte; the run value is found, then the machine-wide approval answers false.
  auto present = run_present(store, StartupScope::Machine, reg.name);
  if (!present) return present;
  if (!*present) {
    present = run_present(store, StartupScope::User, reg.name);
    if (!present || !*present) return present;
  }
  auto machine = approved_in(store, StartupScope::Machine, reg.name);
  // A failure or a refusal machine-wide returns before the per-user record is read.
  if (!machine || !*machine) return machine;
  return approved_in(store, StartupScope::User, reg.name);
}

bool autostart_is_enabled(const AutostartEnv& env) {
  auto reg = autostart_handle(env, AUTOSTART_NAME);
  if (!reg) return false;
  auto on = autostart_check(env, *reg);
  return on && *on;
}

Result<void> apply_autostart(const AutostartEnv& env, bool enabled) {
  // The old name is removed on every call, whether enabling or disabling, and its result is
  // ignored.
  if (auto legacy = autostart_handle(env, LEGACY_AUTOSTART_NAME)) {
    (void)autostart_disable(env, *legacy);
  }
  auto reg = autostart_handle(env, AUTOSTART_NAME);
  if (!reg) return fail(std::move(reg).error());
  auto done = enabled ? autostart_enable(env, *reg) : autostart_disable(env, *reg);
  // When disabling, NotFound counts as done; other failures come back as their text.
  if (!done && !(!enabled && is_not_found(done.failure()))) return fail(done.failure().text);
  return {};
}

void migrate_legacy_autostart(const AutostartEnv& env) {
  auto legacy = autostart_handle(env, LEGACY_AUTOSTART_NAME);
  if (!legacy) return;
  auto on = autostart_check(env, *legacy);
  // A legacy entry that is absent, not approved or unreadable stays untouched.
  if (!on || !*on) return;
  (void)autostart_disable(env, *legacy);
  (void)apply_autostart(env, true);
}

// A new environment is built on each call, but the executable path inside it is cached.
bool autostart_is_enabled() {
  return autostart_is_enabled(system_autostart_env());
}
Result<void> apply_autostart(bool enabled) {
  return apply_autostart(system_autostart_env(), enabled);
}
void migrate_legacy_autostart() {
  migrate_legacy_autostart(system_autostart_env());
}

}  // namespace ovik

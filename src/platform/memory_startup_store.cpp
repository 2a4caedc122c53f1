/*
 * Keeps Run and approval values in maps keyed by place and name. Every StartupStore operation
 * checks for an injected failure first, then the refusal and key-presence flags, and quotes
 * commands as the registry store does. The seeding and lookup methods reach the maps directly,
 * bypassing failures and flags, so tests can set up and inspect state.
 */
#include "platform/memory_startup_store.hpp"

namespace ovik::platform {

namespace {
// The failure that machine-wide writes and deletes get while refuse_machine_writes is set.
StartupFailure access_denied() {
  return {StartupFailure::Kind::AccessDenied, "Access is denied. (os error -2147024891)"};
}
}  // namespace

// Null when no failure was registered with fail for this operation and place.
const StartupFailure* MemoryStartupStore::injected(Operation op, StartupScope scope) const {
  auto it = failures_.find({op, scope});
  return it == failures_.end() ? nullptr : &it->second;
}

bool MemoryStartupStore::has_approval_key(StartupScope scope) const {
  return scope == StartupScope::Machine ? machine_approval_key : user_approval_key;
}

// A second call for the same operation and place replaces the first failure.
void MemoryStartupStore::fail(Operation op, StartupScope scope, StartupFailure failure) {
  failures_[{op, scope}] = std::move(failure);
}

StoreResult<void> MemoryStartupStore::write_run_value(StartupScope scope, std::string_view name,
                                                      std::string_view command_path) {
  // Injected failures win over every other rule, so even a user-scope write can be made to fail.
  if (auto* f = injected(Operation::WriteRun, scope)) return *f;
  if (scope == StartupScope::Machine && refuse_machine_writes) return access_denied();
  Value v;
  v.type = StartupValueType::String;
  // Stored as the registry store writes it: the path in double quotes with no arguments, so a path
  // with spaces stays one program.
  v.text = "\"" + std::string(command_path) + "\"";
  run_[{scope, std::string(name)}] = std::move(v);
  return {};
}

StoreResult<void> MemoryStartupStore::write_approval(StartupScope scope, std::string_view name,
                                                     const std::vector<std::uint8_t>& record) {
  if (auto* f = injected(Operation::WriteApproval, scope)) return *f;
  // A missing approval key answers NotFound before the refusal flag is looked at, since that key
  // is never created.
  if (!has_approval_key(scope)) return startup_not_found();
  if (scope == StartupScope::Machine && refuse_machine_writes) return access_denied();
  approval_[{scope, std::string(name)}] = record;
  return {};
}

StoreResult<void> MemoryStartupStore::delete_run_value(StartupScope scope, std::string_view name) {
  if (auto* f = injected(Operation::DeleteRun, scope)) return *f;
  // Refusal comes before the lookup, so a refused machine delete of an absent value reports access
  // denied, not NotFound.
  if (scope == StartupScope::Machine && refuse_machine_writes) return access_denied();
  if (run_.erase({scope, std::string(name)}) == 0) return startup_not_found();
  return {};
}

StoreResult<RunValue> MemoryStartupStore::read_run_value(StartupScope scope,
                                                         std::string_view name) {
  // Reads ignore refuse_machine_writes.
  if (auto* f = injected(Operation::ReadRun, scope)) return *f;
  auto it = run_.find({scope, std::string(name)});
  if (it == run_.end()) return startup_not_found();
  // Only type and text reach the caller; the Value's bytes are never passed on through the store
  // interface.
  return RunValue{it->second.type, it->second.text};
}

StoreResult<std::vector<std::uint8_t>> MemoryStartupStore::read_approval(StartupScope scope,
                                                                         std::string_view name) {
  if (auto* f = injected(Operation::ReadApproval, scope)) return *f;
  auto it = approval_.find({scope, std::string(name)});
  // A value seeded with set_approval stays hidden while its place's key flag is false.
  if (!has_approval_key(scope) || it == approval_.end()) return startup_not_found();
  return it->second;
}

// Seeding and inspection go straight to the maps, untouched by injected failures and flags.
void MemoryStartupStore::set_run(StartupScope scope, std::string name, Value value) {
  run_[{scope, std::move(name)}] = std::move(value);
}

void MemoryStartupStore::set_approval(StartupScope scope, std::string name,
                                      std::vector<std::uint8_t> record) {
  approval_[{scope, std::move(name)}] = std::move(record);
}

std::optional<MemoryStartupStore::Value> MemoryStartupStore::run(StartupScope scope,
                                                                 const std::string& name) const {
  auto it = run_.find({scope, name});
  if (it == run_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<std::uint8_t>> MemoryStartupStore::approval(
    StartupScope scope, const std::string& name) const {
  auto it = approval_.find({scope, name});
  if (it == approval_.end()) return std::nullopt;
  return it->second;
}

}  // namespace ovik::platform

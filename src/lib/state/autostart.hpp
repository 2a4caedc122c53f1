#pragma once
// Start with the system: the entry "Ovik Bar" in the startup store, and the move of
// the older entry "ovik-bar" to it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/startup_store.hpp"
#include "support/result.hpp"

namespace ovik {

inline constexpr std::string_view AUTOSTART_NAME = "Ovik Bar";
inline constexpr std::string_view LEGACY_AUTOSTART_NAME = "ovik-bar";

// What the operations work on: a store and the way to learn the executable's path.
struct AutostartEnv {
  std::shared_ptr<platform::StartupStore> store;
  std::function<Result<std::string>()> executable_path;
};

// The system's store and the running executable.
AutostartEnv system_autostart_env();

struct AutostartRegistration {
  std::string name;
  std::string command_path;
};

Result<AutostartRegistration> autostart_handle(const AutostartEnv& env, std::string_view name);

// The store operations on one registration: machine-wide first, per-user when
// the machine-wide place refuses access.
platform::StoreResult<void> autostart_enable(const AutostartEnv& env,
                                             const AutostartRegistration& reg);
platform::StoreResult<void> autostart_disable(const AutostartEnv& env,
                                              const AutostartRegistration& reg);
platform::StoreResult<bool> autostart_check(const AutostartEnv& env,
                                            const AutostartRegistration& reg);

// Whether an approval value lets the entry run: not when it is at least 8 bytes
// long and one of its last 8 bytes (the time it was switched off) is not zero.
bool approval_allows(const std::vector<std::uint8_t>& record);

// Whether "Ovik Bar" starts with the system; every failure reads as false.
bool autostart_is_enabled(const AutostartEnv& env);
bool autostart_is_enabled();

Result<void> apply_autostart(const AutostartEnv& env, bool enabled);
Result<void> apply_autostart(bool enabled);

// Moves an enabled "ovik-bar" entry to "Ovik Bar"; every failure is ignored.
void migrate_legacy_autostart(const AutostartEnv& env);
void migrate_legacy_autostart();

}  // namespace ovik

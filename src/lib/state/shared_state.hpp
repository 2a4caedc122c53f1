#pragma once
// The program's one mutable state. Each member has its own lock; where locks nest
// the order is config, then current_state, then last_error. A lock whose holder
// failed stays poisoned: readers then see none (config: the defaults) and writers
// skip their write (config: they fail with "Sperrfehler").

#include <chrono>
#include <optional>
#include <string>

#include "api/model/records.hpp"
#include "lib/state/guarded.hpp"
#include "lib/state/settings.hpp"
#include "shell/shell.hpp"
#include "support/result.hpp"

namespace ovik {

struct SharedAppState {
  explicit SharedAppState(AppConfig loaded) : config(std::move(loaded)) {}

  Guarded<std::optional<DesktopState>> current_state;
  Guarded<std::optional<std::string>> last_error;
  Guarded<AppConfig> config;
  // Main thread only, never together with another lock.
  Guarded<std::optional<shell::Rect>> tray_rect;
  Guarded<std::optional<std::chrono::steady_clock::time_point>> last_shown_at;
};

inline constexpr std::string_view LOCK_FAILURE_MESSAGE = "Sperrfehler";
inline constexpr std::string_view NOT_CONNECTED_MESSAGE =
    "Nicht verbunden. Bitte melde dich zuerst an.";

// A token is usable when it is present and not blank.
bool has_usable_token(const AppConfig& config);

struct Connection {
  std::string server_base_url;
  std::string token;  // exactly as stored
};

// The address and the token for a service request, taken under the config lock.
// Fails with "Sperrfehler" or "Nicht verbunden. Bitte melde dich zuerst an.".
Result<Connection> require_connection(SharedAppState& state);

}  // namespace ovik

#pragma once
// The program's one mutable state. Each member has its own lock; where locks nest
// the order is order.publishing, then config, then current_state, then last_error. A
// lock whose holder failed stays poisoned: readers then see none (config: the
// defaults) and writers skip their write (config: they fail with "Sperrfehler").

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "api/model/records.hpp"
#include "lib/state/guarded.hpp"
#include "lib/state/settings.hpp"
#include "shell/shell.hpp"
#include "support/result.hpp"

namespace ovik {

// Keeps a slow fetch from putting an older state over a newer one. Each outcome that
// changes the cached state or its failure text draws a number when it begins (a fetch
// when it reads the credentials); it is stored only while no outcome numbered later has
// been. Stores, and the envelopes of "ovik:state", are made under `publishing`, and
// each change is counted, so that an event built before the last change is followed
// by one built after it.
struct StateOrder {
  std::uint64_t draw() { return drawn.fetch_add(1) + 1; }

  std::atomic<std::uint64_t> drawn{0};
  std::mutex publishing;
  std::uint64_t stored = 0;   // under `publishing`: the last outcome stored
  std::uint64_t changes = 0;  // under `publishing`: changes published so far
};

struct SharedAppState {
  explicit SharedAppState(AppConfig loaded) : config(std::move(loaded)) {}

  Guarded<std::optional<DesktopState>> current_state;
  Guarded<std::optional<std::string>> last_error;
  Guarded<AppConfig> config;
  // Main thread only, never together with another lock.
  Guarded<std::optional<shell::Rect>> tray_rect;
  Guarded<std::optional<std::chrono::steady_clock::time_point>> last_shown_at;
  StateOrder order;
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

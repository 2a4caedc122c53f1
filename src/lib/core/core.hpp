#pragma once
// The application core: the refresh that keeps the cached service state and the page
// in step, the background tasks, the tray tooltip, and the page's seventeen commands.
//
// The desktop start-up builds one AppHandle and keeps it for the life of the process:
//
//   core::AppHandle app{.shell = &shell, .runtime = &runtime, .state = shared_state};
//   core::spawn_background_sync_loop(app);                    // once, after the tray icon exists
//   shell invoke handler: [app](auto& name, auto& args, auto reply) {
//       return core::handle_invoke(app, name, args, std::move(reply)); }
//   popover shown:        core::spawn_popover_refresh(app);
//   tray item "stop":     core::spawn_tray_stop_timer(app);
//   tray item "web":      (void)core::open_web_app(app, std::nullopt);
//
// Threads: handle_invoke and the six local commands run on the main thread; the
// eleven service commands, refresh_and_emit and the background tasks run on the
// runtime's workers. Shell::emit and Reply::resolve/reject are called from both and
// must keep the order of calls made by one thread, also after what that thread posted
// to the main thread before (the tooltip).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/client.hpp"
#include "api/model/records.hpp"
#include "lib/state/autostart.hpp"
#include "lib/state/envelope.hpp"
#include "lib/state/shared_state.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"
#include "support/result.hpp"

namespace ovik::core {

inline constexpr std::string_view STATE_EVENT = "ovik:state";
inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr std::string_view TRAY_ID = "ovik-tray";
inline constexpr std::string_view INTERNAL_LOCK_FAILURE = "Interner Sperrfehler";

// The tooltip text the core last set on the tray.
struct ShownTooltip {
  std::mutex mutex;
  std::optional<std::string> text;
};

// Everything a command, task or handler of the core reaches. Cheap to copy; every
// task holds its own copy.
struct AppHandle {
  shell::Shell* shell = nullptr;
  runtime::Runtime* runtime = nullptr;
  std::shared_ptr<SharedAppState> state;
  // Where start with the system is kept.
  AutostartEnv autostart = system_autostart_env();
  // Options of every service request (tests shorten the time-out).
  http::HttpClientOptions http;
  // How long a browser sign-in waits for the browser's answer.
  std::chrono::milliseconds oauth_callback_deadline{180'000};
  // Period of the background loop's ticker (tests shorten it).
  std::chrono::steady_clock::duration sync_period = std::chrono::seconds(1);
  // Shared by the copies of a handle (and by every handle of the program), so that the
  // loop's once-a-second update can skip a text the tray already shows.
  std::shared_ptr<ShownTooltip> shown_tooltip = std::make_shared<ShownTooltip>();
};

// An envelope together with the JSON text that was emitted, so that the answer that
// follows is byte for byte the event's payload.
struct EmittedEnvelope {
  Envelope envelope;
  std::string json;
};

// ---- refresh, tooltip and background tasks (worker threads) ----

// Reloads the desktop state, stores it (or the failure text), updates the tooltip,
// emits "ovik:state" and answers the emitted envelope or the failure text.
runtime::Task<Result<EmittedEnvelope>> refresh_and_emit(AppHandle app);

// Sets the tooltip of "ovik-tray" from a state (none: not connected). Any thread; the
// change is made on the main thread, in order with what the caller posts or emits
// there before and after; a worker does not wait for it.
void update_tray_tooltip(const AppHandle& app, const DesktopState* state);

// Builds the envelope afresh, emits it as "ovik:state" (a failed emission is ignored).
// Events leave in the order of the changes they show: when one built before a later
// change goes out after it, the envelope as it is then follows, and is the one answered.
EmittedEnvelope emit_state(const AppHandle& app);

// An outcome's answer, and whether the outcome was stored (and emitted). An outcome
// carries the number drawn from the state's order when it began; when one numbered
// after it is stored already, it stores and emits nothing, and the answer is the
// envelope of what is kept.
struct Published {
  EmittedEnvelope answer;
  bool stored = false;
};

// What follows a state the service answered (a refresh's fetch, a workspace switch):
// store it, clear the failure text, set the tooltip from it, emit the new envelope.
Published store_and_emit(const AppHandle& app, std::uint64_t ticket, DesktopState fresh);
// The same for a state answered just now.
EmittedEnvelope store_and_emit(const AppHandle& app, DesktopState fresh);
// Not connected: empty the cache and the failure text, set the not-connected tooltip,
// emit the new envelope.
Published clear_and_emit(const AppHandle& app, std::uint64_t ticket);

runtime::Task<void> background_sync_loop(AppHandle app);
runtime::Task<void> popover_refresh_task(AppHandle app);
runtime::Task<void> tray_stop_timer_task(AppHandle app);

// Detached spawns of the three tasks on the handle's runtime.
void spawn_background_sync_loop(const AppHandle& app);
void spawn_popover_refresh(const AppHandle& app);
void spawn_tray_stop_timer(const AppHandle& app);

// ---- local commands (main thread); the answers are JSON texts ----

std::string get_envelope(const AppHandle& app);
// The SettingsView.
Result<std::string> save_preferences(const AppHandle& app, std::optional<std::string> server_url,
                                     std::optional<std::string> lang,
                                     std::optional<std::string> theme);
Result<std::string> set_autostart(const AppHandle& app, bool enabled);
Result<std::string> disconnect(const AppHandle& app);
// Also the tray menu's "web" (no path, failure ignored). Waits for no browser: the result
// is what is known at once; when that is success, `outcome` hears later (main thread)
// how the opening ended, a failure with its whole message.
Result<void> open_web_app(const AppHandle& app, std::optional<std::string> path,
                          shell::OpenOutcome outcome = {});
void hide_popover(const AppHandle& app);

// ---- service commands (worker threads); the answers are JSON texts ----

runtime::Task<Result<std::string>> connect_with_token(AppHandle app, std::string server_url,
                                                      std::string token);
// Browser sign-in, then store, save and refresh; the envelope or the message. Either way
// the window comes forward.
runtime::Task<Result<EmittedEnvelope>> run_oauth_login(AppHandle app, std::string server_url);
runtime::Task<Result<std::string>> start_timer(AppHandle app, std::int64_t project_id,
                                               std::string description,
                                               std::vector<std::string> tags);
runtime::Task<Result<std::string>> stop_timer(AppHandle app);
runtime::Task<Result<std::string>> update_entry(AppHandle app, std::int64_t entry_id,
                                                std::optional<std::int64_t> project_id,
                                                std::optional<std::string> description,
                                                std::optional<std::string> duration);
runtime::Task<Result<std::string>> delete_entry(AppHandle app, std::int64_t entry_id);
runtime::Task<Result<std::string>> switch_workspace(AppHandle app, std::int64_t workspace_id);
// The CreatedProjectAnswer.
runtime::Task<Result<std::string>> create_project(AppHandle app, std::string name,
                                                  std::int64_t client_id, bool is_billable);
runtime::Task<Result<std::string>> accept_signal(AppHandle app, std::int64_t signal_id,
                                                 std::optional<std::int64_t> project_id);
runtime::Task<Result<std::string>> dismiss_signal(AppHandle app, std::int64_t signal_id);

// ---- dispatch (main thread) ----

// Takes one call of the page. False, without answering, for a name it does not know
// (the shell then answers "Command NAME not found"). A local command is answered
// before this returns; any other is answered by its detached task when it ends.
bool handle_invoke(const AppHandle& app, std::string_view name, std::string_view args_json,
                   std::shared_ptr<shell::Reply> reply);

}  // namespace ovik::core

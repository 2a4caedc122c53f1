#include <chrono>
#include <cstdint>
#include <utility>

#include "api/http/endpoints.hpp"
#include "lib/core/core.hpp"
#include "lib/state/tooltip.hpp"
#include "support/text.hpp"

namespace ovik::core {

EmittedEnvelope emit_state(const AppHandle& app) {
  EmittedEnvelope out{build_envelope(*app.state, app.autostart), {}};
  out.json = serialize_envelope(out.envelope);
  (void)app.shell->emit(STATE_EVENT, out.json);
  return out;
}

void update_tray_tooltip(const AppHandle& app, const DesktopState* state) {
  std::string text = tray_tooltip_text(state, std::chrono::system_clock::now());
  shell::Shell* shell = app.shell;
  // The tray belongs to the main thread; a worker waits so that its change is in
  // place before whatever it does next (an emit, an answer).
  shell->main_thread().post_and_wait([shell, &text] {
    if (auto tray = shell->tray_by_id(TRAY_ID)) (void)tray->set_tooltip(std::move(text));
  });
}

runtime::Task<Result<EmittedEnvelope>> refresh_and_emit(AppHandle app) {
  std::string base;
  std::optional<std::string> token;
  {
    auto config = app.state->config.lock();
    if (!config) co_return fail(std::string(INTERNAL_LOCK_FAILURE));
    base = server_base_url((*config)->server_url);
    token = (*config)->token;
  }

  if (!token || is_blank(*token)) {
    if (auto current = app.state->current_state.lock()) **current = std::nullopt;
    if (auto error = app.state->last_error.lock()) **error = std::nullopt;
    update_tray_tooltip(app, nullptr);
    co_return emit_state(app);
  }

  Result<DesktopState> fetched = co_await http::fetch_desktop_state(std::move(base), std::move(*token), app.http);
  if (!fetched) {
    if (auto error = app.state->last_error.lock()) **error = fetched.error();
    emit_state(app);
    co_return fail(std::move(fetched).error());
  }
  if (auto current = app.state->current_state.lock()) **current = clone_desktop_state(*fetched);
  if (auto error = app.state->last_error.lock()) **error = std::nullopt;
  update_tray_tooltip(app, &*fetched);
  co_return emit_state(app);
}

runtime::Task<void> background_sync_loop(AppHandle app) {
  (void)co_await refresh_and_emit(app);

  runtime::IntervalTimer ticker(app.runtime->executor(), app.sync_period);
  std::uint64_t ticks = 0;
  for (;;) {
    co_await ticker.tick();
    ++ticks;
    std::optional<DesktopState> copy;
    if (auto current = app.state->current_state.lock(); current && **current) {
      copy = clone_desktop_state(***current);
    }
    // Keeps a running timer's time moving between refreshes, from the cached start.
    if (copy && copy->running) update_tray_tooltip(app, &*copy);
    if (ticks % 15 == 0) (void)co_await refresh_and_emit(app);
  }
}

runtime::Task<void> popover_refresh_task(AppHandle app) { (void)co_await refresh_and_emit(app); }

runtime::Task<void> tray_stop_timer_task(AppHandle app) {
  auto connection = require_connection(*app.state);
  if (!connection) co_return;
  (void)co_await http::stop_running_timer(std::move(connection->server_base_url), std::move(connection->token),
                                          app.http);
  // Unlike the page's stop, the tray refreshes whatever the stop gave.
  (void)co_await refresh_and_emit(app);
}

void spawn_background_sync_loop(const AppHandle& app) { app.runtime->spawn(background_sync_loop(app)); }
void spawn_popover_refresh(const AppHandle& app) { app.runtime->spawn(popover_refresh_task(app)); }
void spawn_tray_stop_timer(const AppHandle& app) { app.runtime->spawn(tray_stop_timer_task(app)); }

}  // namespace ovik::core

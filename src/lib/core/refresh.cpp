#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "api/http/endpoints.hpp"
#include "lib/core/core.hpp"
#include "lib/state/tooltip.hpp"
#include "support/text.hpp"

// g++ 12 may destroy temporaries twice in a full expression that holds a co_await:
// each operation is made in one statement and awaited in the next.

namespace ovik::core {

namespace {

// Under the order's lock.
EmittedEnvelope build_emitted(const AppHandle& app) {
  EmittedEnvelope out{build_envelope(*app.state, app.autostart), {}};
  out.json = serialize_envelope(out.envelope);
  return out;
}

// Emits an envelope built at change `built`, with no lock held. One built after a later
// change may have gone out first: then the envelope as it is now goes out again (and
// becomes `emitted`), so that the page's newest event is never older than the last change.
void emit_in_order(const AppHandle& app, EmittedEnvelope& emitted, std::uint64_t built) {
  StateOrder& order = app.state->order;
  for (;;) {
    (void)app.shell->emit(STATE_EVENT, emitted.json);
    std::lock_guard publishing(order.publishing);
    if (order.changes == built) return;
    built = order.changes;
    emitted = build_emitted(app);
  }
}

// Stores an outcome with `store` and emits the envelope then, unless an outcome
// numbered after `ticket` is stored already.
Published publish(const AppHandle& app, std::uint64_t ticket, const std::function<void()>& store) {
  StateOrder& order = app.state->order;
  Published out;
  std::uint64_t built = 0;
  {
    std::lock_guard publishing(order.publishing);
    out.stored = ticket > order.stored;
    if (out.stored) {
      order.stored = ticket;
      store();
      built = ++order.changes;
    }
    out.answer = build_emitted(app);
  }
  if (out.stored) emit_in_order(app, out.answer, built);
  return out;
}

}  // namespace

EmittedEnvelope emit_state(const AppHandle& app) {
  StateOrder& order = app.state->order;
  EmittedEnvelope out;
  std::uint64_t built = 0;
  {
    std::lock_guard publishing(order.publishing);
    built = ++order.changes;
    out = build_emitted(app);
  }
  emit_in_order(app, out, built);
  return out;
}

namespace {

void set_tooltip(shell::Shell* shell, ShownTooltip& shown, std::string text) {
  auto tray = shell->tray_by_id(TRAY_ID);
  if (!tray) return;
  (void)tray->set_tooltip(text);
  std::lock_guard hold(shown.mutex);
  shown.text = std::move(text);
}

// Hands the tooltip to the main thread, which sets it in the order of what the caller
// posted there: an event emitted after this reaches the page once the tray shows the
// tooltip, and nothing waits for the main thread to get there. On the main thread itself
// it is set at once.
void post_tooltip(const AppHandle& app, std::string text) {
  auto& main = app.shell->main_thread();
  if (main.is_main_thread()) return set_tooltip(app.shell, *app.shown_tooltip, std::move(text));
  main.post([shell = app.shell, shown = app.shown_tooltip, text = std::move(text)]() mutable {
    set_tooltip(shell, *shown, std::move(text));
  });
}

}  // namespace

void update_tray_tooltip(const AppHandle& app, const DesktopState* state) {
  post_tooltip(app, tray_tooltip_text(state, std::chrono::system_clock::now()));
}

namespace {

// The running timer's text changes once a minute; the ticks between leave the main
// thread asleep.
void update_changed_tray_tooltip(const AppHandle& app, const DesktopState& state) {
  std::string text = tray_tooltip_text(&state, std::chrono::system_clock::now());
  {
    std::lock_guard hold(app.shown_tooltip->mutex);
    if (app.shown_tooltip->text == text) return;
  }
  post_tooltip(app, std::move(text));
}

}  // namespace

Published store_and_emit(const AppHandle& app, std::uint64_t ticket, DesktopState fresh) {
  return publish(app, ticket, [&] {
    std::string tooltip = tray_tooltip_text(&fresh, std::chrono::system_clock::now());
    // The fetched value is ours alone: it becomes the cache without another copy.
    if (auto current = app.state->current_state.lock()) **current = std::move(fresh);
    if (auto error = app.state->last_error.lock()) **error = std::nullopt;
    // Handed over first: the page hears of the new state once the tray shows it.
    post_tooltip(app, std::move(tooltip));
  });
}

EmittedEnvelope store_and_emit(const AppHandle& app, DesktopState fresh) {
  return store_and_emit(app, app.state->order.draw(), std::move(fresh)).answer;
}

Published clear_and_emit(const AppHandle& app, std::uint64_t ticket) {
  return publish(app, ticket, [&] {
    if (auto current = app.state->current_state.lock()) **current = std::nullopt;
    if (auto error = app.state->last_error.lock()) **error = std::nullopt;
    update_tray_tooltip(app, nullptr);
  });
}

runtime::Task<Result<EmittedEnvelope>> refresh_and_emit(AppHandle app) {
  std::string base;
  std::optional<std::string> token;
  std::uint64_t ticket = 0;
  {
    auto config = app.state->config.lock();
    if (!config) co_return fail(std::string(INTERNAL_LOCK_FAILURE));
    base = server_base_url((*config)->server_url);
    token = (*config)->token;
    // Drawn with the credentials: a change of them (connect, disconnect) draws after.
    ticket = app.state->order.draw();
  }

  if (!token || is_blank(*token)) co_return clear_and_emit(app, ticket).answer;

  auto fetch = http::fetch_desktop_state(std::move(base), std::move(*token), app.http);
  Result<DesktopState> fetched = co_await std::move(fetch);
  if (!fetched) {
    const std::string& message = fetched.error();
    Published failed = publish(app, ticket, [&] {
      if (auto error = app.state->last_error.lock()) **error = message;
    });
    // Overtaken by a later outcome: that is the newest word, and the answer.
    if (!failed.stored) co_return std::move(failed.answer);
    co_return fail(std::move(fetched).error());
  }
  co_return store_and_emit(app, ticket, std::move(*fetched)).answer;
}

namespace {

// Runs one refresh and drops its result.
runtime::Task<void> refresh_dropping(AppHandle app) {
  auto refresh = refresh_and_emit(std::move(app));
  (void)co_await std::move(refresh);
}

}  // namespace

runtime::Task<void> background_sync_loop(AppHandle app) {
  auto first = refresh_dropping(app);
  co_await std::move(first);

  runtime::IntervalTimer ticker(app.runtime->executor(), app.sync_period);
  std::uint64_t ticks = 0;
  for (;;) {
    auto tick = ticker.tick();
    co_await std::move(tick);
    ++ticks;
    std::optional<DesktopState> copy;
    if (auto current = app.state->current_state.lock(); current && **current) {
      copy = clone_desktop_state(***current);
    }
    // Keeps a running timer's time moving between refreshes, from the cached start.
    if (copy && copy->running) update_changed_tray_tooltip(app, *copy);
    if (ticks % 15 == 0) {
      auto refresh = refresh_dropping(app);
      co_await std::move(refresh);
    }
  }
}

runtime::Task<void> popover_refresh_task(AppHandle app) {
  auto refresh = refresh_dropping(std::move(app));
  co_await std::move(refresh);
}

runtime::Task<void> tray_stop_timer_task(AppHandle app) {
  auto connection = require_connection(*app.state);
  if (!connection) co_return;
  auto stop = http::stop_running_timer(std::move(connection->server_base_url),
                                       std::move(connection->token), app.http);
  (void)co_await std::move(stop);
  // Unlike the page's stop, the tray refreshes whatever the stop gave.
  auto refresh = refresh_dropping(std::move(app));
  co_await std::move(refresh);
}

void spawn_background_sync_loop(const AppHandle& app) {
  app.runtime->spawn(background_sync_loop(app));
}
void spawn_popover_refresh(const AppHandle& app) {
  app.runtime->spawn(popover_refresh_task(app));
}
void spawn_tray_stop_timer(const AppHandle& app) {
  app.runtime->spawn(tray_stop_timer_task(app));
}

}  // namespace ovik::core

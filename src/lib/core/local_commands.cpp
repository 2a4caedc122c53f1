/*
 * Runs the local commands on the main thread against the shared state. Config changes are made
 * under the config lock and saved before it is released. The page then hears of them through
 * emit_state or clear_and_emit.
 */
#include <utility>

#include "lib/core/address.hpp"
#include "lib/core/core.hpp"
#include "lib/state/settings.hpp"
#include "support/text.hpp"

namespace ovik::core {

// Example: "  srv:8080// " trims to "srv:8080//", then loses both slashes and becomes "srv:8080".
std::string trimmed_address(std::string_view text) {
  std::string_view t = trim_white_space(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

std::string get_envelope(const AppHandle& app) {
  return serialize_envelope(build_envelope(*app.state, app.autostart));
}

Result<std::string> save_preferences(const AppHandle& app, std::optional<std::string> server_url,
                                     std::optional<std::string> lang,
                                     std::optional<std::string> theme) {
  std::string view;
  {
    auto config = app.state->config.lock();
    if (!config) return fail(std::string(LOCK_FAILURE_MESSAGE));
    AppConfig& c = **config;
    if (server_url) {
      std::string address = trimmed_address(*server_url);
      // An address that is blank once trimmed leaves the stored one in place.
      if (!address.empty()) c.server_url = std::move(address);
    }
    // Other languages and themes are ignored rather than rejected, and the remaining fields still
    // apply.
    if (lang && (*lang == "de" || *lang == "en")) c.lang = std::move(*lang);
    if (theme && (*theme == "dark" || *theme == "light")) c.theme = std::move(*theme);
    // The toolkit's own menus (a select's option list) follow the page's theme.
    app.shell->prefer_dark_theme(c.theme != "light");
    // Saved every time, also when nothing changed.
    if (auto saved = save_config(c); !saved) return fail(std::move(saved).error());
    // The answer is the settings view, not the envelope.
    view = serialize_settings_view(build_settings_view(c, autostart_is_enabled(app.autostart)));
  }
  // Runs after the config lock is released. A failed save returns before this, with the config in
  // memory already changed.
  emit_state(app);
  return view;
}

Result<std::string> set_autostart(const AppHandle& app, bool enabled) {
  if (auto applied = apply_autostart(app.autostart, enabled); !applied) {
    return fail(std::string(enabled ? "Autostart konnte nicht aktiviert werden: "
                                    : "Autostart konnte nicht deaktiviert werden: ") +
                applied.error());
  }
  return emit_state(app).json;
}

Result<std::string> disconnect(const AppHandle& app) {
  std::uint64_t ticket = 0;
  {
    auto config = app.state->config.lock();
    if (!config) return fail(std::string(LOCK_FAILURE_MESSAGE));
    (*config)->token = std::nullopt;
    // On failure the token stays forgotten in memory; the file keeps it.
    if (auto saved = save_config(**config); !saved) return fail(std::move(saved).error());
    // A fetch that read the token before is older: its state does not come back.
    ticket = app.state->order.draw();
  }
  // When a newer outcome was stored first, the answer is that outcome's envelope.
  return clear_and_emit(app, ticket).answer.json;
}

Result<void> open_web_app(const AppHandle& app, std::optional<std::string> path,
                          shell::OpenOutcome outcome) {
  // The default server's address is used when the config cannot be locked.
  std::string url =
      app.state->config.with([](AppConfig& c) { return server_base_url(c.server_url); })
          .value_or(std::string(DEFAULT_SERVER_URL));
  // Example: both "reports" and "/reports" give the base address followed by "/reports", and an
  // empty path leaves the base address alone.
  if (path && !path->empty()) {
    if (path->front() != '/') url += '/';
    url += *path;
  }
  constexpr std::string_view kFailed = "Browser konnte nicht geöffnet werden: ";
  // An immediate failure and a late one carry the same prefix. Without an outcome, the end goes
  // unreported.
  auto ended = [outcome = std::move(outcome), kFailed](Result<void> result) {
    if (!outcome) return;
    if (!result) return outcome(fail(std::string(kFailed) + result.error()));
    outcome({});
  };
  if (auto opened = app.shell->open_url(url, std::move(ended)); !opened)
    return fail(std::string(kFailed) + opened.error());
  return {};
}

void hide_popover(const AppHandle& app) {
  // A missing window or a failed hide is ignored.
  if (auto window = app.shell->get_window(MAIN_WINDOW)) (void)window->hide();
}

}  // namespace ovik::core

/*
 * Assembles what the page receives and turns it into compact JSON through the Record field lists.
 * The autostart reading is taken first. Settings come from the config, or from default_config when
 * that lock is poisoned. A poisoned or empty state or error lock leaves that field absent.
 */
#include "lib/state/envelope.hpp"

namespace ovik {

SettingsView build_settings_view(const AppConfig& config, bool autostart) {
  // Only whether a usable token exists reaches the page; the token itself is never copied.
  return SettingsView{config.server_url, has_usable_token(config), config.lang,
                      config.theme,      std::string(APP_VERSION), autostart};
}

Envelope build_envelope(SharedAppState& state, const AutostartEnv& autostart) {
  const bool autostart_on = autostart_is_enabled(autostart);
  Envelope envelope;
  if (auto config = state.config.lock()) {
    envelope.settings = build_settings_view(**config, autostart_on);
  } else {
    envelope.settings = build_settings_view(default_config(), autostart_on);
  }
  // Both the lock and the stored optional must hold a value; otherwise state stays absent.
  if (auto current = state.current_state.lock(); current && **current) {
    envelope.state = clone_desktop_state(***current);
  }
  if (auto error = state.last_error.lock()) envelope.error = **error;
  return envelope;
}

Envelope build_envelope(SharedAppState& state) {
  return build_envelope(state, system_autostart_env());
}

DesktopState clone_desktop_state(const DesktopState& state) {
  // The records own every text, list and nested record: a copy shares nothing.
  return state;
}

std::string serialize_settings_view(const SettingsView& view) {
  return json::to_compact(view);
}

std::string serialize_envelope(const Envelope& envelope) {
  return json::to_compact(envelope);
}

std::string serialize_project_answer(const CreatedProjectAnswer& answer) {
  return json::to_compact(answer);
}

}  // namespace ovik

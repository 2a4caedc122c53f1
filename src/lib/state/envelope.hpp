#pragma once
// What the page receives: the settings as it may see them (never the token), the
// cached service state and the text of the last failed refresh.

#include <cstdint>
#include <optional>
#include <string>

#include "lib/state/autostart.hpp"
#include "lib/state/shared_state.hpp"

namespace ovik {

inline constexpr std::string_view APP_VERSION = "0.4.0";

struct SettingsView {
  std::string server_url;
  bool connected = false;
  std::string lang;
  std::string theme;
  std::string version;
  bool autostart = false;
  bool operator==(const SettingsView&) const = default;
};

struct Envelope {
  SettingsView settings;
  std::optional<DesktopState> state;
  std::optional<std::string> error;
  bool operator==(const Envelope&) const = default;
};

struct CreatedProjectAnswer {
  Envelope envelope;
  std::int64_t project_id = 0;
  bool operator==(const CreatedProjectAnswer&) const = default;
};

SettingsView build_settings_view(const AppConfig& config, bool autostart);

// Reads the autostart state first (no lock held), then copies config, current_state
// and last_error one lock at a time. The caller must hold none of these locks.
Envelope build_envelope(SharedAppState& state, const AutostartEnv& autostart);
Envelope build_envelope(SharedAppState& state);

DesktopState clone_desktop_state(const DesktopState& state);

std::string serialize_settings_view(const SettingsView& view);
std::string serialize_envelope(const Envelope& envelope);
std::string serialize_project_answer(const CreatedProjectAnswer& answer);

}  // namespace ovik

template <>
struct ovik::json::Record<ovik::SettingsView> {
  static constexpr std::string_view name = "SettingsView";
  static constexpr auto fields = std::tuple{
      required_field("server_url", &SettingsView::server_url),
      required_field("connected", &SettingsView::connected),
      required_field("lang", &SettingsView::lang),
      required_field("theme", &SettingsView::theme),
      required_field("version", &SettingsView::version),
      required_field("autostart", &SettingsView::autostart),
  };
};

template <>
struct ovik::json::Record<ovik::Envelope> {
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields = std::tuple{
      required_field("settings", &Envelope::settings),
      optional_field("state", &Envelope::state),
      optional_field("error", &Envelope::error),
  };
};

template <>
struct ovik::json::Record<ovik::CreatedProjectAnswer> {
  static constexpr std::string_view name = "CreatedProjectAnswer";
  static constexpr auto fields = std::tuple{
      required_field("envelope", &CreatedProjectAnswer::envelope),
      required_field("project_id", &CreatedProjectAnswer::project_id),
  };
};

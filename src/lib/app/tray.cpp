/*
 * Builds the tray icon and dispatches its events. Menu item ids are matched in on_tray_menu_event,
 * and a left-button release on the icon stores the icon's rectangle and toggles the popover there.
 */
#include <vector>

#include "context/context.hpp"
#include "lib/app/app.hpp"

namespace ovik::app {

// The ids here must match those tested in on_tray_menu_event; an id with no match, such as the
// empty one, does nothing.
std::vector<shell::MenuItem> tray_menu_items() {
  return {
      {"open", "Ovik Bar öffnen", true, std::nullopt, false},
      {"stop", "Laufenden Timer stoppen", true, std::nullopt, false},
      {"web", "Ovik im Browser öffnen", true, std::nullopt, false},
      {"", "", true, std::nullopt, true},
      {"quit", "Ovik Bar beenden", true, std::nullopt, false},
  };
}

Result<void> build_tray(const AppHandle& app) {
  auto png = context::icon_32_png();
  auto image = app.shell->image_from_png(std::vector<std::uint8_t>(png.begin(), png.end()));
  // A failure to decode the PNG ends tray building, and setup_app passes this error on.
  if (!image) return fail(image.error());
  shell::TrayIconSettings tray;
  tray.id = std::string(kTrayId);
  tray.tooltip = "Ovik Bar";
  tray.menu = tray_menu_items();
  // The left click is left to on_tray_icon_event, which shows the popover instead of the menu.
  tray.menu_on_left_click = false;
  tray.on_menu_event = [app](std::string id) { on_tray_menu_event(app, id); };
  tray.on_icon_event = [app](shell::TrayIconEvent event) { on_tray_icon_event(app, event); };
  tray.icon = std::move(*image);
  return app.shell->build_tray_icon(std::move(tray));
}

void on_tray_menu_event(const AppHandle& app, const std::string& item_id) {
  if (item_id == "open") {
    open_popover(app);
  } else if (item_id == "stop") {
    app.services->spawn_tray_stop_timer();
  } else if (item_id == "web") {
    (void)app.services->open_web_app(std::nullopt);
  } else if (item_id == "quit") {
    app.shell->exit(0);
  }
}

void on_tray_icon_event(const AppHandle& app, const shell::TrayIconEvent& event) {
  // Only a left-button release counts, so presses, moves and other buttons are ignored.
  if (event.kind != shell::TrayIconEvent::Kind::Click || event.button != shell::MouseButton::Left ||
      event.button_state != shell::ButtonState::Up) {
    return;
  }
  // Stored so that later shows without a rectangle, from the shortcut or the open item, still
  // place the popover at the icon.
  app.services->set_tray_rect(event.rect);
  show_popover(app, event.rect);
}

}  // namespace ovik::app

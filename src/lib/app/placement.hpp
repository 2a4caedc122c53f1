#pragma once
// Where the popover goes next to the tray icon, in physical pixels.

#include <optional>

#include "shell/shell.hpp"

namespace ovik::app {

// The icon rectangle converted to physical pixels at the given scale factor.
struct PhysicalRect {
  shell::PhysicalPosition position;
  shell::PhysicalSize size;
};
PhysicalRect to_physical(const shell::Rect& rect, double scale_factor);

// Centred on the icon, below it when it sits near the top of the screen, above it
// otherwise, and kept 8 pixels inside the monitor when one is known.
shell::PhysicalPosition popover_position(const shell::Rect& icon, shell::PhysicalSize window,
                                         const std::optional<shell::Monitor>& monitor);

}  // namespace ovik::app

/*
 * Places the popover beside the tray icon in physical pixels. to_physical turns a logical or
 * physical icon rectangle into physical pixels, and popover_position centres the window on it,
 * puts it below or above, then clamps it inside the monitor. All arithmetic is signed 32-bit and
 * wraps instead of overflowing, and double-to-integer conversions saturate.
 */
#include "lib/app/placement.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace ovik::app {

namespace {

// Signed 32-bit arithmetic that wraps instead of overflowing.
std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
  // Adding as unsigned wraps mod 2^32, which is defined, and casting back gives the signed result;
  // for example, INT32_MAX + 1 becomes INT32_MIN.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t wrap_sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
std::int32_t as_signed(std::uint32_t value) {
  return static_cast<std::int32_t>(value);
}

// NaN gives 0, and values beyond the int32 range stick to its ends; for example, 3e10 gives
// INT32_MAX.
std::int32_t to_i32(double value) {
  if (std::isnan(value)) return 0;
  double rounded = std::round(value);  // halves away from zero
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(rounded);
}

// Negative and zero results give 0, so a negative logical size never wraps into a huge width.
std::uint32_t to_u32(double value) {
  if (std::isnan(value)) return 0;
  double rounded = std::round(value);
  if (rounded <= 0) return 0;
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(rounded);
}

// When high is below low, for example with a window wider than the monitor, high is raised to low,
// so the window is pinned to the low edge (monitor start plus 8).
std::int32_t clamp_low_wins(std::int32_t value, std::int32_t low, std::int32_t high) {
  if (high < low) high = low;
  if (value < low) return low;
  if (value > high) return high;
  return value;
}

}  // namespace

// Physical parts pass through unchanged, and logical parts are scaled and rounded; for example,
// logical x 100.5 at scale 2 gives 201.
PhysicalRect to_physical(const shell::Rect& rect, double scale_factor) {
  PhysicalRect out;
  if (auto* p = std::get_if<shell::PhysicalPosition>(&rect.position)) {
    out.position = *p;
  } else {
    const auto& l = std::get<shell::LogicalPosition>(rect.position);
    out.position = {to_i32(l.x * scale_factor), to_i32(l.y * scale_factor)};
  }
  if (auto* s = std::get_if<shell::PhysicalSize>(&rect.size)) {
    out.size = *s;
  } else {
    const auto& l = std::get<shell::LogicalSize>(rect.size);
    out.size = {to_u32(l.width * scale_factor), to_u32(l.height * scale_factor)};
  }
  return out;
}

shell::PhysicalPosition popover_position(const shell::Rect& icon, shell::PhysicalSize window,
                                         const std::optional<shell::Monitor>& monitor) {
  // Without a monitor the scale is 1, so logical coordinates count as physical pixels.
  const double scale = monitor ? monitor->scale_factor : 1.0;
  const PhysicalRect r = to_physical(icon, scale);
  const std::int32_t rx = r.position.x, ry = r.position.y;

  // For example, an icon at (1000, 0) sized 24x24 with a 360x480 window gives x = 1000 + 12 - 180
  // = 832, and y = 0 + 24 + 6 = 30 because 0 < 300.
  std::int32_t x = wrap_sub(wrap_add(rx, as_signed(r.size.width) / 2), as_signed(window.width) / 2);
  std::int32_t y = ry < 300 ? wrap_add(wrap_add(ry, as_signed(r.size.height)), 6)
                            : wrap_sub(wrap_sub(ry, as_signed(window.height)), 8);
  if (monitor) {
    const std::int32_t mx = monitor->position.x, my = monitor->position.y;
    // On a 1920x1080 monitor at (0, 0), x is kept in [8, 1552] and y in [8, 592], so 832 and 30
    // stay as they are.
    x = clamp_low_wins(
        x, wrap_add(mx, 8),
        wrap_sub(wrap_sub(wrap_add(mx, as_signed(monitor->size.width)), as_signed(window.width)),
                 8));
    y = clamp_low_wins(
        y, wrap_add(my, 8),
        wrap_sub(wrap_sub(wrap_add(my, as_signed(monitor->size.height)), as_signed(window.height)),
                 8));
  }
  return {x, y};
}

}  // namespace ovik::app

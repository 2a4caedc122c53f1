/*
 * Checks popover placement and the logical-to-physical rectangle conversion with table-driven
 * worked cases. popover_position centres the window on the icon horizontally and puts it 8 pixels
 * above or 6 below the icon. When a monitor is given, it also keeps an 8-pixel margin from that
 * monitor's edges. to_physical scales the logical halves of a rectangle by the monitor's scale
 * factor and rounds them into integer pixels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/app/placement.hpp"

using namespace ovik;
using namespace ovik::app;
using shell::LogicalPosition;
using shell::LogicalSize;
using shell::Monitor;
using shell::PhysicalPosition;
using shell::PhysicalSize;
using shell::Rect;

namespace {

Rect physical(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  return Rect{PhysicalPosition{x, y}, PhysicalSize{w, h}};
}
// Both rectangle pairs of the Monitor get the same area, so clamping sees this area whichever pair
// it reads.
Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                double scale = 1.0) {
  return Monitor{{x, y}, {w, h}, {x, y}, {w, h}, scale};
}

struct PlacementCase {
  const char* name;
  Rect icon;
  PhysicalSize window;
  std::optional<Monitor> monitor;
  PhysicalPosition expected;
};

// Worked numbers: x = 1000 + 40/2 - 400/2 = 820. An icon top at 300 or more puts the window above
// (1040 - 600 - 8 = 432), and a higher one puts it below (0 + 40 + 6 = 46). The right clamp is
// 1920 - 384 - 8 = 1528. With the offset monitor, 3016 - 192 = 2824 is cut to 1920 + 1280 - 392 =
// 2808. A window wider than the monitor leaves the empty range 8..2, and 8 wins.
TEST(PopoverPlacement, WorkedCases) {
  // Arithmetic wraps in 32 bits. The width 4294967294 acts as -2 and halves to -1, and kMin - 4/2
  // becomes kMax - 1.
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  const PlacementCase cases[] = {
      {"above an icon at the bottom",
       physical(1000, 1040, 40, 40),
       {400, 600},
       std::nullopt,
       {820, 432}},
      {"below an icon at the top", physical(1000, 0, 40, 40), {400, 600}, std::nullopt, {820, 46}},
      {"threshold 299 goes below", physical(0, 299, 0, 10), {100, 100}, std::nullopt, {-50, 315}},
      {"threshold 300 goes above", physical(0, 300, 0, 10), {100, 100}, std::nullopt, {-50, 192}},
      {"clamped to the right edge",
       physical(1900, 1040, 20, 40),
       {384, 580},
       monitor(0, 0, 1920, 1080),
       {1920 - 384 - 8, 452}},
      {"clamped to the left and top margins",
       physical(-100, 0, 20, 20),
       {384, 580},
       monitor(0, 0, 1920, 1080),
       {8, 26}},
      {"clamped to the bottom",
       physical(500, 100, 20, 1000),
       {384, 580},
       monitor(0, 0, 1920, 1080),
       {318, 1080 - 580 - 8}},
      {"wider than the monitor: lower bound wins",
       physical(500, 1000, 20, 20),
       {1910, 600},
       monitor(0, 0, 1920, 1080),
       {8, 392}},
      {"monitor with an offset",
       physical(3000, 2000, 32, 32),
       {384, 580},
       monitor(1920, 1080, 1280, 1024),
       {2808, 1412}},
      {"negative coordinates of a monitor to the left",
       physical(-1500, 10, 32, 32),
       {384, 580},
       monitor(-1920, 0, 1920, 1080),
       {-1676, 48}},
      {"signed half of a huge width",
       physical(0, 0, 4294967294u, 0),
       {0, 0},
       std::nullopt,
       {-1, 6}},
      {"wraps on overflow", physical(kMax, 0, 2, 0), {0, 0}, std::nullopt, {kMin, 6}},
      {"wraps below", physical(kMin, kMin, 0, 0), {4, 4}, std::nullopt, {kMax - 1, kMin + 6}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(popover_position(c.icon, c.window, c.monitor), c.expected) << c.name;
  }
}

TEST(PopoverPlacement, LogicalRectanglesUseTheMonitorScale) {
  struct Case {
    const char* name;
    Rect icon;
    std::optional<Monitor> monitor;
    PhysicalPosition expected_position;
    PhysicalSize expected_size;
  };
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"half away from zero",
       Rect{LogicalPosition{10.5, -10.5}, LogicalSize{2.5, 0.4}},
       std::nullopt,
       {11, -11},
       {3, 0}},
      {"scale 1.5",
       Rect{LogicalPosition{100, 700}, LogicalSize{24, 24}},
       monitor(0, 0, 2880, 1620, 1.5),
       {150, 1050},
       {36, 36}},
      {"scale 2",
       Rect{LogicalPosition{-3.25, 0}, LogicalSize{16, 16}},
       monitor(0, 0, 100, 100, 2.0),
       {-7, 0},
       {32, 32}},
      {"not a number is 0",
       Rect{LogicalPosition{nan, nan}, LogicalSize{nan, nan}},
       std::nullopt,
       {0, 0},
       {0, 0}},
      {"beyond the range saturates",
       Rect{LogicalPosition{1e12, -inf}, LogicalSize{1e12, -5}},
       std::nullopt,
       {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()},
       {std::numeric_limits<std::uint32_t>::max(), 0}},
  };
  for (const auto& c : cases) {
    PhysicalRect r = to_physical(c.icon, c.monitor ? c.monitor->scale_factor : 1.0);
    EXPECT_EQ(r.position, c.expected_position) << c.name;
    EXPECT_EQ(r.size, c.expected_size) << c.name;
  }
  // Physical halves stay as given whatever the scale.
  PhysicalRect mixed = to_physical(Rect{PhysicalPosition{5, 7}, LogicalSize{10, 10}}, 2.0);
  EXPECT_EQ(mixed.position, (PhysicalPosition{5, 7}));
  EXPECT_EQ(mixed.size, (PhysicalSize{20, 20}));
  // Through the placement: logical 10.5 with no monitor lands at 11 before centring.
  EXPECT_EQ(
      popover_position(Rect{LogicalPosition{10.5, 10.5}, LogicalSize{0, 0}}, {0, 0}, std::nullopt),
      (PhysicalPosition{11, 17}));
}

}  // namespace

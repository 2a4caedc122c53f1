/*
 * Checks the time helpers behind the tray tooltip: the RFC 3339 reader, the hours:minutes
 * formatter, the elapsed-seconds count and the finished tooltip text, which builds on the other
 * two. Each case that depends on the current time passes a fixed now.
 */
#include "lib/state/tooltip.hpp"

#include <gtest/gtest.h>

#include "support/rfc3339.hpp"

namespace ovik {
namespace {

using namespace std::chrono;

// Builds a UTC instant from calendar fields; the time parts are added as durations, so nothing
// here range-checks them.
sys_seconds at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s);
}

TEST(Rfc3339, ReadsInstantsWithTheirOffset) {
  struct Case {
    std::string text;
    sys_seconds seconds;
    std::int32_t nanos;
  };
  // Offsets are subtracted, so 00:15:30-02:30 becomes 02:45:30Z. Fraction digits past the ninth
  // are dropped, and the leap second 23:59:60 rolls into 00:00:00 of the next day.
  for (const Case& c : std::vector<Case>{
           {"2026-12-13T08:15:30Z", at(2026, 12, 13, 8, 15, 30), 0},
           {"2026-12-13t08:15:30z", at(2026, 12, 13, 8, 15, 30), 0},
           {"2026-12-13 08:15:30+01:00", at(2026, 12, 13, 7, 15, 30), 0},
           {"2026-12-13T00:15:30-02:30", at(2026, 12, 13, 2, 45, 30), 0},
           {"2026-12-13T08:15:30.5Z", at(2026, 12, 13, 8, 15, 30), 500000000},
           {"2026-12-13T08:15:30.123456789123Z", at(2026, 12, 13, 8, 15, 30), 123456789},
           {"2024-02-29T23:59:60Z", at(2024, 3, 1, 0, 0, 0), 0},
           {"0001-01-01T00:00:00Z", at(1, 1, 1, 0, 0, 0), 0},
       }) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
  }
}

// Seconds, an offset, four-digit years, two-digit fields and a colon in the offset are all
// required. Surrounding spaces are not trimmed, and invalid dates such as 31 April fail.
TEST(Rfc3339, RefusesEverythingElse) {
  for (std::string text : {
           "",
           "2026-12-13T08:15:30",  // no offset
           "2026-12-13",
           "2026-12-13T08:15Z",  // parts missing
           "2026-12-13T08:15:30Z ",
           "2026-12-13T08:15:30+01:00x",
           "2026-12-13_08:15:30Z",
           "2026-12-13T08:15:30.Z",
           "2026-13-01T00:00:00Z",
           "2025-02-29T00:00:00Z",
           "2026-04-31T00:00:00Z",
           "2026-12-13T24:00:00Z",
           "2026-12-13T08:60:00Z",
           "2026-12-13T08:15:61Z",
           "2026-12-13T08:15:30+0100",
           "2026-12-13T08:15:30+24:00",
           "26-12-13T08:15:30Z",
           "2026-12-13T8:15:30Z",
           " 2026-12-13T08:15:30Z",
       })
    EXPECT_FALSE(parse_rfc3339(text)) << text;
}

TEST(TooltipTime, HoursAndTwoDigitMinutes) {
  struct Case {
    std::int64_t seconds;
    std::string text;
  };
  // Whole minutes are kept and seconds dropped, and hours grow past 24 without wrapping. Any
  // negative input, even INT64_MIN, shows 0:00. For example, 90061 s is 25 h 1 min 1 s, so it
  // reads 25:01.
  for (const Case& c : std::vector<Case>{
           {0, "0:00"},
           {59, "0:00"},
           {300, "0:05"},
           {3600, "1:00"},
           {3725, "1:02"},
           {27000, "7:30"},
           {90061, "25:01"},
           {93600, "26:00"},
           {445500, "123:45"},
           {-1, "0:00"},
           {INT64_MIN, "0:00"},
       })
    EXPECT_EQ(tooltip_time_text(c.seconds), c.text) << c.seconds;
}

TEST(TooltipTime, RunningSecondsCountFromTheStartTime) {
  // Now is 10:00:00.250, so a start at 09:59:58.9 lies 1.35 s back and truncates to 1. A start in
  // the future gives 0. An unreadable start falls back to the stored duration, with negatives
  // clamped to 0.
  auto now =
      system_clock::time_point(at(2026, 12, 13, 10, 0, 0).time_since_epoch()) + milliseconds(250);
  struct Case {
    std::string started_at;
    std::int64_t duration;
    std::int64_t seconds;
  };
  for (const Case& c : std::vector<Case>{
           {"2026-12-13T09:00:00Z", 5, 3600},
           {"2026-12-13T10:00:00+01:00", 5, 3600},
           {"2026-12-13T09:59:59.5Z", 5, 0},  // 0.75 s truncated
           {"2026-12-13T09:59:58.9Z", 5, 1},
           {"2026-12-13T10:05:00Z", 5, 0},  // in the future
           {"not a time", 42, 42},
           {"2026-12-13T09:00:00", 42, 42},  // no offset
           {"not a time", -7, 0},
       })
    EXPECT_EQ(running_seconds(c.started_at, c.duration, now), c.seconds) << c.started_at;
}

}  // namespace
}  // namespace ovik

namespace ovik {
namespace {

TEST(TrayTooltip, TextForEachCase) {
  auto now = system_clock::time_point(at(2026, 12, 13, 10, 0, 0).time_since_epoch());
  DesktopState idle;
  idle.workspace = {1, "Agentur M\u00fcller"};
  idle.today_total_seconds = 3725;
  DesktopEntry entry;
  entry.project_name = "Website";
  entry.started_at = "2026-12-13T08:57:30+00:00";
  entry.duration_seconds = 10;
  DesktopState running = idle;
  running.running = entry;

  // The running entry started at 08:57:30, 62.5 min before now, so it shows 1:02 although
  // duration_seconds is 10. The stored duration shows only once started_at no longer parses, as in
  // the last case.
  EXPECT_EQ(tray_tooltip_text(nullptr, now), "Ovik Bar \u00b7 Nicht verbunden");
  EXPECT_EQ(tray_tooltip_text(&idle, now), "Ovik Bar \u00b7 Agentur M\u00fcller (Heute 1:02 h)");
  EXPECT_EQ(tray_tooltip_text(&running, now), "Ovik Bar \u00b7 \u25cf 1:02 \u00b7 Website");

  idle.today_total_seconds = -30;
  EXPECT_EQ(tray_tooltip_text(&idle, now), "Ovik Bar \u00b7 Agentur M\u00fcller (Heute 0:00 h)");
  running.running->project_name = "";
  running.running->started_at = "2026-12-13T11:00:00Z";  // in the future
  EXPECT_EQ(tray_tooltip_text(&running, now), "Ovik Bar \u00b7 \u25cf 0:00 \u00b7 ");
  running.running->started_at = "yesterday";
  running.running->duration_seconds = 90061;
  EXPECT_EQ(tray_tooltip_text(&running, now), "Ovik Bar \u00b7 \u25cf 25:01 \u00b7 ");
}

}  // namespace
}  // namespace ovik

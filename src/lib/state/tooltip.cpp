/*
 * Builds the tray tooltip in one of three forms, depending on the cached state. A null state reads
 * as not connected. A running entry shows its elapsed time and project name. Otherwise the tooltip
 * shows the workspace and today's total.
 */
#include "lib/state/tooltip.hpp"

#include "support/rfc3339.hpp"

namespace ovik {

std::string tooltip_time_text(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  // Example: 3725 seconds gives "1:02"; hours are not wrapped, so 90000 gives "25:00".
  std::int64_t minutes = seconds % 3600 / 60;
  std::string out = std::to_string(seconds / 3600) + ":";
  if (minutes < 10) out += '0';
  out += std::to_string(minutes);
  return out;
}

std::int64_t running_seconds(std::string_view started_at, std::int64_t duration_seconds,
                             std::chrono::system_clock::time_point now) {
  std::int64_t secs = duration_seconds;
  // Elapsed time is measured from a parseable start time; otherwise the stored duration is used. A
  // start in the future clamps to 0.
  if (auto start = parse_rfc3339(started_at))
    secs = whole_seconds_between(*start, to_utc_instant(now));
  return secs < 0 ? 0 : secs;
}

std::string tray_tooltip_text(const DesktopState* state,
                              std::chrono::system_clock::time_point now) {
  if (!state) return "Ovik Bar \u00b7 Nicht verbunden";
  if (const auto& running = state->running) {
    return "Ovik Bar \u00b7 \u25cf " +
           tooltip_time_text(running_seconds(running->started_at, running->duration_seconds, now)) +
           " \u00b7 " + running->project_name;
  }
  return "Ovik Bar \u00b7 " + state->workspace.name + " (Heute " +
         tooltip_time_text(state->today_total_seconds) + " h)";
}

}  // namespace ovik

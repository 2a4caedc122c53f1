#include "lib/state/tooltip.hpp"

#include "support/rfc3339.hpp"

namespace ovik {

std::string tooltip_time_text(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  std::int64_t minutes = seconds % 3600 / 60;
  std::string out = std::to_string(seconds / 3600) + ":";
  if (minutes < 10) out += '0';
  out += std::to_string(minutes);
  return out;
}

std::int64_t running_seconds(std::string_view started_at, std::int64_t duration_seconds,
                             std::chrono::system_clock::time_point now) {
  std::int64_t secs = duration_seconds;
  if (auto start = parse_rfc3339(started_at)) secs = whole_seconds_between(*start, to_utc_instant(now));
  return secs < 0 ? 0 : secs;
}

}  // namespace ovik

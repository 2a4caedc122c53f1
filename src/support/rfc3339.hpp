#pragma once
// Strict RFC 3339 date-time reading: "YYYY-MM-DD", then "T", "t" or a blank, then
// "hh:mm:ss" with an optional fraction, then "Z", "z" or "+hh:mm"/"-hh:mm", and
// nothing after it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ovik {

// An instant in UTC: whole seconds since the epoch and the nanoseconds after them.
struct UtcInstant {
  std::chrono::sys_seconds seconds;
  std::int32_t nanos = 0;  // 0 to 999'999'999
};

// The instant, or none when the text is not such a date-time. Digits of the
// fraction beyond nanoseconds are dropped.
std::optional<UtcInstant> parse_rfc3339(std::string_view text);

// Whole seconds from `from` to `to`, truncated toward zero.
std::int64_t whole_seconds_between(const UtcInstant& from, const UtcInstant& to);

// The instant of a system clock reading.
UtcInstant to_utc_instant(std::chrono::system_clock::time_point t);

}  // namespace ovik

#pragma once
// The tray tooltip's text: the running timer, else the workspace with today's
// total, else that no account is connected.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/model/records.hpp"

namespace ovik {

// "H:MM" from whole seconds; the hours have no upper bound, the seconds are dropped,
// and a negative count reads as 0.
std::string tooltip_time_text(std::int64_t seconds);

// Whole seconds from `started_at` (RFC 3339) to `now`, truncated toward zero; the
// service's `duration_seconds` when the start cannot be read. Never below 0.
std::int64_t running_seconds(std::string_view started_at, std::int64_t duration_seconds,
                             std::chrono::system_clock::time_point now);

// The tooltip for a state, or for none (not connected), at the UTC time `now`.
std::string tray_tooltip_text(const DesktopState* state, std::chrono::system_clock::time_point now);

}  // namespace ovik

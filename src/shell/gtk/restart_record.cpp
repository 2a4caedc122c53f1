// The record one image of the program hands the next as it starts itself again (see
// restart.cpp), and its taking at the next image's start.
#include <sys/prctl.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "shell/gtk/start_claim.hpp"

namespace ovik::shell::gtk {

namespace {

template <typename T>
std::string joined(const std::vector<T>& values) {
  std::string text;
  for (const T& value : values) text += (text.empty() ? "" : ",") + std::to_string(value);
  return text;
}

// A number in [low, high], written as an image writes it (digits, a minus for a
// negative); none for anything else or out of range.
template <typename T>
std::optional<T> number(std::string_view text, T low, T high) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high)
    return std::nullopt;
  return value;
}

// A comma-separated list of such numbers, "-" when empty, of at most `most`.
template <typename T>
bool split(std::string_view text, T low, T high, std::size_t most, std::vector<T>& values) {
  if (text == "-") return true;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    const auto value = number<T>(text.substr(start, end - start), low, high);
    if (!value || values.size() == most) return false;
    values.push_back(*value);
    if (end == text.size()) return true;
    start = end + 1;
  }
}

constexpr char kHexDigits[] = "0123456789abcdef";

std::string to_hex(std::string_view text) {
  std::string hex;
  for (unsigned char c : text) {
    hex += kHexDigits[c >> 4];
    hex += kHexDigits[c & 0xf];
  }
  return hex;
}

// A name written by to_hex: no NUL, at most the 15 bytes of a process's name.
std::optional<std::string> name_from_hex(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 30) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const char* high = std::strchr(kHexDigits, hex[i]);
    const char* low = std::strchr(kHexDigits, hex[i + 1]);
    if (hex[i] == '\0' || hex[i + 1] == '\0' || high == nullptr || low == nullptr)
      return std::nullopt;
    const char byte = static_cast<char>((high - kHexDigits) << 4 | (low - kHexDigits));
    if (byte == '\0') return std::nullopt;
    text += byte;
  }
  return text;
}

}  // namespace

// "DEATHS SHOWN TIMES CHILDREN LOCKS NAME", the lists comma-separated (a lone "-" when
// empty), the name in hex; an image that could not read its name hands none.
std::string RestartRecord::encode() const {
  auto list = [](const auto& values) { return values.empty() ? "-" : joined(values); };
  std::string text = std::to_string(deaths) + " " + (shown ? "1" : "0") + " " + list(times_ms) +
                     " " + list(children) + " " + list(locks);
  if (!name.empty()) text += " " + to_hex(name);
  return text;
}

std::optional<RestartRecord> RestartRecord::decode(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string deaths, shown, times, children, locks, name, rest;
  if (!(in >> deaths >> shown >> times >> children >> locks) || (in >> name && in >> rest))
    return std::nullopt;
  RestartRecord record;
  const auto death_count = number<unsigned>(deaths, 0, UINT_MAX);
  if (!death_count || (shown != "0" && shown != "1")) return std::nullopt;
  record.deaths = *death_count;
  record.shown = shown == "1";
  // Times of CLOCK_MONOTONIC. Children: 0 and -1 would make waitpid reap any child, 1 is
  // no child of ours. Locks: never one of the standard streams, and no more than an
  // image holds.
  if (!split<std::int64_t>(times, 0, INT64_MAX, kMostPerMinute, record.times_ms) ||
      !split<pid_t>(children, 2, INT_MAX, SIZE_MAX, record.children) ||
      !split<int>(locks, 3, INT_MAX, 2, record.locks))
    return std::nullopt;
  if (!name.empty()) {
    auto decoded = name_from_hex(name);
    if (!decoded) return std::nullopt;
    record.name = std::move(*decoded);
  }
  return record;
}

namespace {

// The restarts of `before` within the minute up to now_ms.
std::vector<std::int64_t> last_minute(const std::optional<RestartRecord>& before,
                                      std::int64_t now_ms) {
  std::vector<std::int64_t> times;
  if (before) {
    for (std::int64_t at : before->times_ms) {
      if (at <= now_ms && at > now_ms - 60'000) times.push_back(at);
    }
  }
  return times;
}

}  // namespace

std::optional<RestartRecord> RestartRecord::next(const std::optional<RestartRecord>& before,
                                                 std::int64_t now_ms) {
  RestartRecord record;
  record.times_ms = last_minute(before, now_ms);
  if (record.times_ms.size() >= kMostPerMinute) return std::nullopt;
  record.times_ms.push_back(now_ms);
  return record;
}

std::string RestartRecord::limit_message(const std::optional<RestartRecord>& before,
                                         std::int64_t now_ms, std::string_view why) {
  // Each restart of the last minute followed one such end; this one ends the program.
  const std::size_t ends = last_minute(before, now_ms).size() + 1;
  return "Ovik Bar ended: its page's web process ended as it started " + std::to_string(ends) +
         " times within a minute (" + std::string(why) + ")\n";
}

std::optional<RestartRecord> take_restart_record() {
  const char* text = std::getenv(kRestartVariable);
  if (text == nullptr) return std::nullopt;
  auto record = RestartRecord::decode(text);
  unsetenv(kRestartVariable);
  // Executed as /proc/self/exe, the image is named "exe" until it takes its name back.
  if (record && !record->name.empty()) prctl(PR_SET_NAME, record->name.c_str());
  return record;
}

}  // namespace ovik::shell::gtk

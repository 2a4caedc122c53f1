/*
 * Reads an RFC 3339 date-time from left to right with Reader, a small cursor over a string_view
 * that consumes input only when a match succeeds. parse_rfc3339 checks each field's range as it
 * reads it and lets std::chrono reject impossible calendar dates. It requires the whole text to be
 * used and subtracts the offset to give UTC. The other two functions do arithmetic on the
 * resulting UtcInstant values.
 */
#include "support/rfc3339.hpp"

namespace ovik {

namespace {

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  // Exactly n digits as a number, or -1.
  int digits(int n) {
    // Nothing is consumed on failure, so a short or non-digit field leaves the cursor where it
    // was.
    if (s_.size() < static_cast<std::size_t>(n)) return -1;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return -1;
      v = v * 10 + (c - '0');
    }
    s_.remove_prefix(static_cast<std::size_t>(n));
    return v;
  }
  bool take(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  bool take_any(std::string_view set) {
    if (s_.empty() || set.find(s_.front()) == std::string_view::npos) return false;
    s_.remove_prefix(1);
    return true;
  }
  bool next_is_digit() const { return !s_.empty() && s_.front() >= '0' && s_.front() <= '9'; }
  bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

}  // namespace

std::optional<UtcInstant> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  Reader r(text);
  int year = r.digits(4);
  if (year < 0 || !r.take('-')) return std::nullopt;
  int month = r.digits(2);
  if (month < 1 || month > 12 || !r.take('-')) return std::nullopt;
  int day = r.digits(2);
  if (day < 1) return std::nullopt;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // ok() rejects days past the month's end, e.g. 2023-02-29, which the day < 1 test alone lets
  // through.
  if (!ymd.ok()) return std::nullopt;
  if (!r.take_any("Tt ")) return std::nullopt;
  int hour = r.digits(2);
  if (hour < 0 || hour > 23 || !r.take(':')) return std::nullopt;
  int minute = r.digits(2);
  if (minute < 0 || minute > 59 || !r.take(':')) return std::nullopt;
  int second = r.digits(2);
  if (second < 0 || second > 60) return std::nullopt;  // 60: a leap second
  long long nanos = 0;
  if (r.take('.')) {
    if (!r.next_is_digit()) return std::nullopt;
    // Each fraction digit is weighted by a falling power of ten: ".25" gives 2*10^8 + 5*10^7 =
    // 250000000. From the tenth digit on, scale is 0, so those digits are read but add nothing.
    long long scale = 100000000;
    while (r.next_is_digit()) {
      nanos += r.digits(1) * scale;
      scale /= 10;
    }
  }
  int offset_minutes = 0;
  if (!r.take_any("Zz")) {
    int sign = r.take('+') ? 1 : r.take('-') ? -1 : 0;
    if (sign == 0) return std::nullopt;
    int oh = r.digits(2);
    if (oh < 0 || oh > 23 || !r.take(':')) return std::nullopt;
    int om = r.digits(2);
    if (om < 0 || om > 59) return std::nullopt;
    // The sign applies to the whole offset: "-05:30" gives -330 minutes.
    offset_minutes = sign * (oh * 60 + om);
  }
  if (!r.done()) return std::nullopt;
  // Subtracting the offset gives UTC: 12:00:00+02:00 becomes 10:00:00Z. A second of 60 carries
  // into the next minute.
  sys_seconds t =
      sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - minutes(offset_minutes);
  return UtcInstant{t, static_cast<std::int32_t>(nanos)};
}

std::int64_t whole_seconds_between(const UtcInstant& from, const UtcInstant& to) {
  std::int64_t secs = (to.seconds - from.seconds).count();
  std::int64_t nanos = to.nanos - from.nanos;
  // A borrow from the nanoseconds corrects truncation toward zero. From 10.7 s to 12.2 s, secs is
  // 2 and nanos is -5e8, giving 1. When secs is 0, nanos cannot change the result.
  if (secs > 0 && nanos < 0) --secs;
  if (secs < 0 && nanos > 0) ++secs;
  return secs;
}

UtcInstant to_utc_instant(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t);
  // floor, not a cast, keeps nanos in 0..999999999 before the epoch: -1.5 s becomes -2 s plus
  // 500000000 ns.
  auto secs = floor<seconds>(ns);
  return UtcInstant{secs, static_cast<std::int32_t>((ns - secs).count())};
}

}  // namespace ovik

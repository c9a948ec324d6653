// The date-time read rule: the forms a stored DATETIME text is read in, and
// its RFC 3339 form.
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "db/store.h"

namespace halvorin::db {

namespace {

// Turns stored date-time text into normalised text or a UTC instant. Both entry points read
// through readDateTime, which passes the text to matchDateTime; that walks it left to right with
// one shared cursor and fills a DateTime. The fields keep the local time as written beside its
// offset, and only toTimePoint applies the offset. Text that doesn't match comes back unchanged
// from NormalizeDateTime and as none from ParseDateTime.
struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int offset_minutes = 0;  // east of UTC
};

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes kDays; matchDateTime checks the month before it calls this.
int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // The cursor and `out` change only on success, so a failed read leaves both as they were.
  pos += n;
  out = v;
  return true;
}

// A mismatch leaves `pos` in place, which lets matchDateTime try ' ' and then 'T' at the same
// position.
bool literal(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Matches the whole text against the forms of the read rule:
//   YYYY-MM-DD[( |T)HH:MM[:SS[.fraction][±hh:mm]]]
// where the offset requires the seconds, and checks the date and time are valid.
std::optional<DateTime> matchDateTime(std::string_view s) {
  DateTime t;
  size_t pos = 0;
  if (!digits(s, pos, 4, t.year) || !literal(s, pos, '-') || !digits(s, pos, 2, t.month) ||
      !literal(s, pos, '-') || !digits(s, pos, 2, t.day)) {
    return std::nullopt;
  }
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysInMonth(t.year, t.month)) {
    return std::nullopt;
  }
  if (pos == s.size()) return t;
  if (!literal(s, pos, ' ') && !literal(s, pos, 'T')) return std::nullopt;
  if (!digits(s, pos, 2, t.hour) || !literal(s, pos, ':') || !digits(s, pos, 2, t.minute)) {
    return std::nullopt;
  }
  if (t.hour > 23 || t.minute > 59) return std::nullopt;
  if (pos == s.size()) return t;
  if (!literal(s, pos, ':') || !digits(s, pos, 2, t.second) || t.second > 59) {
    return std::nullopt;
  }
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100,000,000 ns, so ".25" adds 200,000,000 and 50,000,000. After
    // nine digits the scale is 0.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      t.nanos += (s[pos] - '0') * scale;  // digits past nanoseconds are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos == s.size()) return t;
  char sign = s[pos++];
  if (sign != '+' && sign != '-') return std::nullopt;
  int oh = 0, om = 0;
  if (!digits(s, pos, 2, oh) || !literal(s, pos, ':') || !digits(s, pos, 2, om) ||
      pos != s.size() || oh > 23 || om > 59) {
    return std::nullopt;
  }
  // The sign covers hours and minutes together: "-03:30" gives -210.
  t.offset_minutes = (sign == '-' ? -1 : 1) * (oh * 60 + om);
  return t;
}

std::optional<DateTime> readDateTime(std::string_view text) {
  // Dropping the 'Z' leaves offset 0, which already means UTC, so matchDateTime needs no case for
  // it.
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  return matchDateTime(text);
}

// `width` is a minimum, filled with leading zeros: 7 at width 2 gives "07".
void appendNumber(std::string& out, int value, int width) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) out += '0';
  out.append(buf, end);
}

std::string formatRFC3339(const DateTime& t) {
  std::string out;
  out.reserve(35);
  appendNumber(out, t.year, 4);
  out += '-';
  appendNumber(out, t.month, 2);
  out += '-';
  appendNumber(out, t.day, 2);
  out += 'T';
  appendNumber(out, t.hour, 2);
  out += ':';
  appendNumber(out, t.minute, 2);
  out += ':';
  appendNumber(out, t.second, 2);
  if (t.nanos != 0) {
    std::string frac;
    // Padding to nine digits keeps the place value: 5,000,000 ns becomes "005000000", then "005"
    // once the trailing zeros go.
    appendNumber(frac, static_cast<int>(t.nanos), 9);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (t.offset_minutes == 0) {
    out += 'Z';
  } else {
    int off = t.offset_minutes;
    out += off < 0 ? '-' : '+';
    // The sign is already written; dividing a negative offset would put a minus in both parts.
    if (off < 0) off = -off;
    appendNumber(out, off / 60, 2);
    out += ':';
    appendNumber(out, off % 60, 2);
  }
  return out;
}

// The UTC instant of `t`, saturated to the range of TimePoint.
TimePoint toTimePoint(const DateTime& t) {
  using namespace std::chrono;
  auto day_count = sys_days(year(t.year) / t.month / t.day).time_since_epoch().count();
  // Local time less its offset is UTC: 10:00 at -03:00 gives 13:00.
  int64_t secs = static_cast<int64_t>(day_count) * 86400 + t.hour * 3600 + t.minute * 60 +
                 t.second - static_cast<int64_t>(t.offset_minutes) * 60;
  int64_t ns = 0;
  // Four-digit years reach beyond what 64-bit nanoseconds hold (about 1677 to 2262), so year 3000
  // gives the maximum and year 1000 the minimum.
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, t.nanos, &ns)) {
    return secs < 0 ? TimePoint::min() : TimePoint::max();
  }
  return TimePoint(nanoseconds(ns));
}

}  // namespace

// Missing parts become zero and an offset is kept, not converted: "2024-05-01" gives
// "2024-05-01T00:00:00Z".
std::string NormalizeDateTime(std::string_view text) {
  auto t = readDateTime(text);
  if (!t) return std::string(text);
  return formatRFC3339(*t);
}

std::optional<TimePoint> ParseDateTime(std::string_view text) {
  auto t = readDateTime(text);
  if (!t) return std::nullopt;
  return toTimePoint(*t);
}

}  // namespace halvorin::db

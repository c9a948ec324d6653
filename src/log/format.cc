/*
 * Turns a log call into one line of key=value text. AppendLine writes the time, level and message,
 * then the attributes in the order given; message, keys and string values go through AppendValue,
 * which quotes them only when needed, while numbers and durations have formatters of their own.
 * Line breaks inside text are escaped, so a call yields exactly one line. Nothing is kept between
 * calls, and the formatters append to the caller's string or return a new one.
 */
#include "log/format.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <utility>

#include "base/utf8.h"

namespace halvorin::log {

namespace {

const char* levelText(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, which is then shown as INFO.
  return "INFO";
}

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the front of `s` (non-empty). Returns the code
// point and its length, or -1 and length 1 for an invalid byte.
std::pair<int32_t, size_t> decodeRune(std::string_view s) {
  const size_t len = UTF8SequenceLength(s, 0);
  // -1 cannot be mistaken for a code point, and the length of 1 lets callers step over the bad
  // byte and resume at the next.
  if (len == 0) return {-1, 1};
  return {static_cast<int32_t>(DecodeUTF8(s, 0, len)), len};
}

// Whether a non-ASCII code point shows as a glyph: controls, spaces other
// than U+0020, format characters, private-use code points and noncharacters
// do not. Unassigned code points are not tracked and count as printable.
bool isPrintableRune(int32_t r) {
  struct Range {
    int32_t lo, hi;
  };
  // Bounds are inclusive, and the ranges must stay ascending and disjoint, because the loop stops
  // at the first one that starts above the code point. U+3001 passes 0x3000, then meets 0xD800 and
  // counts as printable.
  static constexpr Range kHidden[] = {
      {0x0080, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x1680, 0x1680},    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x206F},    {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},    {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE00FF},
      {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF in every plane
  for (const auto& range : kHidden) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

bool needsQuoting(std::string_view s) {
  // An empty value is written as "" so that the pair does not end in a bare equals sign.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A space or an equals sign would blur where a pair ends, and a quote would look like an
      // opening one. A backslash alone does not force quotes: C:\tmp is written bare with its
      // single backslash, so escapes have meaning only inside quotes.
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    auto [r, size] = decodeRune(s.substr(i));
    // U+FFFD forces quotes although it is printable; appendQuoted then copies it unchanged.
    if (r < 0 || r == 0xFFFD || !isPrintableRune(r)) return true;
    i += size;
  }
  return false;
}

// Double-quoted with backslash escapes: printable characters stay as they
// are, invalid bytes become \xNN, other characters \uNNNN or \UNNNNNNNN.
void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    auto [r, size] = decodeRune(s.substr(i));
    // Only one byte is consumed, so each invalid byte gets its own escape: FF FE becomes \xff\xfe.
    if (r < 0) {
      out.append("\\x");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        // The control characters without a short escape, such as 0x1B, written \x1b.
        if (r < 0x20 || r == 0x7F) {
          out.append("\\x");
          out.push_back(kHex[r >> 4]);
          out.push_back(kHex[r & 0xF]);
        } else if (isPrintableRune(r)) {
          out.append(s.substr(i, size));
        } else if (r < 0x10000) {
          out.append("\\u");
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
        } else {
          out.append("\\U");
          for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
        }
    }
    i += size;
  }
  out.push_back('"');
}

void appendInt(std::string& out, int64_t v) {
  // An int64_t takes at most 20 characters with its sign, so the conversion cannot run out of
  // room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Shortest round-trip digits in the %g layout: exponent form below 1e-4 and
// from 1e6 up, with at least two exponent digits (1e-05, 1e+06), plain
// otherwise (0.0001, 123456); NaN, +Inf and -Inf by name.
void appendDouble(std::string& out, double v) {
  if (v != v) {
    out.append("NaN");
    return;
  }
  if (v == std::numeric_limits<double>::infinity()) {
    out.append("+Inf");
    return;
  }
  if (v == -std::numeric_limits<double>::infinity()) {
    out.append("-Inf");
    return;
  }
  char buf[32];
  // Without a precision, to_chars gives the shortest digits that read back as the same value. The
  // scientific form always has an exponent, which the parsing below relies on.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // sci: [-]d[.ddd]e(+|-)XX
  bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = 0;
  {
    std::string_view exp_text = sci.substr(e + 1);
    const bool exp_negative = exp_text[0] == '-';
    // Starts after the sign, since from_chars does not accept a plus.
    std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), exp);
    if (exp_negative) exp = -exp;
  }
  // A double needs at most 17 significant digits to round-trip.
  char digits[24];
  size_t nd = 0;
  for (char ch : mantissa) {
    if (ch != '.') digits[nd++] = ch;
  }
  if (negative) out.push_back('-');
  // 1234567 has exponent 6 and comes out as 1.234567e+06; 123456 has exponent 5 and stays plain.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out.push_back('0');
    appendInt(out, mag);
    return;
  }
  const int point = exp + 1;  // digits before the decimal point
  // 0.00123 has digits 123 and exponent -3, so point is -2 and two zeros go before the digits.
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, nd);
  } else if (static_cast<size_t>(point) >= nd) {
    // 1500 has digits 15 and point 4, so two zeros follow. No fraction is added: 3.0 is written as
    // 3.
    out.append(digits, nd);
    out.append(static_cast<size_t>(point) - nd, '0');
  } else {
    // 12.5 has digits 125 and point 2, so the decimal point goes after the second digit.
    out.append(digits, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits + point, nd - static_cast<size_t>(point));
  }
}

// Writes v / 10^prec with the fraction's trailing zeros (and a bare point)
// left out; returns v / 10^prec for the caller to continue with.
uint64_t fmtFrac(char* buf, size_t& w, uint64_t v, int prec) {
  bool print = false;
  // The buffer is filled from its end towards its start, with w at the first byte used, so the
  // lowest digit comes first. For 1500000 and a prec of 6, five zeros are dropped, then 5 and the
  // point are stored and 1 is returned.
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, size_t& w, uint64_t v) {
  // The loop below would write nothing for zero, which is needed in the middle of durations such
  // as 1h0m5s.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

void appendAttrValue(std::string& out, const Attr::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendValue(out, v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          appendInt(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          appendDouble(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else {
          // The remaining alternative is the duration. A type added to Attr::Value lands here too
          // unless it gets its own branch above.
          out.append(FormatDuration(v));
        }
      },
      value);
}

}  // namespace

void AppendLine(std::string& out, std::chrono::system_clock::time_point when, Level level,
                std::string_view msg, std::initializer_list<Attr> attrs) {
  out.append("time=");
  out.append(FormatTime(when));
  out.append(" level=");
  out.append(levelText(level));
  out.append(" msg=");
  AppendValue(out, msg);
  for (const Attr& attr : attrs) {
    out.push_back(' ');
    // Keys follow the same quoting rule as values, so a key with a space in it still reads as one
    // key.
    AppendValue(out, attr.key);
    out.push_back('=');
    appendAttrValue(out, attr.value);
  }
  out.push_back('\n');
}

std::string FormatLine(std::chrono::system_clock::time_point when, Level level,
                       std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string out;
  // Only an estimate to spare reallocations; a longer line still grows the string.
  out.reserve(64 + msg.size() + attrs.size() * 24);
  AppendLine(out, when, level, msg, attrs);
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(when);  // truncated, never rounded up
  // Rounding down also holds before 1970, keeping the milliseconds within 0 to 999: one
  // millisecond before the epoch is second -1 and 999 ms.
  const auto secs = floor<seconds>(ms);
  const int millis = static_cast<int>((ms - secs).count());
  const std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm local{};
  // Uses the process's time zone and, unlike localtime, fills our own struct, so threads that log
  // at once do not share a result.
  localtime_r(&t, &local);

  char buf[40];
  const long offset_minutes = local.tm_gmtoff / 60;  // seconds of the offset are dropped
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                        millis);
  std::string out(buf, static_cast<size_t>(n));
  if (offset_minutes == 0) {
    out.push_back('Z');
  } else {
    // The sign is printed apart from the digits, because dividing a negative offset would make
    // both parts negative: -210 minutes must read -03:30.
    const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset_minutes < 0 ? '-' : '+',
                      magnitude / 60, magnitude % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Written from the end backwards, units before their numbers. The longest result, about 2562047
  // hours with nine fraction digits and a sign, takes 25 characters.
  char buf[32];
  size_t w = sizeof buf;
  const int64_t count = d.count();
  const bool negative = count < 0;
  // Unsigned magnitude, so the most negative duration has one too.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  constexpr uint64_t kMicrosecond = 1000, kMillisecond = 1000000, kSecond = 1000000000;
  if (u < kSecond) {
    // Below one second the unit shrinks: 1.2ms, 850µs, 12ns.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      // The two bytes are stored in reverse because the buffer fills backwards.
      buf[--w] = '\xB5';  // U+00B5 micro sign, encoded C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // prec is the power of ten between nanoseconds and the chosen unit: 850000 with prec 3 leaves
    // 850 and no fraction, giving 850µs.
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 90.5 seconds this stores .5 and leaves 90; the remainder 30 and the quotient 1 then give
    // 1m30.5s.
    u = fmtFrac(buf, w, u, 9);
    fmtInt(buf, w, u % 60);  // whole seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {  // hours are the largest unit: days vary in length
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  // The sign comes last because it is the leftmost character.
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

void AppendValue(std::string& out, std::string_view value) {
  if (needsQuoting(value)) {
    appendQuoted(out, value);
  } else {
    out.append(value);
  }
}

}  // namespace halvorin::log

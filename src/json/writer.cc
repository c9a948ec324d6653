#include "json/writer.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/utf8.h"

namespace halvorin::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes copied as they are: printable ASCII and DEL, except the quote, the
// backslash and the three characters escaped for HTML safety.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = true;
  plain['"'] = plain['\\'] = plain['<'] = plain['>'] = plain['&'] = false;
  return plain;
}();

constexpr uint64_t kOnes = ~uint64_t{0} / 255;  // 0x0101...01
constexpr uint64_t kHighs = kOnes * 0x80;       // 0x8080...80

// Non-zero when any byte of the word is zero.
constexpr uint64_t hasZeroByte(uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// Non-zero when any of the 8 bytes needs more than a copy: a control
// character, a non-ASCII byte, or one of " \ < > &.
inline uint64_t needsWork(uint64_t x) {
  return ((x - kOnes * 0x20) & ~x & kHighs)  // a byte below 0x20 (or >= 0x80, caught next)
         | (x & kHighs)                      // a byte >= 0x80
         | hasZeroByte(x ^ (kOnes * '"')) | hasZeroByte(x ^ (kOnes * '\\')) |
         hasZeroByte(x ^ (kOnes * '<')) | hasZeroByte(x ^ (kOnes * '>')) |
         hasZeroByte(x ^ (kOnes * '&'));
}

// Appends the escape for an ASCII byte that is not plain.
inline void appendEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    case '\b':
      out.append("\\b", 2);
      return;
    case '\f':
      out.append("\\f", 2);
      return;
    default: {
      // Other control characters, and < > &.
      const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(esc, 6);
    }
  }
}

void appendUnsigned(std::string& out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

// Index of the first byte at or after i that is not plain (n when none),
// eight bytes at a time; bytes before i are known to be plain.
inline size_t plainPrefix(const unsigned char* s, size_t n, size_t i) {
  uint64_t word;
  while (i + 8 <= n) {
    std::memcpy(&word, s + i, 8);
    if (needsWork(word)) break;
    i += 8;
  }
  if (i + 8 > n && n >= 8) {
    // Fewer than eight bytes left: one word ending at n covers them.
    std::memcpy(&word, s + n - 8, 8);
    if (!needsWork(word)) return n;
  }
  while (i < n && kPlain[s[i]]) ++i;
  return i;
}

// Escapes s[i..n) into `out`, where everything before i is plain and not
// yet copied.
void appendEscaped(std::string& out, std::string_view value, size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(value.data());
  const size_t n = value.size();
  size_t run = 0;  // start of the bytes not yet copied
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out.append(value.data() + run, i - run);
      appendEscape(out, b);
      run = ++i;
    } else if (const size_t len = UTF8SequenceLength(value, i); len == 0) {
      out.append(value.data() + run, i - run);
      out.append("\\ufffd", 6);
      run = ++i;
    } else if (len == 3 && b == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] & 0xFE) == 0xA8) {
      // U+2028 and U+2029 (E2 80 A8/A9) end a line in JavaScript source.
      out.append(value.data() + run, i - run);
      out.append(s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      i += 3;
      run = i;
    } else {
      i += len;  // valid UTF-8 is copied as it is
    }
    i = plainPrefix(s, n, i);
  }
  out.append(value.data() + run, n - run);
}

// The quoted string, followed by a colon when it is a key. A plain string,
// the usual case, is copied in one piece.
inline void appendQuoted(std::string& out, std::string_view value, bool colon) {
  const auto* s = reinterpret_cast<const unsigned char*>(value.data());
  const size_t n = value.size();
  const size_t plain = plainPrefix(s, n, 0);
  out.push_back('"');
  if (plain == n) {
    out.append(value.data(), n);
  } else {
    appendEscaped(out, value, plain);
  }
  if (colon) {
    out.append("\":", 2);
  } else {
    out.push_back('"');
  }
}

constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Fast path for the common short decimals (rates such as 0.043739 or 10.5):
// finds the fewest fraction digits k for which m / 10^k reads back as `v`.
// With m below 2^51 and 10^k exact, the division is correctly rounded, so
// the test is exactly "the decimal round-trips", and the first k that passes
// gives the shortest digits. Powers of two are left to the general path:
// their rounding interval is lopsided, where the nearest candidate is not
// always the shortest. Returns false when no k up to 15 fits.
bool appendShortDecimal(std::string& out, double v) {
  const double magnitude = v < 0 ? -v : v;
  if (!(magnitude >= 1e-6 && magnitude < 2251799813685248.0)) return false;  // [1e-6, 2^51)
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  if ((bits & ((uint64_t{1} << 52) - 1)) == 0) return false;  // a power of two
  for (int k = 1; k < 16; ++k) {
    const double scaled = magnitude * kPow10[k];
    if (scaled >= 2251799813685248.0) return false;
    // Rounded to the nearest integer; exact, as scaled + 0.5 is below 2^51.
    const double m = static_cast<double>(static_cast<int64_t>(scaled + 0.5));
    // A decimal that reads back as v lies within half an ulp of it, so m must
    // be nearly as close to `scaled`; only then is the exact test worth a division.
    const double gap = scaled > m ? scaled - m : m - scaled;
    if (gap > scaled * 0x1p-50 || m / kPow10[k] != magnitude) continue;
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, static_cast<uint64_t>(m));
    const int len = static_cast<int>(res.ptr - digits);
    if (v < 0) out.push_back('-');
    if (len > k) {
      out.append(digits, static_cast<size_t>(len - k));
      out.push_back('.');
      out.append(digits + (len - k), static_cast<size_t>(k));
    } else {
      out.append("0.", 2);
      out.append(static_cast<size_t>(k - len), '0');
      out.append(digits, static_cast<size_t>(len));
    }
    return true;
  }
  return false;
}

}  // namespace

Writer& Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  appendQuoted(out_, key, true);
  need_comma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  beforeValue();
  appendQuoted(out_, value, false);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Int(int64_t value) {
  beforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, static_cast<size_t>(res.ptr - buf));
  need_comma_ = true;
  return *this;
}

Writer& Writer::Double(double value) {
  beforeValue();
  AppendNumber(out_, value);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Bool(bool value) {
  beforeValue();
  if (value) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
  need_comma_ = true;
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_.append("null", 4);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Raw(std::string_view encoded) {
  beforeValue();
  out_.append(encoded);
  need_comma_ = true;
  return *this;
}

Writer& Writer::FieldIfPresent(std::string_view key, const std::optional<double>& value) {
  if (value) Key(key).Double(*value);
  return *this;
}

Writer& Writer::FieldIfPresent(std::string_view key, const std::optional<int64_t>& value) {
  if (value) Key(key).Int(*value);
  return *this;
}

Writer& Writer::FieldIfNotEmpty(std::string_view key, std::string_view value) {
  if (!value.empty()) Key(key).String(value);
  return *this;
}

void AppendString(std::string& out, std::string_view value) { appendQuoted(out, value, false); }

void AppendNumber(std::string& out, double value) {
  if (value != value || value == std::numeric_limits<double>::infinity() ||
      value == -std::numeric_limits<double>::infinity()) {
    out.append("null", 4);
    return;
  }
  if (value == 0) {  // both zeros
    out.push_back('0');
    return;
  }
  // Whole numbers below 2^53 are exact and their own shortest form.
  if (value > -9007199254740992.0 && value < 9007199254740992.0 &&
      value == static_cast<double>(static_cast<int64_t>(value))) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value));
    out.append(buf, static_cast<size_t>(res.ptr - buf));
    return;
  }
  if (appendShortDecimal(out, value)) return;
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX.
  char sci[32];
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  int k = 0;  // number of significant digits
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  ++p;  // past 'e'
  const bool exp_negative = *p == '-';
  ++p;
  int exp = 0;
  std::from_chars(p, end, exp);
  if (exp_negative) exp = -exp;
  // value = 0.d1...dk * 10^n
  const int n = exp + 1;

  if (k <= n && n <= 21) {  // whole: digits then zeros
    out.append(digits, static_cast<size_t>(k));
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {  // point inside the digits
    out.append(digits, static_cast<size_t>(n));
    out.push_back('.');
    out.append(digits + n, static_cast<size_t>(k - n));
  } else if (-6 < n && n <= 0) {  // 0.000ddd
    out.append("0.", 2);
    out.append(static_cast<size_t>(-n), '0');
    out.append(digits, static_cast<size_t>(k));
  } else {  // exponent form: d[.ddd]e(+|-)x
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<size_t>(k - 1));
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    appendUnsigned(out, static_cast<uint64_t>(n - 1 < 0 ? 1 - n : n - 1));
  }
}

}  // namespace halvorin::json

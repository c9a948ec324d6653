// Integer parsing shared by the settings and the request parameters.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace halvorin {

// What ParseSignedInt does with a value outside the int64 range.
enum class OutOfRange { kFail, kClamp };

// Base-10 integer with an optional leading sign, nothing else (no spaces, no
// second sign); nullopt on any other text. A value outside the int64 range
// fails, or with OutOfRange::kClamp gives the nearest end of the range.
inline std::optional<int64_t> ParseSignedInt(std::string_view text,
                                             OutOfRange out_of_range = OutOfRange::kFail) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  // The magnitude is read unsigned so that the most negative value fits.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && magnitude > limit)) {
    if (out_of_range == OutOfRange::kFail) return std::nullopt;
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  // Modular conversion keeps the most negative value exact.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace halvorin

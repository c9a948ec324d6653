// Parameter reading and JSON shapes shared by every handler.
#include <charconv>
#include <limits>

#include "api/handler.h"
#include "json/writer.h"

namespace halvorin::api {

namespace {

// Digits with an optional sign; clamps to the int64 range when `clamp`,
// otherwise fails on overflow.
std::optional<int64_t> parseInt(std::string_view text, bool clamp) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  // Parse as unsigned magnitude so INT64_MIN is representable.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  const uint64_t max_magnitude =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (ec == std::errc::result_out_of_range || magnitude > max_magnitude) {
    if (!clamp) return std::nullopt;
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  if (negative) return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                      : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

}  // namespace

int64_t QueryInt(const http::Context& c, std::string_view key, int64_t fallback) {
  auto value = c.Query(key);
  if (!value || value->empty()) return fallback;
  return parseInt(*value, /*clamp=*/true).value_or(0);
}

std::optional<int64_t> ParseID(std::string_view text) { return parseInt(text, /*clamp=*/false); }

std::string ErrorObject(std::string_view message) {
  json::Writer w(message.size() + 16);
  w.BeginObject().Field("error", message).EndObject();
  return w.Take();
}

Result<> Handler::Health(http::Context& c) {
  return c.JSON(200, R"({"service":"halvorin","status":"ok"})");
}

}  // namespace halvorin::api

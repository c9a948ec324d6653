/*
 * Collects the service's settings from named variables and turns duration and byte-count text into
 * numbers. Load hands LoadFrom a look-up in the process environment; LoadFrom works with any
 * look-up function and leaves the Config default wherever a variable is unset or empty. Apart from
 * the port, values are stored as text without a check. DurationSetting and ByteSetting interpret
 * such text separately, and on bad input log a warning and return the caller's fallback, so a
 * wrong setting does not stop the program there.
 */
#include "config/config.h"

#include <charconv>

#include <cstdlib>
#include <utility>

#include "base/parse.h"
#include "log/log.h"

namespace halvorin::config {

namespace {

// Reads an integer of [0-9]* from the front of `s` into `x`; false on
// overflow past 1<<63, the largest magnitude a duration can have.
bool leadingInt(std::string_view& s, uint64_t& x) {
  // With no digit at the front this succeeds with x = 0 and consumes nothing; the caller compares
  // sizes to tell that from a real 0. On failure `s` is not advanced.
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying: the largest x let through, 922337203685477580, gives at most
    // 9223372036854775809 with its next digit, which still fits 64 bits and is then caught by the
    // test against 1<<63.
    if (x > (uint64_t{1} << 63) / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > uint64_t{1} << 63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads the digits after a decimal point; past 63 bits of precision further
// digits are consumed but ignored. value = x / scale.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // The loop keeps going after an overflow so that `s` ends up at the unit and not in the middle
    // of the digits.
    if (overflow) continue;
    if (x > (uint64_t{1} << 63) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > uint64_t{1} << 63) {
      overflow = true;
      continue;
    }
    // x and scale must move together: ".25" ends with x = 25 and scale = 100.
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Nanoseconds per unit, 0 for an unknown unit. Both the micro sign (U+00B5)
// and the Greek mu (U+03BC) spell microseconds.
uint64_t unitNanoseconds(std::string_view unit) {
  // Units are matched exactly, case included, so "S" or "MS" is unknown.
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  if (unit == "m") return 60 * uint64_t{1000000000};
  if (unit == "h") return 3600 * uint64_t{1000000000};
  return 0;
}

}  // namespace

Config Load() {
  return LoadFrom([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer getenv
    // returned.
    return std::string(value);
  });
}

Config LoadFrom(const std::function<std::optional<std::string>(const char*)>& getenv) {
  Config cfg;
  // A value set but empty counts as unset; others are taken as they are.
  auto take = [&getenv](const char* name, std::string& field) {
    auto value = getenv(name);
    if (value && !value->empty()) field = std::move(*value);
  };
  if (auto port = getenv("PORT"); port && !port->empty()) {
    // Text that is not an integer, such as "80a", leaves the default port in place.
    if (auto parsed = ParseSignedInt(*port)) cfg.Port = *parsed;
  }
  take("DATABASE_PATH", cfg.DatabasePath);
  take("API_KEY", cfg.APIKey);
  take("SYNC_INTERVAL", cfg.SyncInterval);
  take("LOG_LEVEL", cfg.LogLevel);
  take("BCB_BASE_URL", cfg.BCBBaseURL);
  take("CVM_BASE_URL", cfg.CVMBaseURL);
  take("SWAGGER_UI_URL", cfg.SwaggerUIURL);
  take("HTTP_HEADER_TIMEOUT", cfg.HTTPHeaderTimeout);
  take("HTTP_BODY_TIMEOUT", cfg.HTTPBodyTimeout);
  take("HTTP_BODY_TOTAL_TIMEOUT", cfg.HTTPBodyTotalTimeout);
  take("HTTP_BODY_MEMORY", cfg.HTTPBodyMemory);
  take("HTTP_IDLE_TIMEOUT", cfg.HTTPIdleTimeout);
  take("HTTP_SHUTDOWN_GRACE", cfg.HTTPShutdownGrace);
  take("HTTP_WRITE_TIMEOUT", cfg.HTTPWriteTimeout);
  take("BCB_TRANSFER_TIMEOUT", cfg.BCBTransferTimeout);
  take("CVM_TRANSFER_TIMEOUT", cfg.CVMTransferTimeout);
  take("TRANSFER_MIN_SPEED", cfg.TransferMinSpeed);
  take("TRANSFER_MIN_SPEED_TIME", cfg.TransferMinSpeedTime);
  take("METRICS_ADDR", cfg.MetricsAddr);
  take("CVM_MAX_ENTRY_BYTES", cfg.CVMMaxEntryBytes);
  take("WEBHOOK_ALLOW_PRIVATE", cfg.WebhookAllowPrivate);
  take("WEBHOOK_RETRY_DELAY", cfg.WebhookRetryDelay);
  take("USAGE_LOG_RETENTION", cfg.UsageLogRetention);
  take("SEARCH_TIME_LIMIT", cfg.SearchTimeLimit);
  take("SEARCH_CONCURRENCY", cfg.SearchConcurrency);
  take("SEED_TIME_LIMIT", cfg.SeedTimeLimit);
  take("TRUSTED_PROXIES", cfg.TrustedProxies);
  take("REGISTER_RATE_LIMIT", cfg.RegisterRateLimit);
  take("DEMO_DATA", cfg.DemoData);
  take("USAGE_QUEUE_BYTES", cfg.UsageQueueBytes);
  take("WRITE_WAIT", cfg.WriteWait);
  take("KEYS_DATABASE_URL", cfg.KeysDatabaseURL);
  take("BUCKETS_REDIS_URL", cfg.BucketsRedisURL);
  take("CLUSTER_NODES", cfg.ClusterNodes);
  return cfg;
}

// Reads an optional sign and then a run of number and unit pairs, adding them up: "1h30m" is 3600
// s plus 1800 s. The sum is kept as an unsigned magnitude and the sign applied at the end.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, also as "+0" or "-0", since the sign is
  // already removed.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;

  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    // Each pair must start with a digit or a point, so a second sign as in "1h-5m" is refused.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    const size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return std::nullopt;
    const bool pre = s.size() != before;  // digits before the point

    uint64_t f = 0;
    double scale = 1;
    bool post = false;  // digits after the point
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      leadingFraction(s, f, scale);
      post = s.size() != at;
    }
    if (!pre && !post) return std::nullopt;  // ".s", "-.s"

    // The unit runs up to the next digit or point. A space becomes part of it, so "1 h" looks up "
    // h" and fails.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && (s[i] < '0' || s[i] > '9')) ++i;
    if (i == 0) return std::nullopt;  // a number without a unit
    const uint64_t unit = unitNanoseconds(s.substr(0, i));
    s.remove_prefix(i);
    if (unit == 0) return std::nullopt;

    // Dividing the limit avoids an overflow in the product: for hours the quotient is 2562047, so
    // "2562048h" is refused.
    if (v > kMaxMagnitude / unit) return std::nullopt;
    v *= unit;
    // For "1.5h", f = 5 and scale = 10 add 5 * 3.6e11 = 1.8e12 ns to the 3.6e12 of the whole hour.
    // The cast drops parts of a nanosecond, so "0.5ns" is 0.
    if (f > 0) {
      // A double is exact enough here: the fraction of an hour is below 3.6e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return std::nullopt;
    }
    if (v > kMaxMagnitude - total) return std::nullopt;  // checked before adding: no wrap-around
    total += v;
  }
  // Handled before the limit below because 1<<63 is valid only as a negative value; the unsigned
  // subtraction wraps to exactly the lowest int64.
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::chrono::nanoseconds DurationSetting(std::string_view name, std::string_view text,
                                         std::chrono::nanoseconds fallback,
                                         std::string_view warning) {
  auto parsed = ParseDuration(text);
  // Zero is accepted; a negative duration parses but is treated like bad text.
  if (parsed && parsed->count() >= 0) return *parsed;
  log::Warn(warning, {{"setting", name}, {"value", text}, {"default", fallback}});
  return fallback;
}

uint64_t ByteSetting(std::string_view name, std::string_view text, uint64_t fallback) {
  std::string_view digits = text;
  uint64_t unit = 1;
  // At most one suffix is removed, matched with its case: "64MiB" leaves "64" and gives 64 *
  // 1048576 = 67108864. Text without a suffix counts plain bytes.
  for (auto [suffix, size] : {std::pair<std::string_view, uint64_t>{"KiB", 1ull << 10},
                              {"MiB", 1ull << 20},
                              {"GiB", 1ull << 30}}) {
    if (digits.ends_with(suffix)) {
      digits.remove_suffix(suffix.size());
      unit = size;
      break;
    }
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars takes no sign or space for an unsigned value and stops at the first other
  // character, so `end` must reach the end: "10MB" fails at the M. The division guards the
  // product: 17179869183GiB is the most that fits.
  if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
      value <= UINT64_MAX / unit) {
    return value * unit;
  }
  log::Warn("invalid byte count setting, using the default",
            {{"setting", name}, {"value", text}, {"default", fallback}});
  return fallback;
}

}  // namespace halvorin::config

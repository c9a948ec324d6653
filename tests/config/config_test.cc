/*
 * Checks how settings are taken from environment variables and how duration texts are turned into
 * nanoseconds. The load tests pass a map through a lookup callback, so they do not depend on the
 * machine's own variables; one test sets real variables to cover the path through the process
 * environment. Of the fields checked here Port alone is a number, and the others stay text even
 * where they hold a limit or an interval. An interval that makes no sense therefore gets through
 * loading, and the duration grammar is tested apart from it.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

namespace halvorin::config {
namespace {

using namespace std::chrono_literals;

// Missing names give nullopt and present but empty ones give an empty string, so the loader sees
// the difference and has to treat both as unset itself. The callback borrows env, a temporary for
// the callers here, so it must not be used once the load is over.
Config loadWith(const std::map<std::string, std::string>& env) {
  return LoadFrom([&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(LoadTest, DefaultsWhenNothingIsSet) {
  const Config cfg = loadWith({});
  EXPECT_EQ(cfg.Port, 3333);
  EXPECT_EQ(cfg.DatabasePath, "data/halvorin.db");
  EXPECT_EQ(cfg.APIKey, "");
  EXPECT_EQ(cfg.SyncInterval, "30m");
  EXPECT_EQ(cfg.LogLevel, "info");
  EXPECT_EQ(cfg.BCBBaseURL, "https://api.bcb.gov.br");
  EXPECT_EQ(cfg.CVMBaseURL, "https://dados.cvm.gov.br");
  EXPECT_EQ(cfg.SwaggerUIURL, "https://unpkg.com");
  EXPECT_EQ(cfg.MetricsAddr, "");
  EXPECT_EQ(cfg.UsageLogRetention, "0");
  // Kept as written, like the default "0": loading does not turn it into a duration.
  EXPECT_EQ(loadWith({{"USAGE_LOG_RETENTION", "720h"}}).UsageLogRetention, "720h");
}

// One optional sign and then nothing but decimal digits, or the default 3333 is used. Leading
// zeros do not mean octal, so "007" is 7. Both ends of int64_t are accepted, and
// 9223372036854775808, one above the largest, falls back instead of wrapping to a negative number.
TEST(LoadTest, PortIsASignedDecimalOrTheDefault) {
  const struct {
    std::string value;
    int64_t want;
  } cases[] = {
      {"8080", 8080},
      {"+8080", 8080},
      {"-1", -1},
      {"0", 0},
      {"70000", 70000},  // out of the port range: the listen call refuses it
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 3333},  // overflow keeps the default
      {"99999999999999999999", 3333},
      {"abc", 3333},
      {" 8080", 3333},
      {"8080 ", 3333},
      {"80a", 3333},
      {"+", 3333},
      {"-", 3333},
      {"+-1", 3333},
      {"--1", 3333},
      {"0x10", 3333},
      {"1_000", 3333},
      {"8080.0", 3333},
      {"", 3333},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loadWith({{"PORT", c.value}}).Port, c.want) << "PORT=\"" << c.value << '"';
  }
}

// Loading neither trims nor checks texts: the spaces around the path, the upper-case level, the
// trailing slash and the interval "abc" all survive as given.
TEST(LoadTest, TextValuesTakenUnchangedAndEmptyCountsAsUnset) {
  const Config set = loadWith({{"DATABASE_PATH", " /tmp/x.db "},
                               {"API_KEY", "Key-123"},
                               {"SYNC_INTERVAL", "abc"},
                               {"LOG_LEVEL", "DEBUG"},
                               {"BCB_BASE_URL", "http://127.0.0.1:9000"},
                               {"CVM_BASE_URL", "http://127.0.0.1:9001/"},
                               {"SWAGGER_UI_URL", "http://127.0.0.1:9002"},
                               {"METRICS_ADDR", "127.0.0.1:9333"}});
  EXPECT_EQ(set.DatabasePath, " /tmp/x.db ");
  EXPECT_EQ(set.APIKey, "Key-123");
  EXPECT_EQ(set.SyncInterval, "abc");
  EXPECT_EQ(set.LogLevel, "DEBUG");
  EXPECT_EQ(set.BCBBaseURL, "http://127.0.0.1:9000");
  EXPECT_EQ(set.CVMBaseURL, "http://127.0.0.1:9001/");
  EXPECT_EQ(set.SwaggerUIURL, "http://127.0.0.1:9002");
  EXPECT_EQ(set.MetricsAddr, "127.0.0.1:9333");

  const Config empty = loadWith({{"DATABASE_PATH", ""},
                                 {"API_KEY", ""},
                                 {"SYNC_INTERVAL", ""},
                                 {"LOG_LEVEL", ""},
                                 {"BCB_BASE_URL", ""},
                                 {"CVM_BASE_URL", ""},
                                 {"SWAGGER_UI_URL", ""}});
  // A Config that was never loaded serves as the reference, so this also ties the defaults of the
  // type to those a load gives.
  const Config defaults;
  EXPECT_EQ(empty.DatabasePath, defaults.DatabasePath);
  EXPECT_EQ(empty.APIKey, "");
  EXPECT_EQ(empty.SyncInterval, defaults.SyncInterval);
  EXPECT_EQ(empty.LogLevel, defaults.LogLevel);
  EXPECT_EQ(empty.BCBBaseURL, defaults.BCBBaseURL);
  EXPECT_EQ(empty.CVMBaseURL, defaults.CVMBaseURL);
  EXPECT_EQ(empty.SwaggerUIURL, defaults.SwaggerUIURL);
}

TEST(LoadTest, ProxyRegistrationAndDemoSettings) {
  const Config defaults = loadWith({});
  EXPECT_EQ(defaults.TrustedProxies, "");
  EXPECT_EQ(defaults.RegisterRateLimit, "5");
  EXPECT_EQ(defaults.DemoData, "");
  const Config set = loadWith({{"TRUSTED_PROXIES", "10.0.0.1, 10.1.0.0/16"},
                               {"REGISTER_RATE_LIMIT", "12"},
                               {"DEMO_DATA", "tests/testdata"}});
  // The list stays one string, with the space after its comma; splitting it is not part of
  // loading.
  EXPECT_EQ(set.TrustedProxies, "10.0.0.1, 10.1.0.0/16");
  EXPECT_EQ(set.RegisterRateLimit, "12");
  EXPECT_EQ(set.DemoData, "tests/testdata");
  EXPECT_EQ(loadWith({{"REGISTER_RATE_LIMIT", ""}}).RegisterRateLimit, "5");
}

// The variables belong to the whole process, so both are removed before the checks and later tests
// do not see them. An empty LOG_LEVEL counts as unset here too.
TEST(LoadTest, ReadsTheProcessEnvironment) {
  setenv("PORT", "+4444", 1);
  setenv("LOG_LEVEL", "", 1);
  const Config cfg = Load();
  unsetenv("PORT");
  unsetenv("LOG_LEVEL");
  EXPECT_EQ(cfg.Port, 4444);
  EXPECT_EQ(cfg.LogLevel, "info");
}

// An optional sign comes first, then number and unit pairs without spaces. Only a lone "0" may go
// without a unit; "00" and "5" may not. Units are case-sensitive, and a number needs a digit on at
// least one side of its point, so ".5s" and "1.s" pass but ".s" does not.
TEST(ParseDurationTest, GrammarAndOverflow) {
  using std::chrono::nanoseconds;
  // The limits are those of a signed 64-bit count of nanoseconds. 2562047h47m16s is 9223372036
  // seconds, and .854775807 more gives exactly the maximum, whereas 2562048h is already 9223372800
  // seconds. The smallest value is accepted only with its minus sign, as its magnitude is one
  // above the maximum. Twice that magnitude is 2 to the 64th, which would come out as 0 in
  // unchecked 64-bit arithmetic.
  const struct {
    std::string_view input;
    std::optional<nanoseconds> want;
  } cases[] = {
      {"90s", 90s},
      {"30m", 30min},
      {"2h", 2h},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"-2m", -2min},
      {"+5s", 5s},
      {"0", 0s},
      {"-0", 0s},
      {"0s", 0s},
      {"1ns", nanoseconds(1)},
      {"1us", 1us},
      {"1\u00b5s", 1us},  // micro sign
      {"1\u03bcs", 1us},  // Greek mu
      {"250ms", 250ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1.000000001s", nanoseconds(1000000001)},
      {"0.1234567891s", nanoseconds(123456789)},  // beyond nanoseconds: truncated
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + nanoseconds(1)},
      {"9223372036854775807ns", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
      {"2562047h47m16.854775807s", nanoseconds::max()},
      {"9223372036854775808ns", std::nullopt},
      {"2562048h", std::nullopt},
      {"9223372036854775808ns9223372036854775808ns", std::nullopt},  // no wrap to 0
      {"99999999999999999999s", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
      {"5", std::nullopt},  // a number without a unit
      {"00", std::nullopt},
      {"1h30", std::nullopt},
      {"1d", std::nullopt},
      {"1H", std::nullopt},
      {".s", std::nullopt},
      {"1h 30m", std::nullopt},
      {" 1h", std::nullopt},
      {"1h ", std::nullopt},
      {"--1s", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDuration(c.input), c.want) << "input: \"" << c.input << '"';
  }
}

}  // namespace
}  // namespace halvorin::config

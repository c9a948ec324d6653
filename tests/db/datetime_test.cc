/*
 * Pins down the two date functions the store relies on, using plain tests that need no database.
 * NormalizeDateTime turns text into text and hands back whatever it cannot parse, while
 * ParseDateTime turns text into an instant or nullopt.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "db/store.h"

namespace halvorin::db {
namespace {

using namespace std::chrono;

TEST(NormalizeDateTimeTest, ReadRule) {
  // A missing time becomes midnight and a missing zone becomes Z. Fractions lose trailing zeros,
  // so .250 becomes .25 and .000 disappears, and they keep at most nine digits. A non-zero offset
  // is preserved, not converted, but +00:00 becomes Z. An offset is accepted after seconds, not
  // after a bare 10:30.
  const struct {
    std::string_view input;
    std::string_view want;
  } cases[] = {
      {"2024-03-05 14:30:00", "2024-03-05T14:30:00Z"},
      {"2024-03-05T14:30:00Z", "2024-03-05T14:30:00Z"},
      {"2024-03-05T14:30:00", "2024-03-05T14:30:00Z"},
      {"2024-01-15", "2024-01-15T00:00:00Z"},
      {"2024-01-15Z", "2024-01-15T00:00:00Z"},
      {"2024-01-15 10:30", "2024-01-15T10:30:00Z"},
      {"2024-01-15T10:30", "2024-01-15T10:30:00Z"},
      {"2024-01-15 10:30:00.250", "2024-01-15T10:30:00.25Z"},
      {"2024-01-15T10:30:00.000", "2024-01-15T10:30:00Z"},
      {"2024-01-15 10:30:00.123456789123", "2024-01-15T10:30:00.123456789Z"},
      {"2024-01-15 10:30:00-03:00", "2024-01-15T10:30:00-03:00"},
      {"2024-01-15T10:30:00.5+05:30", "2024-01-15T10:30:00.5+05:30"},
      {"2024-01-15 10:30:00+00:00", "2024-01-15T10:30:00Z"},
      {"2024-02-29 23:59:59", "2024-02-29T23:59:59Z"},
      {"2000-02-29", "2000-02-29T00:00:00Z"},
      // Unchanged: no form matches, or the date or time does not exist.
      {"15/01/2024", "15/01/2024"},
      {"2024-02-30", "2024-02-30"},
      {"2023-02-29", "2023-02-29"},
      {"1900-02-29", "1900-02-29"},
      {"2024-13-01", "2024-13-01"},
      {"2024-00-10", "2024-00-10"},
      {"2024-04-31", "2024-04-31"},
      {"2024-01-15 24:00:00", "2024-01-15 24:00:00"},
      {"2024-01-15 10:60", "2024-01-15 10:60"},
      {"2024-01-15 10:30:60", "2024-01-15 10:30:60"},
      {"2024-01-15 10:30:00.", "2024-01-15 10:30:00."},
      {"2024-01-15 10:30-03:00", "2024-01-15 10:30-03:00"},
      {"2024-01-15 10:30:00-0300", "2024-01-15 10:30:00-0300"},
      {"2024-01-15 10:30:00ZZ", "2024-01-15 10:30:00ZZ"},
      {"2024-1-15", "2024-1-15"},
      {"2024-01-15x", "2024-01-15x"},
      {"Z", "Z"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeDateTime(c.input), c.want) << "input: \"" << c.input << '"';
  }
}

TEST(ParseDateTimeTest, GivesTheUTCInstant) {
  auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return TimePoint(sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s));
  };
  EXPECT_EQ(ParseDateTime("2024-03-05 14:30:00"), at(2024, 3, 5, 14, 30, 0));
  // The offset is subtracted to reach UTC: 11:30 at -03:00 is 14:30, the same instant as the line
  // above.
  EXPECT_EQ(ParseDateTime("2024-03-05T11:30:00-03:00"), at(2024, 3, 5, 14, 30, 0));
  EXPECT_EQ(ParseDateTime("2024-03-05"), at(2024, 3, 5, 0, 0, 0));
  EXPECT_EQ(ParseDateTime("1970-01-01 00:00:00.000000001Z"), TimePoint(nanoseconds(1)));
  // Text that NormalizeDateTime would return unchanged gives nullopt here.
  EXPECT_EQ(ParseDateTime("2024-02-30"), std::nullopt);
  EXPECT_EQ(ParseDateTime("yesterday"), std::nullopt);
  // Instants outside what a TimePoint holds saturate instead of wrapping.
  EXPECT_EQ(ParseDateTime("0001-01-01 00:00:00"), kZeroTime);
  // A signed 64-bit count of nanoseconds reaches about 292 years either side of 1970, so years 1
  // and 9999 both fall outside it.
  EXPECT_EQ(ParseDateTime("9999-12-31 23:59:59"), TimePoint::max());
}

}  // namespace
}  // namespace halvorin::db

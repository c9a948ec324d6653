/*
 * Pins the exact JSON text written for numbers, strings and whole documents. Two free functions
 * put one value into a string passed by the caller and are driven by tables of input and expected
 * text; Writer is driven by chained calls that open, fill and close containers, and its text is
 * then read with str() or Take(). Each case starts from a fresh string or Writer, so no case
 * depends on another. Whole texts are compared, so a changed escape spelling, exponent form or
 * comma fails even where a JSON parser would read the same value.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace halvorin::json {
namespace {

// Digits are the shortest that read back as the same double. Plain notation covers magnitudes from
// 1e-6 to just below 1e21, so 1e-6 gives 0.000001 while 1e-7 keeps its exponent, and 1e20 is
// written out while 1e21 becomes 1e+21. Negative zero loses its sign, and NaN and the infinities,
// which JSON cannot express, become null.
TEST(AppendNumberTest, ECMAScriptNumberText) {
  const struct {
    // 9007199254740993 is 2^53 + 1, which no double can hold: the literal is already ...992 before
    // AppendNumber sees it.
    double value;
    std::string_view want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {15, "15"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {10.5, "10.5"},
      {0.043739, "0.043739"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345e25, "1.2345e+25"},
      {-1e21, "-1e+21"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {123.456, "123.456"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendNumber(out, c.value);
    EXPECT_EQ(out, c.want) << "value: " << c.want;
  }
}

TEST(AppendStringTest, Escapes) {
  const struct {
    // A view built from a bare literal ends at the first NUL, so the case that starts with \0 has
    // to pass its length of 3.
    std::string_view input;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"plain text, long enough to take the word-at-a-time path",
       R"("plain text, long enough to take the word-at-a-time path")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
      {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is not escaped
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"São Paulo — ação ✓ 😀", "\"São Paulo — ação ✓ 😀\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\x80", R"("\ufffd")"},                                // lone continuation byte
      {"\xc3", R"("\ufffd")"},                                // truncated 2-byte
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated 3-byte: one per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong 3-byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xf5", R"("\ufffd")"},
      {"ok\xe2\x82z", R"("ok\ufffd\ufffdz")"},
      {"12345678\xc3\xa7<", "\"12345678\xc3\xa7\\u003c\""},  // special right after a word
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.input);
    EXPECT_EQ(out, c.want) << "input: " << testing::PrintToString(std::string(c.input));
  }
}

TEST(AppendStringTest, SpecialBytesCaughtAtEveryOffset) {
  // Plain runs are scanned eight bytes at a time; a byte needing work must be
  // caught wherever it falls in the word.
  const struct {
    std::string_view bytes;
    std::string_view escaped;
  } specials[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {"\n", R"(\n)"},
      {"\x01", R"(\u0001)"},
      {"\x1f", R"(\u001f)"},
      {"\xff", R"(\ufffd)"},
      {"\xc3\xa7", "\xc3\xa7"},
      {"\xe2\x80\xa8", R"(\u2028)"},
  };
  for (const auto& special : specials) {
    // Offsets 0 to 19 cover both full words and the four-byte tail of a 20-byte input. Multi-byte
    // sequences also straddle a word boundary: at offset 7, \xc3 is the last byte of the first
    // word and \xa7 the first of the second.
    for (size_t at = 0; at < 20; ++at) {
      const std::string input =
          std::string(at, 'a') + std::string(special.bytes) + std::string(19 - at, 'b');
      std::string out;
      AppendString(out, input);
      const std::string want = "\"" + std::string(at, 'a') + std::string(special.escaped) +
                               std::string(19 - at, 'b') + "\"";
      EXPECT_EQ(out, want) << "input: " << testing::PrintToString(input);
    }
  }
}

TEST(WriterTest, NestingAndCommas) {
  Writer w;
  // Commas must come back correctly after a nested container closes, as with "limit" after the
  // array, and none may follow a key. The quoted date also guards overload choice: C++ prefers
  // converting a const char* to bool over building a string_view.
  w.BeginObject()
      .Key("data")
      .BeginArray()
      .BeginObject()
      .Field("id", int64_t{1})
      .Field("date", "2024-03-05")
      .Field("rate", 10.5)
      .EndObject()
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Int(-7)
      .Bool(true)
      .Bool(false)
      .Null()
      .Raw(R"({"x":1})")
      .String("s")
      .EndArray()
      .Field("limit", 5)
      .Key("nested")
      .BeginObject()
      .Key("a")
      .BeginArray()
      .Int(1)
      .Int(2)
      .EndArray()
      .Field("b", false)
      .EndObject()
      .Field("total", int64_t{2})
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"data":[{"id":1,"date":"2024-03-05","rate":10.5},{},[],-7,true,false,null,)"
            R"({"x":1},"s"],"limit":5,"nested":{"a":[1,2],"b":false},"total":2})");
}

TEST(WriterTest, TopLevelValuesAndKeyEscapes) {
  EXPECT_EQ(Writer().Null().str(), "null");
  EXPECT_EQ(Writer().Double(0.1).str(), "0.1");
  EXPECT_EQ(Writer().BeginObject().Field("<k>", "v").EndObject().str(), R"({"\u003ck\u003e":"v"})");
  // The minimum int64_t has no positive counterpart, so negating it before printing the digits
  // would overflow.
  EXPECT_EQ(Writer().Int(std::numeric_limits<int64_t>::min()).str(), "-9223372036854775808");
  Writer w(8);
  w.BeginArray().Int(1).EndArray();
  EXPECT_EQ(w.Take(), "[1]");
}

TEST(WriterTest, OptionalFieldsWriteNothingWhenAbsent) {
  Writer w;
  w.BeginObject()
      .FieldIfPresent("annual", std::optional<double>())
      .FieldIfPresent("count", std::optional<int64_t>())
      .FieldIfNotEmpty("name", "")
      .Field("id", 1)
      .FieldIfPresent("annual", std::optional<double>(13.65))
      .FieldIfPresent("count", std::optional<int64_t>(0))
      .FieldIfNotEmpty("name", "x")
      .FieldIfPresent("zero", std::optional<double>(0.0))
      .EndObject();
  // Zero counts as present, both as 0 and 0.0; just an empty optional or an empty string drops the
  // field, key included.
  EXPECT_EQ(w.str(), R"({"id":1,"annual":13.65,"count":0,"name":"x","zero":0})");

  // Absent fields first must not leave a stray comma.
  Writer only_absent;
  only_absent.BeginObject().FieldIfNotEmpty("a", "").Field("b", 2).EndObject();
  EXPECT_EQ(only_absent.str(), R"({"b":2})");
}

}  // namespace
}  // namespace halvorin::json

// The lenient CSV reader, the Latin-1 decoder, white-space trimming and the column index.
#include "ingest/csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/latin1.h"

namespace halvorin::ingest {
namespace {

// Reads `latin1` fed in pieces of `piece` bytes (0: whole) through the decoder
// and renders every record as its fields joined by "|", a rejected one
// prefixed by "!", and a read error as "error".
std::vector<std::string> readAll(std::string_view latin1, size_t piece = 0) {
  CSVReader reader;
  std::vector<std::string> out;
  bool failed = false;
  // Runs after each Feed and once more after Finish, taking records until the reader needs input
  // or ends. `failed` stays set across calls, so after an error Next is not called here again and
  // "error" appears once at most.
  auto drain = [&] {
    while (!failed) {
      const CSVReader::Status status = reader.Next();
      if (status == CSVReader::Status::kNeedInput || status == CSVReader::Status::kEnd) return;
      if (status == CSVReader::Status::kError) {
        out.push_back("error");
        failed = true;
        return;
      }
      std::string line = status == CSVReader::Status::kRejected ? "!" : "";
      for (size_t i = 0; i < reader.Fields().size(); ++i) {
        if (i > 0) line += "|";
        line += reader.Fields()[i];
      }
      out.push_back(line);
    }
  };
  // A step larger than the input makes the loop run once. Empty input never enters the loop, so
  // the reader then sees Finish alone.
  if (piece == 0) piece = latin1.size() + 1;
  for (size_t at = 0; at < latin1.size(); at += piece) {
    // The decoder appends, so a fresh string per piece keeps earlier bytes from being fed twice. A
    // piece may end anywhere because each Latin-1 byte is a whole character.
    std::string utf8;
    AppendLatin1AsUTF8(latin1.substr(at, piece), utf8);
    reader.Feed(utf8);
    drain();
  }
  // A last record without a line break is known to be complete only now, such as "1;2" at the end
  // of "a;b\r\n1;2".
  reader.Finish();
  drain();
  // The final state has to hold when Next is called again. The last output decides which state is
  // expected, so no case may end in a record that reads "error".
  EXPECT_EQ(reader.Next(), out.empty() || out.back() != "error" ? CSVReader::Status::kEnd
                                                                : CSVReader::Status::kError);
  return out;
}

using Records = std::vector<std::string>;

// The first record that isn't empty sets the field count, and a later one with another count is
// rejected with its fields still readable. In `"x" y;2` the quote after x is followed by a space,
// so it is data and the field stays open. It takes in everything up to the end, which leaves one
// field where two are due, hence the "!".
TEST(CSVReaderTest, ReadsTheRegulatorsDialect) {
  const struct {
    const char* name;
    std::string input;
    Records want;
  } cases[] = {
      {"plain, LF", "a;b\n1;2\n", {"a|b", "1|2"}},
      {"CR LF", "a;b\r\n1;2\r\n", {"a|b", "1|2"}},
      {"no final line break", "a;b\r\n1;2", {"a|b", "1|2"}},
      {"CR right before the end is dropped", "a;b\r\n1;2\r", {"a|b", "1|2"}},
      {"empty fields", "a;b;c\n;;\n", {"a|b|c", "||"}},
      {"empty lines skipped", "\n\r\na;b\n\n\r\n1;2\n\n", {"a|b", "1|2"}},
      {"white-space line is a record", "a;b\n \n1;2\n", {"a|b", "! ", "1|2"}},
      {"quoted separator", "a;b\n\"x;y\";2\n", {"a|b", "x;y|2"}},
      {"doubled quotes", "a;b\n\"say \"\"hi\"\"\";\"\"\"\"\n", {"a|b", "say \"hi\"|\""}},
      {"empty quoted field", "a;b\n\"\";2\n", {"a|b", "|2"}},
      {"quote inside unquoted field", "a;b\nab\"c;d\"\n", {"a|b", "ab\"c|d\""}},
      {"stray quote in quoted field", "a;b\n\"x\"y\";2\n", {"a|b", "x\"y|2"}},
      {"stray quote keeps the field quoted", "a;b\n\"x\" y;2\n3;4\n", {"a|b", "!x\" y;2\n3;4\n"}},
      {"quote closed before separator", "a;b\n\"x\"\"\";\"y\"\n", {"a|b", "x\"|y"}},
      {"LF inside quotes", "a;b\n\"l1\nl2\";2\n", {"a|b", "l1\nl2|2"}},
      {"CR LF inside quotes becomes LF", "a;b\r\n\"l1\r\nl2\";2\r\n", {"a|b", "l1\nl2|2"}},
      {"lone CR is data", "a;b\nx\ry;\"p\rq\"\n", {"a|b", "x\ry|p\rq"}},
      {"empty line inside quotes kept", "a;b\n\"x\n\ny\";2\n", {"a|b", "x\n\ny|2"}},
      {"closing quote then CR LF", "a;b\r\n\"x\";\"y\"\r\n", {"a|b", "x|y"}},
      {"quote then lone CR is data", "a;b\n\"x\"\ry\";2\n", {"a|b", "x\"\ry|2"}},
      {"unclosed quote runs to the end", "a;b\n1;\"open\n3;4\n", {"a|b", "1|open\n3;4\n"}},
      {"short record rejected, reading goes on", "a;b;c\n1;2\n4;5;6\n", {"a|b|c", "!1|2", "4|5|6"}},
      {"long record rejected, reading goes on", "a;b\n1;2;3\n4;5\n", {"a|b", "!1|2|3", "4|5"}},
      {"separator at the end adds a field", "a;b\n1;\n1;2;\n", {"a|b", "1|", "!1|2|"}},
      {"header only", "a;b\r\n", {"a|b"}},
      {"nothing", "", {}},
      {"only empty lines", "\r\n\n\r", {}},
      {"Latin-1 letters", "nome\n\xC7\xE3o \xEA\n", {"nome", "\xC3\x87\xC3\xA3o \xC3\xAA"}},
      {"C1 controls stay controls", "x\n\x80\x85\x9F\n", {"x", "\xC2\x80\xC2\x85\xC2\x9F"}},
      {"no-break space and 0xFF", "x\n\xA0y\xFF\n", {"x", "\xC2\xA0y\xC3\xBF"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readAll(c.input), c.want) << c.name;
    // Small pieces split CR LF pairs and doubled quotes between two Feed calls. The reader then
    // gets a CR or a quote before it can see what follows, and must still give the same records.
    for (size_t piece : {1, 2, 3, 7}) {
      EXPECT_EQ(readAll(c.input, piece), c.want) << c.name << ", fed " << piece << " at a time";
    }
  }
}

// Records cut to 20 bytes each, so a failure prints briefly.
Records shortened(Records records) {
  for (auto& record : records) {
    if (record.size() > 20) record = record.substr(0, 20) + "...";
  }
  return records;
}

// A record of exactly kMaxRecordBytes passes and one byte more fails, even if a line break ends
// it. Separators count too, although the fields between them are empty. The error is final, so
// "ok;1" is not read.
TEST(CSVReaderTest, ARecordWithoutEndIsAnErrorOnceTooLong) {
  const size_t max = CSVReader::kMaxRecordBytes;
  const struct {
    const char* name;
    std::string input;
    Records want;
  } cases[] = {
      {"unclosed quote", "a;b\n1;2\n\"" + std::string(max + 10, 'x'), {"a|b", "1|2", "error"}},
      {"no line break", "a;b\n" + std::string(max + 1, 'x'), {"a|b", "error"}},
      {"separators only", "a;b\n" + std::string(max + 10, ';'), {"a|b", "error"}},
      // Too long, and ended by a line break in the same piece.
      {"ended too late", "a;b\nx;" + std::string(max + 10, 'y') + "\nok;1\n", {"a|b", "error"}},
      {"last record ended too late", "a\n" + std::string(max + 1, 'x') + "\n", {"a", "error"}},
      {"just within the limit",
       "a\n" + std::string(max, 'x') + "\nb\n",
       {"a", std::string(20, 'x') + "...", "b"}},
  };
  for (const auto& c : cases) {
    // Fed whole, an overlong record arrives together with its line break; in pieces of 4096 the
    // limit is met before the break. Both must end alike.
    for (size_t piece : {0, 4096}) {
      EXPECT_EQ(shortened(readAll(c.input, piece)), c.want) << c.name << ", pieces " << piece;
    }
  }
}

TEST(Latin1Test, EveryByteBecomesItsCodePoint) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string utf8;
  AppendLatin1AsUTF8(all, utf8);
  std::string want;
  for (int b = 0; b < 256; ++b) {
    // For 0xE7 the upper bits give 0xC0 | 3 = 0xC3 and the lower six give 0x80 | 0x27 = 0xA7, the
    // pair expected at the end of this test.
    if (b < 0x80) {
      want.push_back(static_cast<char>(b));
    } else {
      want.push_back(static_cast<char>(0xC0 | (b >> 6)));
      want.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  EXPECT_EQ(utf8, want);
  std::string appended = "kept";
  AppendLatin1AsUTF8("\xE7", appended);
  EXPECT_EQ(appended, "kept\xC3\xA7");
}

TEST(TrimSpaceTest, RemovesUnicodeWhiteSpaceAtBothEnds) {
  // White space has to be matched as whole UTF-8 sequences, not by byte. Some literals are split
  // because a hex escape takes in every hex digit after it: unsplit, the A of ATIVO would join
  // \xA0.
  const struct {
    std::string input;
    std::string want;
  } cases[] = {
      {"  ATIVO\t", "ATIVO"},
      {"\xC2\xA0"
       "ATIVO\xC2\xA0",
       "ATIVO"},  // no-break space (byte 0xA0)
      {"\xC2\x85"
       "x\xC2\x85",
       "x"},                               // U+0085 (byte 0x85)
      {"\xE2\x80\x83x\xE3\x80\x80", "x"},  // em space, ideographic space
      {"\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80x\xE2\x80\xA8\xE2\x80\xA9", "x"},
      {"\r\n\v\fx y\f\v", "x y"},                  // inner space kept
      {"\xC2\x80x\xC2\x9F", "\xC2\x80x\xC2\x9F"},  // other C1 controls are not space
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},                       // zero-width space is not
      {"x\xC3\xA0", "x\xC3\xA0"},  // a-grave ends in 0xA0 but is a letter
      {" \xC2\xA0 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.input), c.want) << "input: \"" << c.input << '"';
  }
}

TEST(ColumnIndexTest, FindsTrimmedNamesLaterDuplicateWinningAndFallsBack) {
  const std::vector<std::string> header = {" CNPJ_CIA", "DENOM_SOCIAL\xC2\xA0", "SIT", "\tSIT ",
                                           "Categoria"};
  // Names are trimmed when the index is built, which is what makes "SIT" and "\tSIT " duplicates.
  // Find goes by the order of the names it is given, not by their order in the header.
  const ColumnIndex columns(header);
  EXPECT_EQ(columns.Find({"CNPJ_CIA"}), 0u);
  EXPECT_EQ(columns.Find({"DENOM_SOCIAL"}), 1u);
  EXPECT_EQ(columns.Find({"SIT"}), 3u);  // the later duplicate
  EXPECT_EQ(columns.Find({"CATEG_DOC", "Categoria"}), 4u);
  EXPECT_EQ(columns.Find({"Categoria", "CNPJ_CIA"}), 4u);  // the first name present wins
  EXPECT_EQ(columns.Find({"sit"}), std::nullopt);          // names compare exactly
  EXPECT_EQ(columns.Find({"NUM_SEQ"}), std::nullopt);

  // Four fields under five names, so position 4 lies past the end of this record. Value gives an
  // empty string for that as it does for a missing column, and a caller can't tell the two apart.
  const std::vector<std::string> record = {"  00.000.000/0001-91 ",
                                           "\xC2\xA0"
                                           "BANCO\xC2\xA0",
                                           "x", " ATIVO "};
  EXPECT_EQ(ColumnIndex::Value(record, columns.Find({"CNPJ_CIA"})), "00.000.000/0001-91");
  EXPECT_EQ(ColumnIndex::Value(record, columns.Find({"DENOM_SOCIAL"})), "BANCO");
  EXPECT_EQ(ColumnIndex::Value(record, columns.Find({"SIT"})), "ATIVO");
  EXPECT_EQ(ColumnIndex::Value(record, columns.Find({"Categoria"})), "");  // no field there
  EXPECT_EQ(ColumnIndex::Value(record, std::nullopt), "");
}

}  // namespace
}  // namespace halvorin::ingest

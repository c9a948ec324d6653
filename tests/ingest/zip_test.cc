// The shared zip reader: the cap on an entry's bytes, the cancel flag on every
// read, the CSV entry's abandon rules, the setting and the archive download.
#include "ingest/zip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/cancel.h"
#include "ingest/csv.h"
#include "support/fake_upstream.h"
#include "support/log_lines.h"
#include "support/zip_archive.h"

namespace halvorin::ingest {
namespace {

using halvorin::testing::FakeUpstream;
using halvorin::testing::LogLines;
using halvorin::testing::MakeZip;

// Restores the process-wide cap and cancel flag after each test.
class ZipReaderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetMaxEntryBytes(kDefaultMaxEntryBytes);
    ResumeIngest();
  }

  // Every byte of entry 0 of `bytes`, or the error that ended the read.
  static Result<std::string> readAll(const std::string& bytes) {
    auto archive = ZipArchive::Open(bytes);
    if (!archive.ok()) return archive.error();
    std::string out;
    auto read = archive->ReadEntry(0, [&](std::string_view piece) {
      out.append(piece);
      return Ok();
    });
    if (!read.ok()) return read.error();
    return out;
  }
};

TEST_F(ZipReaderTest, EntryBytesAreCappedAtTheSetting) {
  const std::string content(3 * kEntryReadBytes + 7, 'x');
  const std::string archive = MakeZip({{"a.csv", content}});
  const struct {
    size_t cap;
    bool ok;
  } cases[] = {
      {content.size(), true},  // exactly at the cap
      {content.size() + 1, true}, {content.size() - 1, false}, {kEntryReadBytes, false}, {1, false},
  };
  for (const auto& c : cases) {
    SetMaxEntryBytes(c.cap);
    auto read = readAll(archive);
    ASSERT_EQ(read.ok(), c.ok) << "cap " << c.cap;
    if (c.ok) {
      EXPECT_EQ(*read, content) << "cap " << c.cap;
    } else {
      EXPECT_EQ(read.error().message,
                "entry exceeds " + std::to_string(c.cap) + " decompressed bytes");
    }
  }
}

TEST_F(ZipReaderTest, CancelIsSeenOnTheNextReadWithoutAnyRecord) {
  // Blank lines: no record ever reaches a consumer, only reads happen.
  const std::string archive = MakeZip({{"blank.csv", std::string(size_t{4} << 20, '\n')}});
  auto opened = ZipArchive::Open(archive);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  int pieces = 0;
  auto read = opened->ReadEntry(0, [&](std::string_view) {
    ++pieces;
    CancelIngest();
    return Ok();
  });
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, CancelledError().message);
  EXPECT_EQ(pieces, 1);

  ResumeIngest();
  int records = 0;
  auto csv = ReadCSVEntry(*opened, 0, [&](std::span<const std::string>, bool) {
    ++records;
    return Ok();
  });
  EXPECT_TRUE(csv.ok()) << csv.error().message;  // blank lines only: no header, no error
  EXPECT_EQ(records, 0);
}

TEST_F(ZipReaderTest, CSVEntryIsAbandonedAtTheRecordLimitAndOnTheConsumersError) {
  // NUL bytes, no line break: one record that passes the reader's limit.
  const std::string nul_archive =
      MakeZip({{"nul.csv", "A;B\r\n1;2\r\n" + std::string(CSVReader::kMaxRecordBytes + 10, '\0')}});
  auto nul = ZipArchive::Open(nul_archive);
  ASSERT_TRUE(nul.ok());
  std::vector<std::string> seen;
  auto read = ReadCSVEntry(*nul, 0, [&](std::span<const std::string> fields, bool header) {
    seen.push_back((header ? "h:" : "r:") + fields[0]);
    return Ok();
  });
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, "read record: record longer than " +
                                      std::to_string(CSVReader::kMaxRecordBytes) + " bytes");
  EXPECT_EQ(seen, (std::vector<std::string>{"h:A", "r:1"}));

  // Latin-1 decoded, short rows skipped, the consumer's error ends the entry.
  const std::string rows = MakeZip({{"r.csv", "N;V\r\nS\xE3o;1\r\nshort\r\nstop;2\r\nlast;3"}});
  auto opened = ZipArchive::Open(rows);
  ASSERT_TRUE(opened.ok());
  seen.clear();
  auto stopped = ReadCSVEntry(*opened, 0, [&](std::span<const std::string> fields, bool) {
    seen.push_back(fields[0]);
    if (fields[0] == "stop") return Result<>(Error{"store closing"});
    return Ok();
  });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message, "store closing");
  EXPECT_EQ(seen, (std::vector<std::string>{"N", "S\xC3\xA3o", "stop"}));
}

TEST_F(ZipReaderTest, SettingIsAPositiveByteCount) {
  LogLines logs;
  const struct {
    const char* text;
    size_t want;
  } cases[] = {
      {"1048576", 1048576},
      {"1", 1},
      {"0", kDefaultMaxEntryBytes},
      {"-5", kDefaultMaxEntryBytes},
      {"256MiB", kDefaultMaxEntryBytes},
      {"", kDefaultMaxEntryBytes},
  };
  for (const auto& c : cases) EXPECT_EQ(MaxEntryBytesFromSetting(c.text), c.want) << c.text;
  const std::string warning =
      logs.FirstWithMessage("invalid entry size setting, using the default");
  EXPECT_NE(warning.find("level=WARN"), std::string::npos) << warning;
  EXPECT_NE(warning.find("setting=CVM_MAX_ENTRY_BYTES value=0"), std::string::npos) << warning;
  EXPECT_EQ(logs.WithMessage("invalid entry size setting, using the default").size(), 4u);
}

TEST_F(ZipReaderTest, FetchArchiveChecksTheStatus) {
  FakeUpstream fake;
  const std::string archive = MakeZip({{"a.csv", "A\r\n1\r\n"}});
  const struct {
    int status;
    std::string body;
    std::string want;  // the error, empty for success
  } cases[] = {
      {200, archive, ""},
      {404, archive, "fetch x 2024: unexpected status 404"},  // an archive body on 404 too
      {500, "", "fetch x 2024: unexpected status 500"},
      {302, "", "fetch x 2024: unexpected status 302"},
  };
  for (const auto& c : cases) {
    fake.Route("/a.zip", c.status, c.body, "application/zip");
    auto got = FetchArchive(fake.BaseURL() + "/a.zip", "fetch x 2024");
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << c.status << ": " << got.error().message;
      EXPECT_EQ(*got, c.body);
    } else {
      ASSERT_FALSE(got.ok()) << c.status;
      EXPECT_EQ(got.error().message, c.want);
    }
  }
}

}  // namespace
}  // namespace halvorin::ingest

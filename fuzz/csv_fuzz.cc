// libFuzzer target: the Latin-1 decoder, the CSV reader and the column index.
// The first byte picks the piece size the input is fed in; the records read
// must not depend on it, and every record read must be well-formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/csv.h"
#include "ingest/latin1.h"

namespace {

using halvorin::ingest::AppendLatin1AsUTF8;
using halvorin::ingest::ColumnIndex;
using halvorin::ingest::CSVReader;

// Every record (fields joined by '\0', rejected ones marked) read from `text`
// fed `piece` bytes at a time; "error" ends the list when the reader failed.
std::vector<std::string> readAll(std::string_view latin1, size_t piece) {
  CSVReader reader;
  std::vector<std::string> out;
  bool failed = false;
  auto drain = [&] {
    while (!failed) {
      const auto status = reader.Next();
      if (status == CSVReader::Status::kNeedInput || status == CSVReader::Status::kEnd) return;
      if (status == CSVReader::Status::kError) {
        out.emplace_back("error");
        failed = true;
        return;
      }
      const auto fields = reader.Fields();
      if (fields.empty()) std::abort();  // a record has at least one field
      const bool rejected = status == CSVReader::Status::kRejected;
      if (rejected == (fields.size() == reader.FieldCount())) std::abort();
      std::string line(rejected ? "!" : "=");
      for (const auto& field : fields) {
        line += field;
        line.push_back('\0');
        const auto trimmed = halvorin::ingest::TrimSpace(field);
        if (trimmed.size() > field.size()) std::abort();
      }
      if (out.empty()) {
        const ColumnIndex columns(fields);
        for (size_t i = 0; i < fields.size(); ++i) {
          auto at = columns.Find({halvorin::ingest::TrimSpace(fields[i])});
          if (!at || *at < i) std::abort();  // found, at this column or a later duplicate
        }
      }
      out.push_back(std::move(line));
    }
  };
  for (size_t at = 0; at < latin1.size() && !failed; at += piece) {
    std::string utf8;
    AppendLatin1AsUTF8(latin1.substr(at, piece), utf8);
    reader.Feed(utf8);
    drain();
  }
  reader.Finish();
  drain();
  return out;
}

// True when `s` is well-formed UTF-8 with code points below U+0100 only.
bool isDecodedLatin1(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) continue;
    if ((b != 0xC2 && b != 0xC3) || i + 1 >= s.size()) return false;
    const auto next = static_cast<unsigned char>(s[++i]);
    if ((next & 0xC0) != 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 16 + 1;
  const std::string_view latin1(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string utf8;
  AppendLatin1AsUTF8(latin1, utf8);
  if (!isDecodedLatin1(utf8)) std::abort();

  const auto whole = readAll(latin1, latin1.size() + 1);
  if (readAll(latin1, piece) != whole) std::abort();
  return 0;
}

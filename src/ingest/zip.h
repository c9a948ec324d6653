// The regulator's zip archives, for every import that reads them: the
// download with its status checked, and each entry decompressed piece by
// piece, its bytes capped and the cancel flag seen on every read.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

struct zip;  // libzip's archive (zip_t)

namespace halvorin::ingest {

// Decompressed bytes handed over per read of an entry.
inline constexpr size_t kEntryReadBytes = 64 * 1024;
// Default cap on the decompressed bytes of one entry (CVM_MAX_ENTRY_BYTES),
// far above the real yearly files (tens of MiB at most).
inline constexpr size_t kDefaultMaxEntryBytes = size_t{256} << 20;

// The cap for entries read afterwards; process-wide and thread-safe. Set from
// the settings at start-up, lowered by tests.
void SetMaxEntryBytes(size_t bytes);
size_t MaxEntryBytes();

// CVM_MAX_ENTRY_BYTES as a count of bytes: a positive base-10 integer. Other
// text keeps the default and is logged at Warn.
size_t MaxEntryBytesFromSetting(std::string_view text);

// Downloads an archive whole (at most the transfer limits' body bytes).
// Errors: "<what>: unexpected status N" for a reply outside 200-299 (none of
// its body is read), "<what>: <transport error>" for a failure before the
// body began, CancelledError's text likewise; a failure once the body had
// begun comes back as it is ("response body exceeds N bytes", curl's text).
Result<std::string> FetchArchive(const std::string& url, std::string_view what);

// ZipArchive reads the entries of an archive held in memory, whose bytes must
// outlive it. Used by one thread at a time.
class ZipArchive {
 public:
  // Error: "open zip: <libzip's text>" (not an archive, damaged directory).
  static Result<ZipArchive> Open(const std::string& bytes);

  size_t Size() const;
  // The entry's name as stored; empty when it cannot be read.
  std::string Name(size_t index) const;

  // Decompresses entry `index`, handing `on_bytes` each piece of at most
  // kEntryReadBytes; a failing `on_bytes` ends the read with its error. Other
  // errors: CancelledError (ingestion cancelled, seen before every read),
  // "entry exceeds N decompressed bytes" (MaxEntryBytes; the piece that
  // passes it is not handed over), "open entry: ..." and "read entry: ..."
  // (libzip's text: damaged data, a method it cannot read).
  Result<> ReadEntry(size_t index,
                     const std::function<Result<>(std::string_view bytes)>& on_bytes) const;

 private:
  struct Closer {
    void operator()(::zip* archive) const;
  };
  explicit ZipArchive(::zip* archive) : archive_(archive) {}
  std::unique_ptr<::zip, Closer> archive_;
};

// Reads entry `index` as a Latin-1, ";"-separated file through the CSV reader
// (csv.h), handing `on_record` the header first (`header` true), then every
// record with the header's field count; records of another count are skipped.
// Errors: those of ReadEntry, CancelledError (seen before every record as
// well), "read record: ..." (a record past the reader's length limit), and
// whatever `on_record` returns. An empty entry has no header: no call, no error.
Result<> ReadCSVEntry(
    const ZipArchive& archive, size_t index,
    const std::function<Result<>(std::span<const std::string> fields, bool header)>& on_record);

}  // namespace halvorin::ingest

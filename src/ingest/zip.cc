/*
 * Downloads a zip into memory, walks its entries through libzip and turns a Latin-1 entry into CSV
 * records. The string FetchArchive returns is what ZipArchive::Open reads in place, so the caller
 * keeps it alive while the archive is used. Data is pushed through callbacks: ReadEntry hands over
 * decompressed pieces, ReadCSVEntry decodes and parses them, and an error from the record consumer
 * travels back the same way and stops the decompression. The only state shared between calls is
 * the atomic entry cap.
 */
#include "ingest/zip.h"

#include <zip.h>

#include <array>
#include <atomic>
#include <optional>

#include "base/parse.h"
#include "ingest/cancel.h"
#include "ingest/csv.h"
#include "ingest/http_client.h"
#include "ingest/latin1.h"
#include "log/log.h"

namespace halvorin::ingest {
namespace {

std::atomic<size_t> max_entry_bytes{kDefaultMaxEntryBytes};

bool isSuccess(long status) { return status >= 200 && status <= 299; }

struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

}  // namespace

void SetMaxEntryBytes(size_t bytes) { max_entry_bytes.store(bytes); }
size_t MaxEntryBytes() { return max_entry_bytes.load(); }

// Zero is refused along with negatives: as a cap it would fail every entry that holds a byte.
size_t MaxEntryBytesFromSetting(std::string_view text) {
  auto parsed = ParseSignedInt(text);
  if (!parsed || *parsed <= 0) {
    log::Warn("invalid entry size setting, using the default",
              {{"setting", "CVM_MAX_ENTRY_BYTES"},
               {"value", text},
               {"default", std::to_string(kDefaultMaxEntryBytes)}});
    return kDefaultMaxEntryBytes;
  }
  return static_cast<size_t>(*parsed);
}

Result<std::string> FetchArchive(const std::string& url, std::string_view what) {
  const size_t max_body = CurrentTransferLimits().max_body_bytes;
  std::string body;
  long refused_status = 0;
  bool body_started = false, too_large = false;
  auto transfer = HTTPGetStream(
      url,
      [&](long status) {
        if (!isSuccess(status)) {
          refused_status = status;  // an error page is not the archive: read none of it
          return false;
        }
        // Set on a good status, before any chunk arrives; it decides below whether a transport
        // error gets the `what` prefix.
        body_started = true;
        return true;
      },
      [&](std::string_view chunk) {
        // The body never grows past max_body, so this subtraction cannot wrap. With a limit of 10
        // and 8 bytes held, a chunk of 3 exceeds the 2 left and is refused whole.
        if (chunk.size() > max_body - body.size()) {
          too_large = true;
          return false;
        }
        body.append(chunk);
        return true;
      });
  if (transfer.ok() && !isSuccess(*transfer)) refused_status = *transfer;  // empty body
  // The callbacks' own reasons for stopping are tested before the transfer's error, so the caller
  // reads the cause and not just that the transfer was cut off.
  if (refused_status != 0) {
    return Error{std::string(what) + ": unexpected status " + std::to_string(refused_status)};
  }
  if (too_large) return Error{"response body exceeds " + std::to_string(max_body) + " bytes"};
  if (!transfer.ok()) {
    if (body_started) return transfer.error();
    return Wrap(what, transfer.error());
  }
  return body;
}

// Discarding closes the archive without writing anything back, and frees the source it took over.
void ZipArchive::Closer::operator()(::zip* archive) const { zip_discard(archive); }

Result<ZipArchive> ZipArchive::Open(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, which stays the caller's.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // libzip takes over the source only when the open succeeds, so on failure it is still ours to
    // free.
    if (source != nullptr) zip_source_free(source);
    // The text is copied before zip_error_fini, which may release it.
    Error failed{std::string("open zip: ") + zip_error_strerror(&error)};
    zip_error_fini(&error);
    return failed;
  }
  zip_error_fini(&error);
  return ZipArchive(archive);
}

size_t ZipArchive::Size() const {
  const zip_int64_t n = zip_get_num_entries(archive_.get(), 0);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

std::string ZipArchive::Name(size_t index) const {
  const char* name = zip_get_name(archive_.get(), index, ZIP_FL_ENC_RAW);
  return name == nullptr ? std::string() : std::string(name);
}

Result<> ZipArchive::ReadEntry(
    size_t index, const std::function<Result<>(std::string_view bytes)>& on_bytes) const {
  if (IngestCancelled()) return CancelledError();
  Entry entry(zip_fopen_index(archive_.get(), index, 0));
  if (!entry) return Error{std::string("open entry: ") + zip_strerror(archive_.get())};
  // Read once, so a change of the cap during this entry counts from the next one.
  const size_t cap = MaxEntryBytes();
  std::array<char, kEntryReadBytes> bytes;
  size_t total = 0;
  for (;;) {
    if (IngestCancelled()) return CancelledError();
    const zip_int64_t n = zip_fread(entry.get(), bytes.data(), bytes.size());
    if (n < 0) return Error{std::string("read entry: ") + zip_file_strerror(entry.get())};
    if (n == 0) return Ok();
    const auto got = static_cast<size_t>(n);
    // Counts the bytes really decompressed, not the size the archive declares. With a cap of
    // 100000, a first piece of 65536 leaves 34464, and a second full piece fails; an entry of
    // exactly the cap passes.
    if (got > cap - total) {
      return Error{"entry exceeds " + std::to_string(cap) + " decompressed bytes"};
    }
    total += got;
    // The view points into the buffer that the next read overwrites, so the consumer must copy
    // what it keeps.
    if (auto taken = on_bytes(std::string_view(bytes.data(), got)); !taken.ok()) return taken;
  }
}

Result<> ReadCSVEntry(
    const ZipArchive& archive, size_t index,
    const std::function<Result<>(std::span<const std::string> fields, bool header)>& on_record) {
  CSVReader reader;
  std::string decoded;
  bool header_read = false;
  // Hands over every record the reader has complete; fails on a record past
  // its length limit, a cancel or the consumer's error.
  auto drain = [&]() -> Result<> {
    for (;;) {
      switch (reader.Next()) {
        case CSVReader::Status::kNeedInput:
        case CSVReader::Status::kEnd:
          return Ok();
        case CSVReader::Status::kError:
          return Error{"read record: " + reader.Error()};
        case CSVReader::Status::kRejected:  // a wrong number of fields: skip the row
          break;
        case CSVReader::Status::kRecord:
          if (IngestCancelled()) return CancelledError();
          if (auto taken = on_record(reader.Fields(), !header_read); !taken.ok()) return taken;
          header_read = true;
          break;
      }
    }
  };
  auto read = archive.ReadEntry(index, [&](std::string_view latin1) {
    decoded.clear();
    // Pieces are cut at arbitrary bytes. Latin-1 has one byte per character, so no character is
    // split and each piece can be decoded alone.
    AppendLatin1AsUTF8(latin1, decoded);
    reader.Feed(decoded);
    return drain();
  });
  // After a failure the reader is not finished, so a row cut off midway is not handed over as a
  // record.
  if (!read.ok()) return read;
  reader.Finish();
  return drain();
}

}  // namespace halvorin::ingest

// The yearly IPE filings import (the archive held in memory, each entry
// decompressed and parsed as a stream) and the CVM sync.
#include <zip.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ingest/bcb.h"
#include "ingest/cancel.h"
#include "ingest/csv.h"
#include "ingest/cvm.h"
#include "ingest/http_client.h"
#include "ingest/latin1.h"
#include "log/log.h"

namespace halvorin::ingest {
namespace {

constexpr size_t kEntryReadBytes = 64 * 1024;  // decompressed per read of an entry

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// Opens an archive held in `bytes`, which must outlive it.
Result<Archive> openArchive(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    if (source != nullptr) zip_source_free(source);
    Error failed{std::string("open zip: ") + zip_error_strerror(&error)};
    zip_error_fini(&error);
    return failed;
  }
  zip_error_fini(&error);
  return Archive(archive);
}

// Where each filing field is found: the column's name, or the portal's name
// for it when the header lacks the first.
struct FilingColumns {
  explicit FilingColumns(const ColumnIndex& columns)
      : num_seq(columns.Find({"NUM_SEQ"})),
        cnpj(columns.Find({"CNPJ_CIA", "CNPJ_Companhia"})),
        category(columns.Find({"CATEG_DOC", "Categoria"})),
        type(columns.Find({"TP_DOC", "Tipo"})),
        species(columns.Find({"ESPECIE", "Especie"})),
        subject(columns.Find({"ASSUNTO", "Assunto"})),
        reference_date(columns.Find({"DT_REFER", "Data_Referencia"})),
        delivery_date(columns.Find({"DT_ENTREGA", "Data_Entrega"})),
        protocol(columns.Find({"NUM_PROTOCOLO", "Protocolo_Entrega"})),
        version(columns.Find({"VERSAO", "Versao"})),
        download_url(columns.Find({"LINK_DOC", "Link_Download"})) {}

  std::optional<size_t> num_seq, cnpj, category, type, species, subject, reference_date,
      delivery_date, protocol, version, download_url;
};

// Queues the record's filing unless it has no delivery date; errors only when
// the store is closing.
Result<> storeFiling(db::DB& database, db::ImportWriter& writer, const FilingColumns& at,
                     std::span<const std::string> record) {
  using V = ColumnIndex;
  db::Filing filing;
  filing.DeliveryDate = V::Value(record, at.delivery_date);
  if (filing.DeliveryDate.empty()) return Ok();
  filing.CNPJ = V::Value(record, at.cnpj);
  filing.Protocol = V::Value(record, at.protocol);
  filing.ExternalID = detail::filingExternalID(V::Value(record, at.num_seq), filing.CNPJ,
                                               filing.DeliveryDate, filing.Protocol);
  if (!filing.CNPJ.empty()) {
    auto company = database.GetCompanyByCNPJ(filing.CNPJ);
    if (company.ok() && company->has_value()) filing.CompanyID = (*company)->ID;
  }
  filing.Category = V::Value(record, at.category);
  filing.Type = V::Value(record, at.type);
  filing.Species = V::Value(record, at.species);
  filing.Subject = V::Value(record, at.subject);
  filing.ReferenceDate = V::Value(record, at.reference_date);
  filing.Version = V::Value(record, at.version);
  filing.DownloadURL = V::Value(record, at.download_url);
  filing.Importance = 0;
  return writer.UpsertFiling(filing);
}

// Imports one ".csv" entry. An entry that cannot be opened or whose header
// cannot be read is skipped; a read failure ends it; a record of the wrong
// length is skipped. Errors only when the store is closing.
Result<> importEntry(db::DB& database, db::ImportWriter& writer, zip_t* archive,
                     zip_uint64_t index) {
  Entry entry(zip_fopen_index(archive, index, 0));
  if (!entry) return Ok();
  CSVReader reader;
  std::optional<FilingColumns> columns;
  std::array<char, kEntryReadBytes> bytes;
  std::string decoded;
  bool done = false;
  while (!done) {
    const zip_int64_t n = zip_fread(entry.get(), bytes.data(), bytes.size());
    if (n < 0) break;  // a damaged entry ends here
    if (n == 0) {
      reader.Finish();
    } else {
      decoded.clear();
      AppendLatin1AsUTF8(std::string_view(bytes.data(), static_cast<size_t>(n)), decoded);
      reader.Feed(decoded);
    }
    for (bool more = true; more && !done;) {
      switch (reader.Next()) {
        case CSVReader::Status::kNeedInput:
          more = false;
          break;
        case CSVReader::Status::kEnd:
        case CSVReader::Status::kError:
          done = true;
          break;
        case CSVReader::Status::kRejected:
          break;
        case CSVReader::Status::kRecord:
          if (IngestCancelled()) return CancelledError();  // queued rows are still written
          if (!columns) {
            columns.emplace(ColumnIndex(reader.Fields()));
          } else if (auto stored = storeFiling(database, writer, *columns, reader.Fields());
                     !stored.ok()) {
            return stored.error();
          }
          break;
      }
    }
  }
  return writer.Flush();
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string CVMFilingsPath(int year) {
  return "/dados/CIA_ABERTA/DOC/IPE/DADOS/ipe_cia_aberta_" + std::to_string(year) + ".zip";
}

namespace detail {

std::string filingExternalID(std::string_view num_seq, std::string_view cnpj,
                             std::string_view delivery_date, std::string_view protocol) {
  if (!num_seq.empty()) return std::string(num_seq);
  std::string id;
  id.reserve(cnpj.size() + delivery_date.size() + protocol.size() + 2);
  id.append(cnpj).append("-").append(delivery_date).append("-").append(protocol);
  return id;
}

}  // namespace detail

Result<> FetchCVMFilings(db::DB& database, int year) {
  log::Info("fetching CVM IPE filings", {{"year", year}});
  bool body_started = false;
  auto response = HTTPGet(CVMBaseURL() + CVMFilingsPath(year), TransferKind::kFile, &body_started);
  if (!response.ok()) {
    if (body_started) return response.error();
    return Wrap("fetch ipe " + std::to_string(year), response.error());
  }
  return ImportCVMFilingsArchive(database, year, response->body);
}

Result<> ImportCVMFilingsArchive(db::DB& database, int year, const std::string& archive_bytes) {
  auto archive = openArchive(archive_bytes);
  if (!archive.ok()) return archive.error();

  auto writer = database.NewImport();
  const zip_int64_t entries = zip_get_num_entries(archive->get(), 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(archive->get(), index, ZIP_FL_ENC_RAW);
    if (name == nullptr || !endsWith(name, ".csv")) continue;
    if (auto imported = importEntry(database, *writer, archive->get(), index); !imported.ok()) {
      return imported.error();  // the store is closing
    }
  }
  if (auto flushed = writer->Flush(); !flushed.ok()) return flushed.error();
  (void)database.RebuildFilingsFTS();
  log::Info("CVM filings loaded", {{"year", year}, {"count", writer->Written()}});
  return Ok();
}

Result<> FetchAllCVM(db::DB& database) {
  const auto start = std::chrono::steady_clock::now();
  if (auto registry = FetchCVMCompanies(database); !registry.ok()) return registry.error();
  const int year = static_cast<int>(detail::localToday().year());
  for (const int y : {year, year - 1}) {
    if (IngestCancelled()) return CancelledError();
    if (auto filings = FetchCVMFilings(database, y); !filings.ok()) {
      log::Warn("failed to load CVM filings", {{"year", y}, {"error", filings.error()}});
    }
  }
  if (IngestCancelled()) return CancelledError();  // the last year was cut short
  log::Info("CVM sync complete", {{"duration", std::chrono::steady_clock::now() - start}});
  (void)database.RecordSync("cvm", false);  // the home page shows it
  return Ok();
}

}  // namespace halvorin::ingest

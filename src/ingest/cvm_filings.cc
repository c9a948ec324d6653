// The yearly IPE filings import (the archive held in memory, each entry
// decompressed and parsed as a stream, zip.h) and the CVM sync.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ingest/bcb.h"
#include "ingest/cancel.h"
#include "ingest/csv.h"
#include "ingest/cvm.h"
#include "ingest/zip.h"
#include "log/log.h"

namespace halvorin::ingest {
namespace {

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

// Imports one ".csv" entry. Errors: the store's (it is closing) and
// CancelledError as they are; any other reason the entry was abandoned
// (ReadCSVEntry) as "entry <name>: <cause>".
Result<> importEntry(db::DB& database, db::ImportWriter& writer, const ZipArchive& archive,
                     size_t index) {
  std::optional<FilingColumns> columns;
  std::optional<Error> store_error;
  auto read = ReadCSVEntry(archive, index, [&](std::span<const std::string> fields, bool header) {
    if (header) {
      columns.emplace(ColumnIndex(fields));
      return Ok();
    }
    auto stored = storeFiling(database, writer, *columns, fields);
    if (!stored.ok()) store_error = stored.error();
    return stored;
  });
  if (read.ok()) return writer.Flush();
  if (store_error || IngestCancelled()) return read.error();
  return Wrap("entry " + archive.Name(index), read.error());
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
  auto archive_bytes =
      FetchArchive(CVMBaseURL() + CVMFilingsPath(year), "fetch ipe " + std::to_string(year));
  if (!archive_bytes.ok()) return archive_bytes.error();
  return ImportCVMFilingsArchive(database, year, *archive_bytes);
}

Result<> ImportCVMFilingsArchive(db::DB& database, int year, const std::string& archive_bytes) {
  auto archive = ZipArchive::Open(archive_bytes);
  if (!archive.ok()) return archive.error();

  auto writer = database.NewImport();
  std::optional<Error> failure;
  for (size_t i = 0; i < archive->Size() && !failure; ++i) {
    if (!endsWith(archive->Name(i), ".csv")) continue;
    if (auto imported = importEntry(database, *writer, *archive, i); !imported.ok()) {
      failure = imported.error();  // the year stops at the first entry abandoned
    }
  }
  // Rows read before a failure are written and indexed all the same; a
  // cancelled import leaves the index to the next one.
  if (auto flushed = writer->Flush(); !flushed.ok()) return flushed.error();  // store closing
  if ((writer->Written() > 0 || !failure) && !IngestCancelled()) {
    (void)database.RebuildFilingsFTS();
  }
  if (failure) return *failure;
  log::Info("CVM filings loaded", {{"year", year}, {"count", writer->Written()}});
  return Ok();
}

Result<> FetchAllCVM(db::DB& database) {
  const auto start = std::chrono::steady_clock::now();
  if (auto registry = FetchCVMCompanies(database); !registry.ok()) return registry.error();
  const int year = static_cast<int>(detail::localToday().year());
  if (auto codes = FetchCVMTradingCodes(database, year); !codes.ok()) {
    if (IngestCancelled()) return CancelledError();
    log::Warn("failed to import CVM trading codes", {{"error", codes.error()}});
  }
  for (const int y : {year, year - 1}) {
    if (IngestCancelled()) return CancelledError();
    if (auto filings = FetchCVMFilings(database, y); !filings.ok()) {
      log::Warn("failed to load CVM filings", {{"year", y}, {"error", filings.error()}});
    }
  }
  if (IngestCancelled()) return CancelledError();  // the last year was cut short
  log::Info("CVM sync complete", {{"duration", std::chrono::steady_clock::now() - start}});
  return Ok();
}

}  // namespace halvorin::ingest

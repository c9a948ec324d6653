// The securities regulator's data: the company registry import, the trading-code
// import, the yearly IPE filings import, and the CVM sync that runs them.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/store.h"

namespace halvorin::ingest {

// Paths on the regulator's portal (CVMBaseURL, bcb.h).
inline constexpr const char* kCVMRegistryPath = "/dados/CIA_ABERTA/CAD/DADOS/cad_cia_aberta.csv";
std::string CVMFilingsPath(int year);  // /dados/CIA_ABERTA/DOC/IPE/DADOS/ipe_cia_aberta_<year>.zip
// /dados/CIA_ABERTA/DOC/FCA/DADOS/fca_cia_aberta_<year>.zip
std::string CVMTradingCodesPath(int year);

// Streams the company registry (Latin-1, ";"-separated) into the store, one
// upsert per row with a CNPJ and a name, then rebuilds the company index and
// logs "CVM companies loaded" with the count. Rows too short or too long are
// skipped. Errors, nothing stored: "fetch cvm companies: <transport error>",
// "fetch cvm companies: unexpected status N" (a status outside 200-299),
// "read header: ...". A download that breaks off after rows have arrived keeps
// the rows read so far, rebuilds the index and fails with
// "fetch cvm companies: <transport error>"; a record the reader cannot read
// ends the import the same way with "read record: ...". An error from the
// store's import writer (the store is closing) is returned as it is; a
// cancelled import (cancel.h) fails with CancelledError, or with
// "fetch cvm companies: " and its text when the transfer was cut, and leaves
// the index to the next import.
Result<> FetchCVMCompanies(db::DB& database);

// Downloads one year's IPE archive, imports every row with a delivery date of
// its ".csv" entries (linked to the company with that CNPJ, when stored),
// rebuilds the filing index and logs "CVM filings loaded" with year and count.
// Rows of the wrong length are skipped. Errors: those of FetchArchive (zip.h)
// with "fetch ipe N" ("fetch ipe N: unexpected status 404"), "open zip: ...",
// "entry <name>: <cause>" for an entry abandoned part-way (a record past the
// reader's limit, CVM_MAX_ENTRY_BYTES passed, damaged data; the year stops
// there), an error from the store's import writer (the store is closing) and
// CancelledError (cancel.h), seen on every read of an entry. The rows read
// before a failure stay; the index is rebuilt unless cancelled or closing.
Result<> FetchCVMFilings(db::DB& database, int year);

// The registry import of FetchCVMCompanies, reading the file at `path`
// instead of the portal; "open <path>: ..." when it cannot be read.
Result<> ImportCVMCompaniesFile(db::DB& database, const std::string& path);

// The import of FetchCVMFilings from an archive already in memory (`year`
// names it in the log line).
Result<> ImportCVMFilingsArchive(db::DB& database, int year, const std::string& archive_bytes);

// The trading codes of the registration-form archives of `year` - 1 (the
// base) and `year` (on top), entry fca_cia_aberta_valor_mobiliario_<year>.csv.
// A row counts when Mercado is "Bolsa", Data_Fim_Negociacao is empty and
// Codigo_Negociacao, trimmed and upper-cased, is a code (1-12 letters and
// digits); within a year only the rows of a CNPJ's highest Versao count. A
// CNPJ with counted rows in `year` takes that year's codes, any other keeps
// those of `year` - 1; the store ignores CNPJs not in companies
// (StoreTradingCodes). Then rebuilds the company index and logs "CVM trading
// codes loaded". A year that cannot be read (FetchArchive's errors with
// "fetch fca N", "open zip: ...", the entry missing or abandoned, a header
// without the columns) is logged at Warn ("failed to load CVM trading codes")
// and the other still counts; with one year missing only the other's CNPJs
// are replaced. Errors: both years unreadable ("trading codes: neither ..."),
// "store trading codes: ...", CancelledError.
Result<> FetchCVMTradingCodes(db::DB& database, int year);

// A yearly archive's bytes, or why it cannot be had.
using ArchiveOfYear = std::function<Result<std::string>(int year)>;

// The import of FetchCVMTradingCodes, with the archives of `year` - 1 and
// `year` from `archive_of` instead of the portal.
Result<> ImportCVMTradingCodes(db::DB& database, int year, const ArchiveOfYear& archive_of);

// The registry, the trading codes of the current local year (and the one
// before), then the filings of the current and the previous year. A failed
// trading-code import or filings year is logged at Warn ("failed to import
// CVM trading codes", "failed to load CVM filings") and the sync goes on.
// Fails only with the registry's error (then nothing else is fetched) or,
// once ingestion is cancelled, with CancelledError; otherwise logs
// "CVM sync complete".
Result<> FetchAllCVM(db::DB& database);

namespace detail {

// A filing's external id: `num_seq`, or "<cnpj>-<delivery>-<protocol>" when it is empty.
std::string filingExternalID(std::string_view num_seq, std::string_view cnpj,
                             std::string_view delivery_date, std::string_view protocol);

// The kind of a security by its Valor_Mobiliario: "ordinary", "preferred",
// "unit" or "other" (db::kTradingCodeKinds).
std::string tradingCodeKind(std::string_view security);

// The codes of each CNPJ: the current year's where it has any, else the
// previous year's; CNPJs with none in either are left out. Ordered by CNPJ.
std::vector<db::CompanyCodes> mergeTradingCodes(
    const std::map<std::string, std::vector<db::TradingCode>>& previous,
    const std::map<std::string, std::vector<db::TradingCode>>& current);

}  // namespace detail
}  // namespace halvorin::ingest

// The securities regulator's data: the company registry import, the yearly IPE
// filings import, and the CVM sync that runs both.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "db/store.h"

namespace halvorin::ingest {

// Paths on the regulator's portal (CVMBaseURL, bcb.h).
inline constexpr const char* kCVMRegistryPath = "/dados/CIA_ABERTA/CAD/DADOS/cad_cia_aberta.csv";
std::string CVMFilingsPath(int year);  // /dados/CIA_ABERTA/DOC/IPE/DADOS/ipe_cia_aberta_<year>.zip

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
// Rows of the wrong length are skipped; an entry that cannot be opened or read
// is skipped or ends where it fails. Errors: "fetch ipe N: <transport error>",
// a failure while reading the body as it is, "open zip: ...", an error from
// the store's import writer (the store is closing) and CancelledError (cancel.h;
// "fetch ipe N: " and its text when the transfer was cut before the body);
// after the last two the rows queued so far are written, the index is not rebuilt.
Result<> FetchCVMFilings(db::DB& database, int year);

// The registry import of FetchCVMCompanies, reading the file at `path`
// instead of the portal; "open <path>: ..." when it cannot be read.
Result<> ImportCVMCompaniesFile(db::DB& database, const std::string& path);

// The import of FetchCVMFilings from an archive already in memory (`year`
// names it in the log line).
Result<> ImportCVMFilingsArchive(db::DB& database, int year, const std::string& archive_bytes);

// The registry, then the filings of the current and the previous local year;
// a failed year is logged at Warn ("failed to load CVM filings") and the sync
// goes on. Fails only with the registry's error (then no filings are fetched)
// or, once ingestion is cancelled, with CancelledError; otherwise logs
// "CVM sync complete".
Result<> FetchAllCVM(db::DB& database);

namespace detail {

// A filing's external id: `num_seq`, or "<cnpj>-<delivery>-<protocol>" when it is empty.
std::string filingExternalID(std::string_view num_seq, std::string_view cnpj,
                             std::string_view delivery_date, std::string_view protocol);

}  // namespace detail
}  // namespace halvorin::ingest

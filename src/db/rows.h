// Row readers and writers shared by the store's sources: companies, filings,
// search, imports, market series and usage statistics (private to src/db).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/records.h"
#include "db/statement.h"

namespace halvorin::db {

// Reads the nine company columns (id, ticker, name, cnpj, cvm_code, sector,
// status, created_at, updated_at) of the current row.
Company readCompany(const Statement& s);

// Reads every remaining row of a statement whose columns are the filing column
// list into filings, in order. The first row that cannot be read ends it with
// that error. The caller still owns the statement (and resets it).
Result<std::vector<Filing>> scanFilings(Statement& s);

// The company upsert and the filing insert, one row each on `conn`; the
// company's updated_at is `updated_at` (see utcNowText).
Result<> upsertCompanyRow(Connection& conn, const Company& c, std::string_view updated_at);
Result<> upsertFilingRow(Connection& conn, const Filing& f);

// The current UTC time as YYYY-MM-DDTHH:MM:SSZ.
std::string utcNowText();

// Steps through every row, turning each into a record with `read`.
template <typename Record, typename Read>
Result<std::vector<Record>> collectRows(Statement& stmt, Read read) {
  std::vector<Record> out;
  for (;;) {
    auto row = stmt.Step();
    if (!row.ok()) return row.error();
    if (!*row) return out;
    out.push_back(read(stmt));
  }
}

}  // namespace halvorin::db

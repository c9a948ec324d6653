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

// Reads the fifteen filing columns of the current row (the list statements'
// column list, kFilingColumns).
Filing readFiling(const Statement& s);
inline constexpr std::string_view kFilingColumns =
    "id, external_id, company_id, cnpj, category, COALESCE(type,''), COALESCE(species,''),"
    " COALESCE(subject,''), COALESCE(reference_date,''), delivery_date, COALESCE(protocol,''),"
    " COALESCE(version,''), COALESCE(download_url,''), importance, created_at";
inline constexpr std::string_view kCompanyColumns =
    "id, COALESCE(ticker,''), name, cnpj, COALESCE(cvm_code,''), COALESCE(sector,''), status,"
    " created_at, updated_at";
// "SELECT <columns> FROM <table> ", up to the WHERE clause (or ORDER BY) a
// statement adds.
inline const std::string kFilingSelect = "SELECT " + std::string(kFilingColumns) + " FROM filings ";
inline const std::string kCompanySelect =
    "SELECT " + std::string(kCompanyColumns) + " FROM companies ";

// Readers of the market series' rows, columns in record order.
SelicRecord readSelic(const Statement& s);
CDIRecord readCDI(const Statement& s);
IPCARecord readIPCA(const Statement& s);
FXRecord readFX(const Statement& s);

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

// The current time at the precision of stored times (api_keys.cc).
TimePoint StoredTimeNow();

// A key just stored, described from what was stored: active, created now.
APIKey NewKeyRecord(int64_t id, std::string_view key, std::string_view name, std::string_view email,
                    std::string_view plan, int64_t rate_limit);

// The directory part of a path: "." when it has none, "/" for a file at the
// root (store.cc).
std::string parentDir(const std::string& path);

// The WHERE clause of a list query: fixed text fragments and the values they
// bind, in order. Values are views: they must outlive the statement's run.
struct Filter {
  std::string where = "WHERE 1=1";
  std::vector<std::string_view> args;

  // Adds " AND <condition>" (one "?" in it) bound to `value`, unless `value`
  // is empty, which means no filter.
  void AddUnlessEmpty(std::string_view condition, std::string_view value) {
    if (value.empty()) return;
    where += " AND ";
    where += condition;
    args.push_back(value);
  }
};

// The list filters (companies.cc, filings.cc), shared by the pages and the
// scans: empty means no filter; `ticker` and `cnpj` already normalised
// (NormalizeTradingCode, NormalizeCNPJ). `f` may hold conditions already.
Filter companyWhere(std::string_view status, std::string_view sector, std::string_view ticker,
                    std::string_view cnpj);
Filter filingWhere(std::string_view category, std::string_view from, std::string_view to,
                   std::string_view cnpj = {}, std::string_view ticker = {}, Filter f = {});

// The trading-code table and its indexes (tickers.cc), run after the schema.
extern const std::string_view kTradingCodeSchema;

// Fills each company's Tickers from company_tickers, in code order.
Result<> attachTickers(Connection& conn, std::vector<Company>& companies);

// The number of rows of `table` that `filter` selects.
Result<int64_t> countRows(Connection& conn, std::string_view table, const Filter& filter);

// A copy of a shared page, for the callers that own what they get.
template <typename Row>
Result<Page<Row>> copyPage(const Result<SharedPage<Row>>& page) {
  if (!page.ok()) return page.error();
  return (*page)->Get();
}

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

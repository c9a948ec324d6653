// Companies: the registry of listed companies, keyed by CNPJ.
#include <ctime>
#include <string>
#include <vector>

#include "db/cache.h"
#include "db/connections.h"
#include "db/pages.h"
#include "db/rows.h"
#include "db/statement.h"
#include "db/store.h"

namespace halvorin::db {

// The ticker is any of the company's codes, found by the code table's key.
Filter companyWhere(std::string_view status, std::string_view sector, std::string_view ticker,
                    std::string_view cnpj) {
  // An empty argument means no condition on that column. The values become bound arguments, never
  // part of the SQL text.
  Filter f;
  f.AddUnlessEmpty("status = ?", status);
  f.AddUnlessEmpty("sector = ?", sector);
  f.AddUnlessEmpty("id IN (SELECT company_id FROM company_tickers WHERE code = ?)", ticker);
  f.AddUnlessEmpty("cnpj = ?", cnpj);
  return f;
}

namespace {

// Finding no row is not an error: it gives an empty optional, while a failed query gives an error.
// `sql` must select the columns readCompany expects and take one argument.
Result<std::optional<Company>> oneCompany(Connection& conn, std::string_view sql, auto&& argument) {
  auto stmt = Statement::Prepare(conn, sql);
  if (!stmt.ok()) return stmt.error();
  auto row = stmt->Bind(argument).Step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<Company>();
  // A vector of one, because attachTickers works on a list. The row is read out before Reset, as
  // SQLite's column values do not outlast it.
  std::vector<Company> found{readCompany(*stmt)};
  stmt->Reset();
  if (auto attached = attachTickers(conn, found); !attached.ok()) return attached.error();
  return std::optional<Company>(std::move(found.front()));
}

}  // namespace

// Reads by position, so the order here must follow the column list of the select. The last field
// starts empty; callers in this file run attachTickers afterwards.
Company readCompany(const Statement& s) {
  return Company{s.Int(0),
                 s.Text(1),
                 s.Text(2),
                 s.Text(3),
                 s.Text(4),
                 s.Text(5),
                 s.Text(6),
                 NormalizeDateTime(s.Text(7)),
                 NormalizeDateTime(s.Text(8)),
                 {}};
}

std::string utcNowText() {
  std::time_t t = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the caller's own struct, so threads do not share a buffer. The text has the
  // form YYYY-MM-DDTHH:MM:SSZ, 20 characters, so it fits in buf.
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

Result<> upsertCompanyRow(Connection& conn, const Company& c, std::string_view updated_at) {
  // A known CNPJ updates its row instead of adding one. An empty ticker becomes NULL through
  // NULLIF, so COALESCE keeps the stored one; a ticker that is not empty replaces it. The other
  // fields are overwritten even when the new value is empty.
  auto stmt = Statement::Prepare(
      conn,
      "INSERT INTO companies (ticker, name, cnpj, cvm_code, sector, status, updated_at)\n"
      "VALUES (?, ?, ?, ?, ?, ?, ?)\n"
      "ON CONFLICT(cnpj) DO UPDATE SET\n"
      "ticker=COALESCE(NULLIF(excluded.ticker, ''), companies.ticker), name=excluded.name, "
      "cvm_code=excluded.cvm_code,\n"
      "sector=excluded.sector, status=excluded.status, updated_at=excluded.updated_at");
  if (!stmt.ok()) return stmt.error();
  // Bound in the order of the column list above.
  return stmt->Bind(c.Ticker)
      .Bind(c.Name)
      .Bind(c.CNPJ)
      .Bind(c.CVMCode)
      .Bind(c.Sector)
      .Bind(c.Status)
      .Bind(updated_at)
      .Run();
}

Result<> DB::UpsertCompany(const Company& c) {
  // Taken before waiting for the writer, so it tells when the call was made, not when the row was
  // written.
  std::string updated_at = utcNowText();
  Lease writer = conns_->Writer();
  // Every upsert changes a row (updated_at at least): no kept page outlives it.
  caches_->companies.BeginWrite(true);
  // The result is held, not returned at once: EndWrite must run after a failure too, or the cache
  // version would stay odd and no page would be kept again. With version 4 before the write, it is
  // 5 during it and 6 after, so a page read under 4 is refused.
  Result<> result = upsertCompanyRow(*writer, c, updated_at);
  caches_->companies.EndWrite();
  return result;
}

// A rebuild leaves the company rows alone, so only the search answers are dropped; pages, totals
// and anchors stay valid.
Result<> DB::RebuildCompaniesFTS() {
  Lease writer = conns_->Writer();
  // The index changes: no kept search answer outlives the rebuild.
  caches_->companies.searches.BeginWrite(true);
  // The lambda confines the early return: when preparing fails, control still reaches EndWrite
  // below.
  Result<> result = [&]() -> Result<> {
    auto stmt =
        Statement::Prepare(*writer, "INSERT INTO companies_fts(companies_fts) VALUES('rebuild')");
    if (!stmt.ok()) return stmt.error();
    return stmt->Run();
  }();
  caches_->companies.searches.EndWrite();
  return result;
}

Result<SharedPage<Company>> DB::SharedCompanies(int64_t limit, int64_t offset,
                                                std::string_view status, std::string_view sector,
                                                std::string_view ticker, std::string_view cnpj) {
  // The key holds the ticker and CNPJ in normalised form, so different spellings of one code share
  // a kept page.
  const ListQuery query{.list = ListQuery::List::kCompanies,
                        .limit = limit,
                        .offset = offset,
                        .filters = {std::string(status), std::string(sector),
                                    NormalizeTradingCode(ticker), NormalizeCNPJ(cnpj)}};
  // Built from the key's normalised texts, so the query asks exactly what the key says.
  const Filter f = companyWhere(status, sector, query.filters[2], query.filters[3]);
  // This and `count` capture locals by reference, so they may be used only until this call
  // returns.
  auto rows = [&](Connection& conn) -> Result<std::vector<Company>> {
    auto stmt =
        Statement::Prepare(conn, kCompanySelect + f.where + " ORDER BY name LIMIT ? OFFSET ?");
    if (!stmt.ok()) return stmt.error();
    // The filter's values come first because its conditions stand before LIMIT and OFFSET in the
    // SQL. With only status set, limit 20 and offset 40, the binds are status, 20, 40.
    for (auto arg : f.args) stmt->Bind(arg);
    stmt->Bind(limit).Bind(offset);
    auto found = collectRows<Company>(*stmt, readCompany);
    if (!found.ok()) return found.error();
    if (auto attached = attachTickers(conn, *found); !attached.ok()) return attached.error();
    return found;
  };
  // The same filter as the rows, so the total counts the whole list the page is cut from.
  auto count = [&](Connection& conn) { return countRows(conn, "companies", f); };
  return readPage(cachesReady(), caches_->companies, *conns_, query, TotalRule::kRequired, rows,
                  count);
}

Result<Page<Company>> DB::ListCompanies(int64_t limit, int64_t offset, std::string_view status,
                                        std::string_view sector, std::string_view ticker,
                                        std::string_view cnpj) {
  return copyPage(SharedCompanies(limit, offset, status, sector, ticker, cnpj));
}

Result<std::optional<Company>> DB::GetCompany(int64_t id) {
  // One reader is held for both the row and its tickers. This look-up does not go through the page
  // cache.
  Lease reader = conns_->Reader();
  return oneCompany(*reader, kCompanySelect + "WHERE id = ?", id);
}

Result<std::optional<Company>> DB::GetCompanyByCNPJ(std::string_view cnpj) {
  Lease reader = conns_->Reader();
  // Compared as given: unlike the list, nothing is normalised here, so the caller passes the CNPJ
  // in its stored form.
  return oneCompany(*reader, kCompanySelect + "WHERE cnpj = ?", cnpj);
}

}  // namespace halvorin::db

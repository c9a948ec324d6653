// Whole-table scans: rows handed on one by one as they are read, for answers
// written while they are read (large lists, exports).
#include <cstdio>
#include <string>
#include <type_traits>

#include "db/connections.h"
#include "db/rows.h"
#include "db/statement.h"
#include "db/store.h"

namespace halvorin::db {

namespace {

// Prepares "SELECT <columns> FROM <table> <filter> <tail>" on a reader, binds
// the filter and then `more`, and hands each row to `sink` through `read`
// (`read(statement)`, or `read(statement, reader)` giving a Result when the
// record needs more from the same snapshot).
template <typename Record, typename Read, typename... More>
Result<> scan(Connections& conns, std::string_view columns, std::string_view table, const Filter& f,
              std::string_view tail, Read read, const DB::RowSink<Record>& sink,
              const More&... more) {
  std::string sql = "SELECT ";
  sql += columns;
  sql += " FROM ";
  sql += table;
  sql += ' ';
  sql += f.where;
  sql += ' ';
  sql += tail;
  Lease reader = conns.Reader();
  auto stmt = Statement::Prepare(*reader, sql);
  if (!stmt.ok()) return stmt.error();
  for (auto arg : f.args) stmt->Bind(arg);
  (stmt->Bind(more), ...);
  for (;;) {
    auto row = stmt->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    if constexpr (std::is_invocable_v<Read, const Statement&, Connection&>) {
      auto record = read(*stmt, *reader);
      if (!record.ok()) {
        stmt->Reset();
        return record.error();
      }
      if (!sink(*record)) break;
    } else if (!sink(read(*stmt))) {
      break;
    }
  }
  // A cached statement stopped early must not hold its read snapshot.
  stmt->Reset();
  return Ok();
}

// The inclusive date bounds of a series; an empty bound means none.
Filter dateBounds(std::string_view from, std::string_view to) {
  Filter f;
  f.AddUnlessEmpty("date >= ?", from);
  f.AddUnlessEmpty("date <= ?", to);
  return f;
}

// A company row with its trading codes, as the company lists give it.
Result<Company> readCompanyWithTickers(const Statement& s, Connection& conn) {
  std::vector<Company> one{readCompany(s)};
  if (auto attached = attachTickers(conn, one); !attached.ok()) return attached.error();
  return std::move(one.front());
}

}  // namespace

// The list statements' filters, orders and paging, with LIMIT -1 for no cap.
Result<> DB::ScanCompanies(int64_t limit, int64_t offset, std::string_view status,
                           std::string_view sector, std::string_view ticker, std::string_view cnpj,
                           const RowSink<Company>& row) {
  const std::string code = NormalizeTradingCode(ticker), digits = NormalizeCNPJ(cnpj);
  return scan(*conns_, kCompanyColumns, "companies", companyWhere(status, sector, code, digits),
              "ORDER BY name LIMIT ? OFFSET ?", readCompanyWithTickers, row, limit, offset);
}

Result<> DB::ScanFilings(int64_t limit, int64_t offset, std::string_view category,
                         std::string_view from, std::string_view to, std::string_view cnpj,
                         std::string_view ticker, const RowSink<Filing>& row) {
  const std::string digits = NormalizeCNPJ(cnpj), code = NormalizeTradingCode(ticker);
  return scan(*conns_, kFilingColumns, "filings", filingWhere(category, from, to, digits, code),
              "ORDER BY delivery_date DESC LIMIT ? OFFSET ?", readFiling, row, limit, offset);
}

Result<> DB::ScanCompanyFilings(int64_t company_id, int64_t limit, int64_t offset,
                                std::string_view category, std::string_view from,
                                std::string_view to, const RowSink<Filing>& row) {
  return scan(*conns_, kFilingColumns, "filings", filingWhere(category, from, to),
              "AND company_id = ? ORDER BY delivery_date DESC LIMIT ? OFFSET ?", readFiling, row,
              company_id, limit, offset);
}

Result<> DB::ExportCompanies(const RowSink<Company>& row) {
  return scan(*conns_, kCompanyColumns, "companies", Filter{}, "ORDER BY id",
              readCompanyWithTickers, row);
}

Result<> DB::ExportFilings(int year, const RowSink<Filing>& row) {
  if (year == 0) {
    return scan(*conns_, kFilingColumns, "filings", Filter{}, "ORDER BY id", readFiling, row);
  }
  // Delivery dates are stored as text beginning with the date: a text range.
  // Whole dates as bounds, since the column's numeric affinity would turn a
  // bare year into a number, which sorts before every text.
  char first[24], after[24];
  std::snprintf(first, sizeof first, "%04d-01-01", year);
  std::snprintf(after, sizeof after, "%04d-01-01", year + 1);
  return scan(*conns_, kFilingColumns, "filings", Filter{},
              "AND delivery_date >= ? AND delivery_date < ? ORDER BY id", readFiling, row,
              std::string_view(first), std::string_view(after));
}

Result<> DB::ExportSelic(std::string_view from, std::string_view to,
                         const RowSink<SelicRecord>& row) {
  return scan(*conns_, "id, date, daily_rate, annual_rate, target_rate", "selic_history",
              dateBounds(from, to), "ORDER BY date", readSelic, row);
}

Result<> DB::ExportCDI(std::string_view from, std::string_view to, const RowSink<CDIRecord>& row) {
  return scan(*conns_, "id, date, daily_rate, annual_rate", "cdi_history", dateBounds(from, to),
              "ORDER BY date", readCDI, row);
}

Result<> DB::ExportIPCA(std::string_view from, std::string_view to,
                        const RowSink<IPCARecord>& row) {
  return scan(*conns_, "id, date, monthly_rate, accumulated_12m", "ipca_history",
              dateBounds(from, to), "ORDER BY date", readIPCA, row);
}

Result<> DB::ExportFX(std::string_view pair, std::string_view from, std::string_view to,
                      const RowSink<FXRecord>& row) {
  Filter f;
  f.AddUnlessEmpty("pair = ?", pair);
  f.AddUnlessEmpty("date >= ?", from);
  f.AddUnlessEmpty("date <= ?", to);
  return scan(*conns_, "id, date, pair, rate", "fx_rates", f, "ORDER BY date, pair", readFX, row);
}

}  // namespace halvorin::db

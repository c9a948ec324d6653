// Full-text search over the company and filing indexes.
#include <string>
#include <vector>

#include "db/lease.h"
#include "db/rows.h"
#include "db/statement.h"
#include "db/store.h"

namespace halvorin::db {

// The query is bound exactly as received: callers get FTS5's whole syntax and
// its errors. Without ORDER BY the rows come in the index's order, ascending id.
Result<std::vector<Company>> DB::SearchCompanies(std::string_view query, int64_t limit) {
  Lease reader = conns_->Reader();
  auto stmt = Statement::Prepare(
      *reader,
      "SELECT c.id, COALESCE(c.ticker,''), c.name, c.cnpj, COALESCE(c.cvm_code,''),"
      " COALESCE(c.sector,''), c.status, c.created_at, c.updated_at\n"
      "FROM companies_fts f JOIN companies c ON f.rowid = c.id\n"
      "WHERE companies_fts MATCH ? LIMIT ?");
  if (!stmt.ok()) return stmt.error();
  stmt->Bind(query).Bind(limit);
  auto rows = collectRows<Company>(*stmt, readCompany);
  if (!rows.ok()) return rows.error();
  if (auto attached = attachTickers(*reader, *rows); !attached.ok()) return attached.error();
  return rows;
}

Result<std::vector<Filing>> DB::SearchFilings(std::string_view query, int64_t limit) {
  Lease reader = conns_->Reader();
  auto stmt = Statement::Prepare(
      *reader,
      "SELECT fi.id, fi.external_id, fi.company_id, fi.cnpj, fi.category, COALESCE(fi.type,''),"
      " COALESCE(fi.species,''),\n"
      "COALESCE(fi.subject,''), COALESCE(fi.reference_date,''), fi.delivery_date,"
      " COALESCE(fi.protocol,''),\n"
      "COALESCE(fi.version,''), COALESCE(fi.download_url,''), fi.importance, fi.created_at\n"
      "FROM filings_fts f JOIN filings fi ON f.rowid = fi.id\n"
      "WHERE filings_fts MATCH ? LIMIT ?");
  if (!stmt.ok()) return stmt.error();
  stmt->Bind(query).Bind(limit);
  return scanFilings(*stmt);
}

}  // namespace halvorin::db

// Filings: the companies' IPE filings, keyed by external id, never changed once stored.
#include <string>
#include <vector>

#include "db/cache.h"
#include "db/connections.h"
#include "db/rows.h"
#include "db/statement.h"
#include "db/store.h"

namespace halvorin::db {

namespace {

// Category, then the inclusive delivery-date bounds, compared as text with the
// stored value; an empty value means no filter.
Filter filingWhere(std::string_view category, std::string_view from, std::string_view to) {
  Filter f;
  f.AddUnlessEmpty("category = ?", category);
  f.AddUnlessEmpty("delivery_date >= ?", from);
  f.AddUnlessEmpty("delivery_date <= ?", to);
  return f;
}

}  // namespace

Filing readFiling(const Statement& s) {
  Filing f;
  f.ID = s.Int(0);
  f.ExternalID = s.Text(1);
  f.CompanyID = s.OptionalInt(2);
  f.CNPJ = s.Text(3);
  f.Category = s.Text(4);
  f.Type = s.Text(5);
  f.Species = s.Text(6);
  f.Subject = s.Text(7);
  f.ReferenceDate = s.Text(8);
  f.DeliveryDate = NormalizeDateTime(s.Text(9));
  f.Protocol = s.Text(10);
  f.Version = s.Text(11);
  f.DownloadURL = s.Text(12);
  f.Importance = s.Int(13);
  f.CreatedAt = NormalizeDateTime(s.Text(14));
  return f;
}

Result<std::vector<Filing>> scanFilings(Statement& s) { return collectRows<Filing>(s, readFiling); }

Result<int64_t> countRows(Connection& conn, std::string_view table, const Filter& filter) {
  std::string sql = "SELECT COUNT(*) FROM ";
  sql += table;
  sql += ' ';
  sql += filter.where;
  auto count = Statement::Prepare(conn, sql);
  if (!count.ok()) return count.error();
  for (auto arg : filter.args) count->Bind(arg);
  auto row = count->Step();
  if (!row.ok()) return row.error();
  return *row ? count->Int(0) : 0;
}

Result<> upsertFilingRow(Connection& conn, const Filing& f) {
  auto stmt = Statement::Prepare(
      conn,
      "INSERT INTO filings (external_id, company_id, cnpj, category, type, species, subject,"
      " reference_date, delivery_date, protocol, version, download_url, importance)\n"
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
      "ON CONFLICT(external_id) DO NOTHING");
  if (!stmt.ok()) return stmt.error();
  return stmt->Bind(f.ExternalID)
      .Bind(f.CompanyID)
      .Bind(f.CNPJ)
      .Bind(f.Category)
      .Bind(f.Type)
      .Bind(f.Species)
      .Bind(f.Subject)
      .Bind(f.ReferenceDate)
      .Bind(f.DeliveryDate)
      .Bind(f.Protocol)
      .Bind(f.Version)
      .Bind(f.DownloadURL)
      .Bind(f.Importance)
      .Run();
}

Result<> DB::UpsertFiling(const Filing& f) {
  Lease writer = conns_->Writer();
  caches_->filings.BeginWrite(true);
  Result<> result = upsertFilingRow(*writer, f);
  caches_->filings.EndWrite();
  return result;
}

Result<> DB::RebuildFilingsFTS() {
  Lease writer = conns_->Writer();
  auto stmt = Statement::Prepare(*writer, "INSERT INTO filings_fts(filings_fts) VALUES('rebuild')");
  if (!stmt.ok()) return stmt.error();
  return stmt->Run();
}

Result<Page<Filing>> DB::ListFilings(int64_t limit, int64_t offset, std::string_view category,
                                     std::string_view from, std::string_view to) {
  const ListQuery query{.list = ListQuery::List::kFilings,
                        .limit = limit,
                        .offset = offset,
                        .first = std::string(category),
                        .second = std::string(from),
                        .third = std::string(to)};
  auto read = [&](bool&) -> Result<Page<Filing>> {
    Filter f = filingWhere(category, from, to);
    Lease reader = conns_->Reader();
    Page<Filing> page;
    auto total = countRows(*reader, "filings", f);
    if (!total.ok()) return total.error();
    page.Total = *total;
    auto stmt = Statement::Prepare(
        *reader,
        "SELECT id, external_id, company_id, cnpj, category, COALESCE(type,''),"
        " COALESCE(species,''),\n"
        "COALESCE(subject,''), COALESCE(reference_date,''), delivery_date, COALESCE(protocol,''),\n"
        "COALESCE(version,''), COALESCE(download_url,''), importance, created_at\n"
        "FROM filings " +
            f.where + " ORDER BY delivery_date DESC LIMIT ? OFFSET ?");
    if (!stmt.ok()) return stmt.error();
    for (auto arg : f.args) stmt->Bind(arg);
    stmt->Bind(limit).Bind(offset);
    auto rows = scanFilings(*stmt);
    if (!rows.ok()) return rows.error();
    page.Rows = std::move(*rows);
    return page;
  };
  return cachedPage<Filing>(cachesReady(), caches_->filings, query, read);
}

Result<Page<Filing>> DB::ListFilingsByCompany(int64_t company_id, int64_t limit, int64_t offset) {
  const ListQuery query{.list = ListQuery::List::kCompanyFilings,
                        .limit = limit,
                        .offset = offset,
                        .company_id = company_id};
  auto read = [&](bool& complete) -> Result<Page<Filing>> {
    Lease reader = conns_->Reader();
    Page<Filing> page;
    // A failing count is not reported: the total stays 0 (and the page is not kept).
    complete = false;
    if (auto count =
            Statement::Prepare(*reader, "SELECT COUNT(*) FROM filings WHERE company_id = ?");
        count.ok()) {
      auto row = count->Bind(company_id).Step();
      if (row.ok() && *row) page.Total = count->Int(0);
      complete = row.ok();
    }
    auto stmt = Statement::Prepare(
        *reader,
        "SELECT id, external_id, company_id, cnpj, category, COALESCE(type,''),"
        " COALESCE(species,''),\n"
        "COALESCE(subject,''), COALESCE(reference_date,''), delivery_date, COALESCE(protocol,''),\n"
        "COALESCE(version,''), COALESCE(download_url,''), importance, created_at\n"
        "FROM filings WHERE company_id = ? ORDER BY delivery_date DESC LIMIT ? OFFSET ?");
    if (!stmt.ok()) return stmt.error();
    stmt->Bind(company_id).Bind(limit).Bind(offset);
    auto rows = scanFilings(*stmt);
    if (!rows.ok()) return rows.error();
    page.Rows = std::move(*rows);
    return page;
  };
  return cachedPage<Filing>(cachesReady(), caches_->filings, query, read);
}

// Kept as a page whose total is unused.
Result<std::vector<Filing>> DB::RecentFilings(int64_t limit) {
  const ListQuery query{.list = ListQuery::List::kRecentFilings, .limit = limit};
  auto read = [&](bool&) -> Result<Page<Filing>> {
    Lease reader = conns_->Reader();
    auto stmt = Statement::Prepare(
        *reader,
        "SELECT id, external_id, company_id, cnpj, category, COALESCE(type,''),"
        " COALESCE(species,''),\n"
        "COALESCE(subject,''), COALESCE(reference_date,''), delivery_date, COALESCE(protocol,''),\n"
        "COALESCE(version,''), COALESCE(download_url,''), importance, created_at\n"
        "FROM filings ORDER BY delivery_date DESC LIMIT ?");
    if (!stmt.ok()) return stmt.error();
    stmt->Bind(limit);
    auto rows = scanFilings(*stmt);
    if (!rows.ok()) return rows.error();
    return Page<Filing>{std::move(*rows), 0};
  };
  auto page = cachedPage<Filing>(cachesReady(), caches_->filings, query, read);
  if (!page.ok()) return page.error();
  return std::move(page->Rows);
}

Result<std::optional<Filing>> DB::GetFiling(int64_t id) {
  Lease reader = conns_->Reader();
  auto stmt = Statement::Prepare(
      *reader,
      "SELECT id, external_id, company_id, cnpj, category, COALESCE(type,''),"
      " COALESCE(species,''),\n"
      "COALESCE(subject,''), COALESCE(reference_date,''), delivery_date, COALESCE(protocol,''),\n"
      "COALESCE(version,''), COALESCE(download_url,''), importance, created_at\n"
      "FROM filings WHERE id = ?");
  if (!stmt.ok()) return stmt.error();
  auto row = stmt->Bind(id).Step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<Filing>();
  return std::optional<Filing>(readFiling(*stmt));
}

}  // namespace halvorin::db

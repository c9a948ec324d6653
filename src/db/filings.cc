// Filings: the companies' IPE filings, keyed by external id, never changed once stored.
#include <algorithm>
#include <string>
#include <vector>

#include "db/cache.h"
#include "db/connections.h"
#include "db/pages.h"
#include "db/rows.h"
#include "db/statement.h"
#include "db/store.h"

namespace halvorin::db {

// Category, then the inclusive delivery-date bounds, compared as text with the
// stored value; an empty value means no filter. `cnpj` and `ticker` as stored
// (NormalizeCNPJ, NormalizeTradingCode): the filings of that CNPJ, and those
// linked to the company holding that code. `f` may hold conditions already.
Filter filingWhere(std::string_view category, std::string_view from, std::string_view to,
                   std::string_view cnpj, std::string_view ticker, Filter f) {
  f.AddUnlessEmpty("category = ?", category);
  f.AddUnlessEmpty("delivery_date >= ?", from);
  f.AddUnlessEmpty("delivery_date <= ?", to);
  f.AddUnlessEmpty("cnpj = ?", cnpj);
  f.AddUnlessEmpty("company_id IN (SELECT company_id FROM company_tickers WHERE code = ?)", ticker);
  return f;
}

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
  // The index changes: no kept search answer outlives the rebuild.
  caches_->filings.searches.BeginWrite(true);
  Result<> result = [&]() -> Result<> {
    auto stmt =
        Statement::Prepare(*writer, "INSERT INTO filings_fts(filings_fts) VALUES('rebuild')");
    if (!stmt.ok()) return stmt.error();
    return stmt->Run();
  }();
  caches_->filings.searches.EndWrite();
  return result;
}

namespace {

// The filters of a filing list: its ListQuery key, and its WHERE clause made
// from the key (whose texts outlive the statement). A new filter adds its
// value to both, in the same order.
struct FilingFilters {
  std::string_view category, from, to, cnpj, ticker;

  std::vector<std::string> Key() const {
    return {std::string(category), std::string(from), std::string(to), NormalizeCNPJ(cnpj),
            NormalizeTradingCode(ticker)};
  }
  static Filter Where(const std::vector<std::string>& key, Filter f = {}) {
    return filingWhere(key[0], key[1], key[2], key[3], key[4], std::move(f));
  }
};

}  // namespace

namespace {

// A filing list keeps an anchor about every kAnchorSpacing rows, made by the
// first page asked for at an offset of at least kAnchoredOffset.
constexpr int64_t kAnchorSpacing = 1000;
constexpr int64_t kAnchoredOffset = 2 * kAnchorSpacing;

// One walk over the list's sort keys (its index, newest first): an anchor for
// the row at every kAnchorSpacing-th position, at the first row with its
// delivery date. None when a date is not text: seeking to a text key is then
// not the same as counting rows.
Result<std::vector<PageAnchor>> readAnchors(Connection& conn, const Filter& f) {
  auto stmt = Statement::Prepare(
      conn, "SELECT delivery_date, typeof(delivery_date) = 'text' FROM filings " + f.where +
                " ORDER BY delivery_date DESC");
  if (!stmt.ok()) return stmt.error();
  for (auto arg : f.args) stmt->Bind(arg);
  std::vector<PageAnchor> anchors;
  std::string key;
  int64_t key_start = 0;
  for (int64_t position = 0;; ++position) {
    auto row = stmt->Step();
    if (!row.ok()) return row.error();
    if (!*row) return anchors;
    if (stmt->Int(1) != 1) return std::vector<PageAnchor>{};
    std::string date = stmt->Text(0);
    if (position == 0 || date != key) {
      key = std::move(date);
      key_start = position;
    }
    if (position % kAnchorSpacing == 0 &&
        (anchors.empty() || anchors.back().position != key_start)) {
      anchors.push_back(PageAnchor{key_start, key});
    }
  }
}

// The last anchor at or before `offset`, or null.
const PageAnchor* anchorFor(const std::vector<PageAnchor>& anchors, int64_t offset) {
  auto after = std::upper_bound(anchors.begin(), anchors.end(), offset,
                                [](int64_t at, const PageAnchor& a) { return at < a.position; });
  if (after == anchors.begin()) return nullptr;
  return &*(after - 1);
}

}  // namespace

// A deep page seeks to its anchor: the rows from the anchor on are exactly
// those whose delivery date is at most the anchor's (the dates before it are
// greater, and it is at most the list's upper bound), so the page is that
// list at the offset less the anchor's position.
Result<SharedPage<Filing>> DB::SharedFilings(int64_t limit, int64_t offset,
                                             std::string_view category, std::string_view from,
                                             std::string_view to, std::string_view cnpj,
                                             std::string_view ticker) {
  const FilingFilters filters{category, from, to, cnpj, ticker};
  const ListQuery query{.list = ListQuery::List::kFilings,
                        .limit = limit,
                        .offset = offset,
                        .filters = filters.Key()};
  const Filter f = FilingFilters::Where(query.filters);
  const bool use = cachesReady();
  auto& kept_anchors = caches_->filings.anchors;
  const ListQuery unpaged = query.Unpaged();
  const uint64_t anchors_version = kept_anchors.Version();
  auto anchors = use && offset >= kAnchoredOffset ? kept_anchors.Get(unpaged) : nullptr;
  auto page = [&](Connection& conn, const PageAnchor* anchor) -> Result<std::vector<Filing>> {
    const Filter seek = anchor ? filingWhere(query.filters[0], query.filters[1], anchor->key,
                                             query.filters[3], query.filters[4])
                               : f;
    auto stmt = Statement::Prepare(conn, std::string(kFilingSelect) + seek.where +
                                             " ORDER BY delivery_date DESC LIMIT ? OFFSET ?");
    if (!stmt.ok()) return stmt.error();
    for (auto arg : seek.args) stmt->Bind(arg);
    stmt->Bind(limit).Bind(anchor ? offset - anchor->position : offset);
    return scanFilings(*stmt);
  };
  auto rows = [&](Connection& conn) -> Result<std::vector<Filing>> {
    if (anchors) {
      auto read = page(conn, anchorFor(*anchors, offset));
      // Kept anchors hold for this snapshot when no write began or ended
      // since they were looked up; else the page is read the plain way.
      if (!read.ok() || ((anchors_version & 1) == 0 && kept_anchors.Version() == anchors_version)) {
        return read;
      }
      return page(conn, nullptr);
    }
    if (use && offset >= kAnchoredOffset) {
      auto made = readAnchors(conn, f);
      if (made.ok()) {
        auto read = page(conn, anchorFor(*made, offset));
        kept_anchors.Put(anchors_version, unpaged, std::move(*made));
        return read;
      }
    }
    return page(conn, nullptr);
  };
  auto count = [&](Connection& conn) { return countRows(conn, "filings", f); };
  return readPage(use, caches_->filings, *conns_, query, TotalRule::kRequired, rows, count);
}

Result<SharedPage<Filing>> DB::SharedCompanyFilings(int64_t company_id, int64_t limit,
                                                    int64_t offset, std::string_view category,
                                                    std::string_view from, std::string_view to) {
  const FilingFilters filters{category, from, to, {}, {}};
  const ListQuery query{.list = ListQuery::List::kCompanyFilings,
                        .limit = limit,
                        .offset = offset,
                        .company_id = company_id,
                        .filters = filters.Key()};
  const Filter f =
      FilingFilters::Where(query.filters, Filter{.where = "WHERE company_id = ?", .args = {}});
  auto rows = [&](Connection& conn) -> Result<std::vector<Filing>> {
    auto stmt = Statement::Prepare(conn, std::string(kFilingSelect) + f.where +
                                             " ORDER BY delivery_date DESC LIMIT ? OFFSET ?");
    if (!stmt.ok()) return stmt.error();
    stmt->Bind(company_id);
    for (auto arg : f.args) stmt->Bind(arg);
    stmt->Bind(limit).Bind(offset);
    return scanFilings(*stmt);
  };
  // A failing count is not reported: the total stays 0 (and the page is not kept).
  auto count = [&](Connection& conn) -> Result<int64_t> {
    auto stmt = Statement::Prepare(conn, "SELECT COUNT(*) FROM filings " + f.where);
    if (!stmt.ok()) return stmt.error();
    stmt->Bind(company_id);
    for (auto arg : f.args) stmt->Bind(arg);
    auto row = stmt->Step();
    if (!row.ok()) return row.error();
    return *row ? stmt->Int(0) : 0;
  };
  return readPage(cachesReady(), caches_->filings, *conns_, query, TotalRule::kBestEffort, rows,
                  count);
}

// Kept as a page whose total is unused.
Result<SharedPage<Filing>> DB::SharedRecentFilings(int64_t limit) {
  const ListQuery query{.list = ListQuery::List::kRecentFilings, .limit = limit};
  auto rows = [&](Connection& conn) -> Result<std::vector<Filing>> {
    auto stmt = Statement::Prepare(
        conn, std::string(kFilingSelect) + "ORDER BY delivery_date DESC LIMIT ?");
    if (!stmt.ok()) return stmt.error();
    stmt->Bind(limit);
    return scanFilings(*stmt);
  };
  auto no_count = [](Connection&) -> Result<int64_t> { return 0; };
  return readPage(cachesReady(), caches_->filings, *conns_, query, TotalRule::kNone, rows,
                  no_count);
}

Result<Page<Filing>> DB::ListFilings(int64_t limit, int64_t offset, std::string_view category,
                                     std::string_view from, std::string_view to,
                                     std::string_view cnpj, std::string_view ticker) {
  return copyPage(SharedFilings(limit, offset, category, from, to, cnpj, ticker));
}

Result<Page<Filing>> DB::ListFilingsByCompany(int64_t company_id, int64_t limit, int64_t offset,
                                              std::string_view category, std::string_view from,
                                              std::string_view to) {
  return copyPage(SharedCompanyFilings(company_id, limit, offset, category, from, to));
}

Result<std::vector<Filing>> DB::RecentFilings(int64_t limit) {
  auto page = SharedRecentFilings(limit);
  if (!page.ok()) return page.error();
  return (*page)->Get().Rows;
}

Result<std::optional<Filing>> DB::GetFiling(int64_t id) {
  Lease reader = conns_->Reader();
  auto stmt = Statement::Prepare(*reader, kFilingSelect + "WHERE id = ?");
  if (!stmt.ok()) return stmt.error();
  auto row = stmt->Bind(id).Step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<Filing>();
  return std::optional<Filing>(readFiling(*stmt));
}

}  // namespace halvorin::db

// Full-text search over the company and filing indexes.
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/cache.h"
#include "db/connections.h"
#include "db/rows.h"
#include "db/statement.h"
#include "db/store.h"

namespace halvorin::db {

namespace {

// Virtual-machine steps between two looks at the clock: a look costs far less
// than the steps, and a prefix expansion still sees one every few milliseconds.
constexpr int kStepsPerLook = 1000;

// Interrupts the statements of one connection once a deadline passes, through
// SQLite's progress handler, from construction to destruction (which removes
// the handler again: the reader serves other calls after this one).
class DeadlineGuard {
 public:
  DeadlineGuard(Connection& conn, SearchDeadline deadline) : conn_(conn), deadline_(deadline) {
    if (deadline_ == SearchDeadline::max() || conn_.closed()) return;
    sqlite3_progress_handler(conn_.handle, kStepsPerLook, &DeadlineGuard::look, this);
    armed_ = true;
  }
  ~DeadlineGuard() {
    if (armed_ && !conn_.closed()) sqlite3_progress_handler(conn_.handle, 0, nullptr, nullptr);
  }
  DeadlineGuard(const DeadlineGuard&) = delete;
  DeadlineGuard& operator=(const DeadlineGuard&) = delete;

  // The failure of a search this guard cut short, in place of SQLite's own.
  Error Failure(Error failure) const {
    if (passed_) return Error{"search interrupted: time limit passed", SQLITE_INTERRUPT};
    return failure;
  }

 private:
  static int look(void* self) {
    auto* guard = static_cast<DeadlineGuard*>(self);
    if (std::chrono::steady_clock::now() < guard->deadline_) return 0;
    guard->passed_ = true;
    return 1;
  }

  Connection& conn_;
  SearchDeadline deadline_;
  bool armed_ = false;
  bool passed_ = false;
};

// The columns and join of each kind; the query is bound exactly as received:
// callers get FTS5's whole syntax and its errors. Without ORDER BY the rows
// come in the index's order, ascending id.
constexpr std::string_view kCompanySearch =
    "SELECT c.id, COALESCE(c.ticker,''), c.name, c.cnpj, COALESCE(c.cvm_code,''),"
    " COALESCE(c.sector,''), c.status, c.created_at, c.updated_at\n"
    "FROM companies_fts f JOIN companies c ON f.rowid = c.id\n"
    "WHERE companies_fts MATCH ? LIMIT ?";
constexpr std::string_view kFilingSearch =
    "SELECT fi.id, fi.external_id, fi.company_id, fi.cnpj, fi.category, COALESCE(fi.type,''),"
    " COALESCE(fi.species,''),\n"
    "COALESCE(fi.subject,''), COALESCE(fi.reference_date,''), fi.delivery_date,"
    " COALESCE(fi.protocol,''),\n"
    "COALESCE(fi.version,''), COALESCE(fi.download_url,''), fi.importance, fi.created_at\n"
    "FROM filings_fts f JOIN filings fi ON f.rowid = fi.id\n"
    "WHERE filings_fts MATCH ? LIMIT ?";

// A failure to prepare the fixed statement is the store's, never the
// expression's (which is only parsed when the statement runs): it keeps its
// text without the code IsInvalidSearchExpression looks for.
Error storeFailure(Error prepare_failure) {
  prepare_failure.code = 0;
  return prepare_failure;
}

}  // namespace

bool IsInvalidSearchExpression(const Error& e) { return e.code == SQLITE_ERROR; }
bool IsSearchTimeout(const Error& e) { return e.code == SQLITE_INTERRUPT; }

namespace {

// A search's answer: the kept one when `use` and there is one; else what
// `run()` finds, kept for the next call (at most StoreCaches::kMaxRows rows)
// unless a write began meanwhile. Failures are never kept.
template <typename Row, typename Run>
Result<SharedRows<Row>> keptSearch(
    bool use, VersionedCache<SearchQuery, KeptRows<Row>, SearchQueryHash>& cache,
    std::string_view text, int64_t limit, Run run) {
  SearchQuery key{std::string(text), limit};
  if (use) {
    if (auto kept = cache.Get(key)) return kept;
  }
  const uint64_t version = cache.Version();
  auto rows = run();
  if (!rows.ok()) return rows.error();
  auto shared = std::make_shared<const KeptRows<Row>>(std::move(*rows));
  if (use && shared->Rows().size() <= StoreCaches::kMaxRows) {
    cache.Put(version, std::move(key), shared);
  }
  return shared;
}

template <typename Row>
Result<std::vector<Row>> copyRows(const Result<SharedRows<Row>>& rows) {
  if (!rows.ok()) return rows.error();
  return (*rows)->Rows();
}

}  // namespace

Result<SharedRows<Company>> DB::SharedSearchCompanies(std::string_view query, int64_t limit,
                                                      SearchDeadline deadline) {
  return keptSearch<Company>(cachesReady(), caches_->companies.searches, query, limit,
                             [&]() -> Result<std::vector<Company>> {
                               Lease reader = conns_->Reader();
                               auto stmt = Statement::Prepare(*reader, kCompanySearch);
                               if (!stmt.ok()) return storeFailure(stmt.error());
                               DeadlineGuard guard(*reader, deadline);
                               stmt->Bind(query).Bind(limit);
                               auto rows = collectRows<Company>(*stmt, readCompany);
                               if (!rows.ok()) return guard.Failure(rows.error());
                               if (auto attached = attachTickers(*reader, *rows); !attached.ok())
                                 return attached.error();
                               return rows;
                             });
}

Result<SharedRows<Filing>> DB::SharedSearchFilings(std::string_view query, int64_t limit,
                                                   SearchDeadline deadline) {
  return keptSearch<Filing>(cachesReady(), caches_->filings.searches, query, limit,
                            [&]() -> Result<std::vector<Filing>> {
                              Lease reader = conns_->Reader();
                              auto stmt = Statement::Prepare(*reader, kFilingSearch);
                              if (!stmt.ok()) return storeFailure(stmt.error());
                              DeadlineGuard guard(*reader, deadline);
                              stmt->Bind(query).Bind(limit);
                              auto rows = scanFilings(*stmt);
                              if (!rows.ok()) return guard.Failure(rows.error());
                              return rows;
                            });
}

SharedRows<Company> DB::KeptCompanySearch(std::string_view query, int64_t limit) {
  if (!cachesReady()) return nullptr;
  return caches_->companies.searches.Get(SearchQuery{std::string(query), limit});
}

SharedRows<Filing> DB::KeptFilingSearch(std::string_view query, int64_t limit) {
  if (!cachesReady()) return nullptr;
  return caches_->filings.searches.Get(SearchQuery{std::string(query), limit});
}

Result<std::vector<Company>> DB::SearchCompanies(std::string_view query, int64_t limit,
                                                 SearchDeadline deadline) {
  return copyRows(SharedSearchCompanies(query, limit, deadline));
}

Result<std::vector<Filing>> DB::SearchFilings(std::string_view query, int64_t limit,
                                              SearchDeadline deadline) {
  return copyRows(SharedSearchFilings(query, limit, deadline));
}

}  // namespace halvorin::db

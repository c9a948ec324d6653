// What the store keeps for operations: sync outcomes, kept-answer counts and
// the count of imported rows.
#include <atomic>

#include "db/cache.h"
#include "db/connections.h"
#include "db/imported_rows.h"
#include "db/statement.h"
#include "db/store.h"

namespace halvorin::db {
namespace {

// Gathers three kinds of operational figures: a counter of imported rows held in process memory,
// one sync_status row per source in the database, and hit and miss counts read from the store's
// caches. Each sync outcome is folded into its source's row by an upsert on the writer connection,
// and the statuses are read back on a reader connection. The counter starts at zero with the
// process and is separate from the row's rows_imported: neither updates the other.
std::atomic<uint64_t> imported_rows{0};

}  // namespace

void CountImportedRows(int64_t rows) {
  // A negative count cast to uint64_t would wrap to a huge addend, so only positive ones are
  // added. Relaxed order is enough because no other data is published through the counter.
  if (rows > 0) imported_rows.fetch_add(static_cast<uint64_t>(rows), std::memory_order_relaxed);
}

uint64_t ImportedRows() { return imported_rows.load(std::memory_order_relaxed); }

Result<> DB::RecordSync(const SyncRun& run) {
  Lease writer = conns_->Writer();
  // ?2 is the ok flag as 1 or 0. A failed run inserts successes 0, failures 1 - 0 = 1 and NULL in
  // both last_success columns. On conflict the counts add up, so 5 and 2 become 5 and 3, while
  // COALESCE and the CASE keep the success time, duration and sample flag of the last good run.
  auto stmt = Statement::Prepare(
      *writer,
      "INSERT INTO sync_status (source, successes, failures, rows_imported, last_attempt_at,"
      " last_ok, last_error, last_success_at, last_success_seconds, sample)"
      " VALUES (?1, ?2, 1 - ?2, ?3, ?4, ?2, ?5, CASE WHEN ?2 THEN ?4 END, CASE WHEN ?2 THEN ?6 END,"
      " ?2 AND ?7)"
      " ON CONFLICT (source) DO UPDATE SET"
      " successes = successes + excluded.successes, failures = failures + excluded.failures,"
      " rows_imported = rows_imported + excluded.rows_imported,"
      " last_attempt_at = excluded.last_attempt_at, last_ok = excluded.last_ok,"
      " last_error = excluded.last_error,"
      " last_success_at = COALESCE(excluded.last_success_at, last_success_at),"
      " last_success_seconds = COALESCE(excluded.last_success_seconds, last_success_seconds),"
      " sample = CASE WHEN excluded.last_ok THEN excluded.sample ELSE sample END");
  if (!stmt.ok()) return stmt.error();
  return stmt->Bind(run.source)
      .Bind(int64_t{run.ok ? 1 : 0})
      .Bind(run.rows)
      .Bind(run.started_at)
      .Bind(run.ok ? std::string_view() : run.error)
      .Bind(run.seconds)
      .Bind(int64_t{run.sample ? 1 : 0})
      .Run();
}

Result<std::vector<SyncStatus>> DB::SyncStatuses() {
  Lease reader = conns_->Reader();
  auto stmt = Statement::Prepare(
      *reader,
      "SELECT source, successes, failures, rows_imported, last_attempt_at, last_ok,"
      " COALESCE(last_error, ''), last_success_at, COALESCE(last_success_seconds, 0), sample"
      " FROM sync_status ORDER BY source");
  if (!stmt.ok()) return stmt.error();
  std::vector<SyncStatus> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    out.push_back(SyncStatus{stmt->Text(0), stmt->Int(1), stmt->Int(2), stmt->Int(3),
                             stmt->OptionalDouble(4), stmt->Int(5) != 0, stmt->Text(6),
                             stmt->OptionalDouble(7), stmt->Double(8), stmt->Int(9) != 0});
  }
  return out;
}

std::vector<KeptAnswerCounts> DB::KeptAnswers() const {
  std::vector<KeptAnswerCounts> out;
  auto add = [&out](std::string_view kind, const auto& cache) {
    auto [hits, misses] = cache.HitsAndMisses();
    out.push_back(KeptAnswerCounts{kind, hits, misses});
  };
  const StoreCaches& c = *caches_;
  add("keys", c.keys);
  add("selic", c.selic);
  add("cdi", c.cdi);
  add("ipca", c.ipca);
  add("fx", c.fx);
  add("fx_pairs", c.fx_pairs);
  add("companies", c.companies);
  add("filings", c.filings);
  return out;
}

}  // namespace halvorin::db

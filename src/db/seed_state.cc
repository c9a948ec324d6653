// DB: the record of the seedings and the full-text indexes' step with their tables.
#include "db/seed_state.h"

#include "db/connections.h"
#include "db/rows.h"
#include "db/statement.h"
#include "db/store.h"

namespace halvorin::db {

namespace {

// The one integer of a one-row query (NULL reads as 0).
Result<int64_t> oneInt(Connection& conn, std::string_view sql) {
  auto stmt = Statement::Prepare(conn, sql);
  if (!stmt.ok()) return stmt.error();
  auto row = stmt->Step();
  if (!row.ok()) return row.error();
  // An aggregate such as max(id) still yields one row on an empty table, holding NULL, which Int
  // reads as 0. This branch gives the same 0 to a query with no row at all.
  if (!*row) return int64_t{0};
  return stmt->Int(0);
}

// Rows and largest id of `table`, and the same of its index's document table
// (one row per indexed row, keyed by the row's id).
Result<IndexStep> indexStep(Connection& conn, std::string_view table, std::string_view docsize) {
  // With ids 1, 2 and 5 in the table and only 1 and 2 indexed, the result is rows 3, max_id 5,
  // indexed 2 and max_indexed_id 2.
  IndexStep step;
  const std::string t(table), d(docsize);
  for (auto [sql, out] : {std::pair{"SELECT count(*) FROM " + t, &step.rows},
                          std::pair{"SELECT max(id) FROM " + t, &step.max_id},
                          std::pair{"SELECT count(*) FROM " + d, &step.indexed},
                          std::pair{"SELECT max(id) FROM " + d, &step.max_indexed_id}}) {
    auto value = oneInt(conn, sql);
    if (!value.ok()) return value.error();
    *out = *value;
  }
  return step;
}

}  // namespace

// A failed prepare or step gives the same default record as a source without a row, so callers
// cannot tell the two apart. Once a row exists, started is true and only completed depends on its
// contents.
SeedRecord DB::SeedState(std::string_view source) {
  Lease reader = conns_->Reader();
  auto stmt = Statement::Prepare(
      *reader, "SELECT completed_at IS NOT NULL FROM seed_state WHERE source = ?");
  if (!stmt.ok()) return {};
  stmt->Bind(source);
  auto row = stmt->Step();
  if (!row.ok() || !*row) return {};
  return SeedRecord{.started = true, .completed = stmt->Int(0) != 0};
}

// Starting again overwrites the earlier row and clears completed_at, so a seeding cut short reads
// as started but not completed until MarkSeedCompleted runs.
Result<> DB::MarkSeedStarted(std::string_view source) {
  Lease writer = conns_->Writer();
  auto stmt = Statement::Prepare(*writer,
                                 "INSERT INTO seed_state (source, started_at) VALUES (?, ?)"
                                 " ON CONFLICT(source) DO UPDATE SET started_at = excluded.started_at,"
                                 " completed_at = NULL");
  if (!stmt.ok()) return stmt.error();
  stmt->Bind(source).Bind(utcNowText());
  return stmt->Run();
}

// An existing row keeps its started_at. Without one, the insert uses the same moment for both
// times, which satisfies the NOT NULL on started_at.
Result<> DB::MarkSeedCompleted(std::string_view source) {
  Lease writer = conns_->Writer();
  const std::string now = utcNowText();
  auto stmt = Statement::Prepare(*writer,
                                 "INSERT INTO seed_state (source, started_at, completed_at)"
                                 " VALUES (?, ?, ?) ON CONFLICT(source) DO UPDATE SET"
                                 " completed_at = excluded.completed_at");
  if (!stmt.ok()) return stmt.error();
  stmt->Bind(source).Bind(now).Bind(now);
  return stmt->Run();
}

Result<IndexStep> DB::CompanyIndexStep() {
  Lease reader = conns_->Reader();
  return indexStep(*reader, "companies", "companies_fts_docsize");
}

Result<IndexStep> DB::FilingIndexStep() {
  Lease reader = conns_->Reader();
  return indexStep(*reader, "filings", "filings_fts_docsize");
}

}  // namespace halvorin::db

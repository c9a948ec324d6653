// Usage log retention: deleting the oldest usage_log rows in small batches.
#include "db/connections.h"
#include "db/statement.h"
#include "db/store.h"

namespace halvorin::db {

// The rows are looked for by id, from the oldest: a range of the primary key,
// so a batch costs what it deletes however long the log is. Rows are written
// in time order, so once the oldest rows are too new, every later one is.
Result<int64_t> DB::PruneUsageLog(std::string_view before, int64_t batch) {
  Lease writer = conns_->Writer();
  auto stmt = Statement::Prepare(
      *writer,
      "DELETE FROM usage_log WHERE id < (SELECT MIN(id) FROM usage_log) + ? AND created_at < ?");
  if (!stmt.ok()) return stmt.error();
  if (auto run = stmt->Bind(batch).Bind(before).Run(); !run.ok()) return run.error();
  return writer->Changes();
}

}  // namespace halvorin::db

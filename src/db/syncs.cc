// The time of each source's last synchronisation (source_syncs).
#include "db/connections.h"
#include "db/rows.h"
#include "db/statement.h"
#include "db/store.h"

namespace halvorin::db {

// Keeps one source_syncs row per source, holding the time of its latest sync and its sample flag:
// recording a sync overwrites both with the current time and the new flag, so no history remains,
// and the listing returns the rows in source order.
Result<> DB::RecordSync(std::string_view source, bool sample) {
  Lease writer = conns_->Writer();
  auto stmt = Statement::Prepare(*writer,
                                 "INSERT INTO source_syncs (source, synced_at, sample) VALUES (?,?,?)"
                                 " ON CONFLICT(source) DO UPDATE SET synced_at = excluded.synced_at,"
                                 " sample = excluded.sample");
  if (!stmt.ok()) return stmt.error();
  return stmt->Bind(source).Bind(utcNowText()).Bind(sample ? 1 : 0).Run();
}

Result<std::vector<SourceSync>> DB::ListSyncs() {
  Lease reader = conns_->Reader();
  auto stmt = Statement::Prepare(
      *reader, "SELECT source, synced_at, sample FROM source_syncs ORDER BY source");
  if (!stmt.ok()) return stmt.error();
  // The flag is stored as 1 or 0, and any non-zero value reads back as true.
  return collectRows<SourceSync>(*stmt, [](const Statement& s) {
    return SourceSync{s.Text(0), s.Text(1), s.Int(2) != 0};
  });
}

}  // namespace halvorin::db

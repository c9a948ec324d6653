// RecordedSync: each sync's outcome, kept in the store for metrics and readiness.
#include <chrono>
#include <exception>

#include "db/store.h"
#include "ingest/scheduler.h"
#include "log/log.h"

namespace halvorin::ingest {

Result<> RecordedSync(db::DB& database, std::string_view source,
                      const std::function<Result<>(db::DB&)>& sync, bool sample) {
  const auto wall = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  const uint64_t rows_before = db::ImportedRows();
  Result<> result = Ok();
  try {
    result = sync(database);
  } catch (const std::exception& e) {
    result = Error{e.what()};
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  db::SyncRun run{
      .source = source,
      .ok = result.ok(),
      .error = result.ok() ? std::string_view() : std::string_view(result.error().message),
      .started_at = std::chrono::duration<double>(wall.time_since_epoch()).count(),
      .seconds = took.count(),
      // One sync runs at a time, so the rows stored meanwhile are its own.
      .rows = static_cast<int64_t>(db::ImportedRows() - rows_before),
      .sample = sample,
  };
  if (auto recorded = database.RecordSync(run); !recorded.ok()) {
    log::Warn("failed to record sync", {{"source", source}, {"error", recorded.error()}});
  }
  return result;
}

}  // namespace halvorin::ingest

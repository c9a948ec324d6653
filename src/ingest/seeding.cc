// The first start's seeding: what is owed, the record of it, and the indexes.
#include "ingest/seeding.h"

#include <functional>
#include <string>

#include "ingest/bcb.h"
#include "ingest/cancel.h"
#include "ingest/cvm.h"
#include "ingest/scheduler.h"
#include "log/log.h"

namespace halvorin::ingest {

namespace {

// One seeded source: its record's name, its table's emptiness, how it is
// seeded, and its lines.
struct Source {
  const char* record;
  const char* label;
  bool empty;
  const char* empty_line;  // when its table is empty
  Result<> (*fetch)(db::DB&);
  const char* failure_line;
};

// Seeds `source` when it is owed a seeding; a table filled without a record
// of its seeding gets one.
void seedIfOwed(db::DB& database, const Source& source) {
  const db::SeedRecord state = database.SeedState(source.record);
  if (source.empty) {
    log::Info(source.empty_line);
  } else if (state.started && !state.completed) {
    log::Warn("an earlier seeding did not complete, seeding again", {{"source", source.label}});
  } else {
    if (!state.started) (void)database.MarkSeedCompleted(source.record);
    return;
  }
  auto noteRecordFailure = [&](const Result<>& marked) {
    if (!marked.ok()) {
      log::Warn("failed to record the seeding",
                {{"source", source.label}, {"error", marked.error()}});
    }
  };
  noteRecordFailure(database.MarkSeedStarted(source.record));
  // Recorded like a scheduled sync, for metrics, readiness and the home page.
  if (auto r = RecordedSync(database, source.record, source.fetch); !r.ok()) {
    log::Error(source.failure_line, {{"error", r.error()}});
    return;
  }
  noteRecordFailure(database.MarkSeedCompleted(source.record));
}

// Rebuilds an index whose table holds other rows than it indexes.
void keepIndexInStep(const char* index, const Result<db::IndexStep>& step,
                     const std::function<Result<>()>& rebuild) {
  if (!step.ok() || step->InStep()) return;
  log::Warn("search index out of step with its table, rebuilding",
            {{"index", index}, {"rows", step->rows}, {"indexed", step->indexed}});
  if (auto rebuilt = rebuild(); !rebuilt.ok()) {
    log::Error("failed to rebuild the search index", {{"index", index}, {"error", rebuilt.error()}});
  }
}

}  // namespace

StartupSeeding::StartupSeeding(db::DB& database, std::chrono::nanoseconds limit) {
  thread_ = std::thread([this, &database] {
    run(database);
    {
      std::lock_guard<std::mutex> held(mu_);
      done_ = true;
    }
    done_cv_.notify_all();
  });
  std::unique_lock<std::mutex> held(mu_);
  if (limit.count() <= 0) {
    done_cv_.wait(held, [this] { return done_; });
    return;
  }
  if (!done_cv_.wait_for(held, limit, [this] { return done_; })) {
    log::Warn("seeding goes on past SEED_TIME_LIMIT: listening meanwhile", {{"limit", limit}});
  }
}

StartupSeeding::~StartupSeeding() {
  if (thread_.joinable()) thread_.join();
}

void StartupSeeding::run(db::DB& database) {
  seedIfOwed(database, {"bcb", "BCB", database.IsMarketEmpty(),
                        "database is empty, seeding BCB data...", FetchAllBCB,
                        "failed to seed BCB data"});
  seedIfOwed(database, {"cvm", "CVM", database.IsEmpty(), "no companies found, seeding CVM data...",
                        FetchAllCVM, "failed to seed CVM data"});
  // A seeding cut short before its rebuild, or rows written by hand, leave an
  // index behind its table; shutdown does not wait for a rebuild.
  if (IngestCancelled()) return;
  keepIndexInStep("companies_fts", database.CompanyIndexStep(),
                  [&] { return database.RebuildCompaniesFTS(); });
  keepIndexInStep("filings_fts", database.FilingIndexStep(),
                  [&] { return database.RebuildFilingsFTS(); });
}

}  // namespace halvorin::ingest

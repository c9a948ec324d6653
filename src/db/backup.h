// Backup: a whole copy of a live database, made in steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"

namespace halvorin::db {

struct BackupOptions {
  // Pages copied per step (4 MiB at the default page size) and the pause
  // after each, so the copy's reads and writes come in short bursts beside
  // the service's.
  int pages_per_step = 1024;
  std::chrono::milliseconds pause{10};
  // Called after each step with the pages copied so far and the total (tests).
  std::function<void(int64_t done, int64_t total)> on_step = nullptr;
};

struct BackupReport {
  int64_t pages = 0;
  int64_t page_size = 0;
  int64_t steps = 0;
  std::chrono::nanoseconds took{0};
};

// Copies the database at `source` (it may be in use by the service, which
// keeps writing meanwhile) to `dest` with SQLite's online backup API, in
// steps, from one read snapshot: the copy is the database as it was when the
// backup began. In WAL mode the snapshot never holds a writer up. The copy
// is written to "<dest>.partial", checked with PRAGMA integrity_check (it
// must answer "ok"), switched to the rollback journal (a file that stands
// alone), synced and then renamed to `dest`, replacing any file there; on
// any failure `dest` is left as it was and the partial file removed.
// Errors: "backup: ..." (a missing source, `dest` naming the source itself,
// a SQLite failure, "integrity check: ...").
Result<BackupReport> Backup(const std::string& source, const std::string& dest,
                            const BackupOptions& options = {});

}  // namespace halvorin::db

// UsagePruner: keeps the raw usage log to its retention period.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "db/store.h"

namespace halvorin::db {

// UsagePruner deletes usage_log rows older than the retention period, on a
// thread of its own: once at start and then every `interval`, in batches of
// kBatchRows rows, each its own statement on the writer with a pause after
// it, so a write queued behind the pruner waits for one batch at most. The
// key and day counters are never pruned. A retention of zero (or less) keeps
// every row and starts no thread. The store must outlive the pruner.
class UsagePruner {
 public:
  static constexpr int64_t kBatchRows = 2000;

  UsagePruner(DB& db, std::chrono::nanoseconds retention,
              std::chrono::nanoseconds interval = std::chrono::minutes(1));
  UsagePruner(const UsagePruner&) = delete;
  UsagePruner& operator=(const UsagePruner&) = delete;
  ~UsagePruner() { Stop(); }

  // Ends the thread after the batch in progress. Idempotent.
  void Stop();

  // One round now, on the calling thread: batches until no row older than
  // the retention period is left (or Stop). Answers the rows deleted; a
  // failing batch ends the round with a WARN line. Nothing without a retention.
  int64_t PruneNow();

 private:
  void loop();
  // Waits `d` unless stopped first; false once stopped.
  bool sleepFor(std::chrono::nanoseconds d);

  DB& db_;
  const std::chrono::nanoseconds retention_, interval_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace halvorin::db

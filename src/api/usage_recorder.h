// UsageRecorder: writes the usage of keyed requests in batches, off the request path.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/records.h"
#include "db/store.h"

namespace halvorin::api {

// UsageRecorder owns a writer thread and a reporting thread. Record may be
// called from any number of threads (the I/O threads among them) and never
// waits for the store: it adds the request to counters kept in memory per key
// and day (requests_today, requests_month, last_request_at, usage_daily),
// which are never dropped, and queues its usage_log row while the queued rows
// hold less than `queue_bytes`; past that the row is dropped and counted. The
// writer writes counters and rows in one transaction per batch; while the
// store is locked by another process (or fails otherwise) it keeps both and
// tries again after a pause, and only a row SQLite itself refuses is written
// alone (and, refused again, counted). Once a second at most, the reporting
// thread logs what was lost since its last line: ERROR "usage events lost"
// with "events" and "error". Stop writes what it can within `drain_time`.
class UsageRecorder {
 public:
  struct Options {
    // Memory the queued usage_log rows may take (some 100 bytes each).
    size_t queue_bytes = 256 * 1024 * 1024;
    // Rows written per transaction at most.
    size_t max_batch = 4096;
    // How long the writer lets events gather before it writes a batch that is
    // not full: every commit takes the store's one writer.
    std::chrono::milliseconds linger{20};
    // How long Stop keeps trying to write what is left.
    std::chrono::milliseconds drain_time{5000};
    // The longest pause between two attempts while the store refuses writes.
    std::chrono::milliseconds longest_pause{200};
  };

  // Starts the threads. `db` must outlive Stop (or the destructor).
  explicit UsageRecorder(db::DB& db);
  UsageRecorder(db::DB& db, Options options);
  ~UsageRecorder();  // Stop()
  UsageRecorder(const UsageRecorder&) = delete;
  UsageRecorder& operator=(const UsageRecorder&) = delete;

  // Counts one request and queues its row; never waits for the store. After
  // Stop the request is counted as lost (logged at once).
  void Record(db::UsageEvent event);

  // Writes what is queued within drain_time, logs at ERROR what could not be
  // written, then ends the threads. Idempotent; safe to call from several
  // threads (later callers wait for the first to finish).
  void Stop();

  // Usage rows waiting, written and lost since the start (metrics).
  struct Totals {
    size_t queued = 0;
    uint64_t written = 0, lost = 0;
  };
  Totals Counts() const;

 private:
  using CountKey = std::pair<int64_t, std::string>;  // key id, day

  void run();
  void report();
  // Writes the counters and one batch of rows; false when the store refused
  // to write them (they are put back).
  bool writeOnce();
  void noteLost(size_t events, const std::string& cause);  // caller holds mu_
  static size_t rowBytes(const db::UsageEvent& e);

  db::DB& db_;
  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;                  // the writer: work, or stop
  std::condition_variable report_;                // the reporter: stop
  std::map<CountKey, db::UsageCount> counts_;     // guarded by mu_
  std::deque<std::vector<db::UsageEvent>> rows_;  // guarded by mu_: batches of max_batch
  size_t queued_rows_ = 0;                        // guarded by mu_
  size_t queued_bytes_ = 0;                       // guarded by mu_
  bool stopping_ = false;                         // guarded by mu_
  bool finished_ = false;                         // guarded by mu_: the writer has left
  std::string last_error_;                        // guarded by mu_: the store's last refusal
  std::map<std::string, size_t> lost_;            // guarded by mu_: cause -> events, unreported
  std::atomic<uint64_t> written_total_{0};
  std::atomic<uint64_t> lost_total_{0};
  std::once_flag stop_once_;
  std::thread writer_;
  std::thread reporter_;
};

}  // namespace halvorin::api

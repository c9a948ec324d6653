// UsageRecorder: writes the usage of keyed requests in batches, off the request path.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "db/records.h"
#include "db/store.h"

namespace halvorin::api {

// UsageRecorder owns one background thread that drains a bounded queue of
// usage events and writes each batch through DB::RecordUsage (one transaction).
// Record may be called from any number of threads and never waits long: when
// the queue stays full (the store cannot keep up, or waits for a lock another
// process holds), Record waits at most `full_wait` for room, then drops the
// event. Every event that is not stored, dropped or in a batch the store
// refused, is counted in an ERROR line "usage events lost" with the number
// under "events" and the cause under "error"; a refused batch counts whole,
// though the store's one-by-one fallback may have stored some of it. Stop
// writes everything queued.
class UsageRecorder {
 public:
  struct Options {
    // Events waiting at most: about 100 bytes each, some tenths of a second
    // of the heaviest keyed load.
    size_t capacity = 65536;
    // Events written per transaction at most: at the heaviest keyed load
    // (some 300,000 requests/s) about one commit per 3 ms.
    size_t max_batch = 1024;
    // How long the writer lets events gather before it writes a batch that is
    // not full: every commit takes the store's one connection, so few large
    // transactions leave it free for requests far more than many small ones.
    std::chrono::milliseconds linger{20};
    // How long Record waits for room in a full queue before it drops the event.
    std::chrono::milliseconds full_wait{10};
  };

  // Starts the writer thread. `db` must outlive Stop (or the destructor).
  explicit UsageRecorder(db::DB& db);
  UsageRecorder(db::DB& db, Options options);
  ~UsageRecorder();  // Stop()
  UsageRecorder(const UsageRecorder&) = delete;
  UsageRecorder& operator=(const UsageRecorder&) = delete;

  // Queues one event, waiting at most `full_wait` while the queue is full.
  // After Stop the event is written at once on the caller's thread.
  void Record(db::UsageEvent event);

  // Writes everything queued, then ends the thread. Idempotent; safe to call
  // from several threads (later callers wait for the first to finish).
  void Stop();

  // The largest number of events that were ever waiting at once (tests).
  size_t HighWater() const;

  // Events waiting now, and written and lost since the start (metrics).
  struct Totals {
    size_t queued = 0;
    uint64_t written = 0, lost = 0;
  };
  Totals Counts() const;

 private:
  void run();
  void write(std::vector<db::UsageEvent>& batch);

  db::DB& db_;
  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  // The queue, in batches of at most max_batch events: Record appends to the
  // last, the writer takes the first whole, so neither holds mu_ for longer
  // than a few moves. Written batches come back as `spare` for reuse.
  std::deque<std::vector<db::UsageEvent>> batches_;  // guarded by mu_
  std::vector<db::UsageEvent> spare_;                // guarded by mu_
  size_t queued_ = 0;                                // guarded by mu_: events in batches_
  bool stopping_ = false;                            // guarded by mu_
  bool finished_ = false;                            // guarded by mu_: the writer thread has left
  size_t high_water_ = 0;                            // guarded by mu_
  size_t dropped_ = 0;                               // guarded by mu_: dropped, not yet reported
  std::atomic<uint64_t> written_total_{0};
  std::atomic<uint64_t> lost_total_{0};
  std::once_flag stop_once_;
  std::thread thread_;
};

}  // namespace halvorin::api

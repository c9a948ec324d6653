// UsageRecorder: writes the usage of keyed requests in batches, off the request path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "db/records.h"
#include "db/store.h"

namespace halvorin::api {

// UsageRecorder owns one background thread that drains a bounded queue of
// usage events and writes each batch through DB::RecordUsage (one transaction).
// Record may be called from any number of threads. Nothing queued is dropped:
// a full queue makes Record wait for room, and Stop writes everything queued.
class UsageRecorder {
 public:
  struct Options {
    size_t capacity = 4096;  // events waiting at most; Record blocks beyond it
    size_t max_batch = 256;  // events written per transaction at most
    // How long the writer lets events gather before it writes a batch that is
    // not full: every commit takes the store's one connection, so few large
    // transactions leave it free for requests far more than many small ones.
    std::chrono::milliseconds linger{20};
  };

  // Starts the writer thread. `db` must outlive Stop (or the destructor).
  explicit UsageRecorder(db::DB& db);
  UsageRecorder(db::DB& db, Options options);
  ~UsageRecorder();  // Stop()
  UsageRecorder(const UsageRecorder&) = delete;
  UsageRecorder& operator=(const UsageRecorder&) = delete;

  // Queues one event, waiting while the queue is full. After Stop the event is
  // written at once on the caller's thread. A failed write is not reported.
  void Record(db::UsageEvent event);

  // Writes everything queued, then ends the thread. Idempotent; safe to call
  // from several threads (later callers wait for the first to finish).
  void Stop();

  // The largest number of events that were ever waiting at once (tests).
  size_t HighWater() const;

 private:
  void run();
  void write(std::vector<db::UsageEvent>& batch);

  db::DB& db_;
  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<db::UsageEvent> queue_;  // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  bool finished_ = false;             // guarded by mu_: the writer thread has left
  size_t high_water_ = 0;             // guarded by mu_
  std::once_flag stop_once_;
  std::thread thread_;
};

}  // namespace halvorin::api

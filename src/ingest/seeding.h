// The first start's seeding of both sources, its record in the store, and the
// full-text indexes' upkeep at start-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "db/store.h"

namespace halvorin::ingest {

// The default of SEED_TIME_LIMIT.
inline constexpr std::chrono::minutes kSeedTimeLimit{10};

// StartupSeeding runs the seedings a start owes, on a thread of its own. A
// source is owed one when its table is empty (selic_history, companies) or
// when its last seeding began and never reached its end (the process was
// killed, the power went, the download failed): that one is redone, with a
// WARN line saying so. Each seeding is recorded in the store as it begins and
// when it ends (a failed one is logged as before and stays owed). A table
// filled before the record existed counts as seeded. Then each full-text
// index out of step with its table is rebuilt, with a WARN line.
class StartupSeeding {
 public:
  // Starts the work and waits for it at most `limit` (zero: no limit). Past
  // it, a WARN line says the service listens while the seeding goes on.
  StartupSeeding(db::DB& database, std::chrono::nanoseconds limit);
  // Waits for the thread: cancel ingestion first (CancelIngest) to cut it short.
  ~StartupSeeding();
  StartupSeeding(const StartupSeeding&) = delete;
  StartupSeeding& operator=(const StartupSeeding&) = delete;

 private:
  void run(db::DB& database);

  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace halvorin::ingest

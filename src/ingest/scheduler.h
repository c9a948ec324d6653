// The background re-synchronisation: the stop channel, StartScheduler and the
// task that runs it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "db/store.h"

namespace halvorin::ingest {

// The period used when SYNC_INTERVAL does not parse, or is not positive.
inline constexpr std::chrono::nanoseconds kDefaultSyncInterval = std::chrono::minutes(30);

// SYNC_INTERVAL as a duration ("90s", "1h30m", "1.5h", "0"); kDefaultSyncInterval
// when it does not parse (silently) or parses to zero or less (logged at Warn:
// a scheduler needs a positive period).
std::chrono::nanoseconds SyncIntervalFromSetting(std::string_view text);

// Runs `sync` for `source` (one of db::kSyncSources) and records how it
// ended in the store (RecordSync: result, start, duration, rows stored, and
// `sample` when it loads the sample files); returns what `sync` returned. A
// failure to record is logged at Warn.
Result<> RecordedSync(db::DB& database, std::string_view source,
                      const std::function<Result<>(db::DB&)>& sync, bool sample = false);

// A one-shot signal that carries no value: closed once, at shutdown, and never
// reopened. Safe to share between threads.
class StopChannel {
 public:
  void Close();
  bool Closed() const;
  // Waits until `deadline` or until the channel is closed; true when closed.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
};

// Re-synchronises every `interval` (positive), counted from the call, until
// `stop` is closed: on each tick "scheduled sync starting", FetchAllBCB, then
// FetchAllCVM whatever the first gave, each failure logged at Error
// ("scheduled BCB sync failed", "scheduled CVM sync failed"). The first sync
// comes one interval after the call, never at once. Ticks falling during a sync
// are not queued: at most one is pending, so a sync that outlasts the interval
// is followed at once by exactly one more, and later ticks keep the schedule.
// `stop` is seen at the next wait; when it and a tick are both due, stop wins.
// Blocks; run it on a task of its own. The store must stay open meanwhile.
// `after_sync`, when given, is called on the scheduler's thread after each sync.
void StartScheduler(db::DB& database, std::chrono::nanoseconds interval, StopChannel& stop,
                    const std::function<void()>& after_sync = {});

// StartScheduler on a thread of its own, with its stop channel.
class SchedulerTask {
 public:
  SchedulerTask(db::DB& database, std::chrono::nanoseconds interval,
                std::function<void()> after_sync = {});
  ~SchedulerTask();  // Stop, then waits for the thread
  SchedulerTask(const SchedulerTask&) = delete;
  SchedulerTask& operator=(const SchedulerTask&) = delete;

  // Closes the stop channel and cancels ingestion (CancelIngest), so a sync in
  // progress ends within about a second, its rows so far kept. Any thread;
  // calling it again changes nothing.
  void Stop();

  std::chrono::nanoseconds Interval() const { return interval_; }

 private:
  std::chrono::nanoseconds interval_;
  StopChannel stop_;
  std::thread thread_;
};

namespace detail {

// The scheduler's loop with the sync left to the caller (tests).
void runSchedule(std::chrono::nanoseconds interval, StopChannel& stop,
                 const std::function<void()>& sync);

}  // namespace detail
}  // namespace halvorin::ingest

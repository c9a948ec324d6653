#include "ingest/scheduler.h"

#include <algorithm>
#include <exception>

#include "config/config.h"
#include "ingest/bcb.h"
#include "ingest/cancel.h"
#include "ingest/cvm.h"
#include "log/log.h"

namespace halvorin::ingest {

std::chrono::nanoseconds SyncIntervalFromSetting(std::string_view text) {
  auto parsed = config::ParseDuration(text);
  if (!parsed) return kDefaultSyncInterval;
  if (parsed->count() <= 0) {
    log::Warn("sync interval must be positive, using the default",
              {{"value", text}, {"default", kDefaultSyncInterval}});
    return kDefaultSyncInterval;
  }
  return *parsed;
}

void StopChannel::Close() {
  {
    std::lock_guard<std::mutex> held(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool StopChannel::Closed() const {
  std::lock_guard<std::mutex> held(mu_);
  return closed_;
}

bool StopChannel::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> held(mu_);
  return cv_.wait_until(held, deadline, [this] { return closed_; });
}

namespace detail {

void runSchedule(std::chrono::nanoseconds interval, StopChannel& stop,
                 const std::function<void()>& sync) {
  using Clock = std::chrono::steady_clock;
  // A century stands for any longer period: it keeps the clock arithmetic in range.
  interval = std::min<std::chrono::nanoseconds>(interval, std::chrono::hours(24 * 365 * 100));
  const Clock::time_point start = Clock::now();
  // The ticker fires at start + k * interval. A tick that falls while a sync
  // runs stays pending (one at most), so `next` is the first tick not taken.
  Clock::time_point next = start + interval;
  while (!stop.WaitUntil(next)) {
    // Take the tick; the next one is the first after now: ticks missed
    // meanwhile beyond the pending one are dropped.
    const auto elapsed = Clock::now() - start;
    next = start + (elapsed / interval + 1) * interval;
    sync();
  }
}

}  // namespace detail

void StartScheduler(db::DB& database, std::chrono::nanoseconds interval, StopChannel& stop,
                    const std::function<void()>& after_sync) {
  detail::runSchedule(interval, stop, [&database, &after_sync] {
    log::Info("scheduled sync starting");
    try {
      if (auto bcb = RecordedSync(database, "bcb", FetchAllBCB); !bcb.ok()) {
        log::Error("scheduled BCB sync failed", {{"error", bcb.error()}});
      }
      if (auto cvm = RecordedSync(database, "cvm", FetchAllCVM); !cvm.ok()) {
        log::Error("scheduled CVM sync failed", {{"error", cvm.error()}});
      }
    } catch (const std::exception& e) {  // out of memory, say: the schedule goes on
      log::Error("scheduled sync failed", {{"error", e.what()}});
    }
    if (after_sync) after_sync();
  });
}

SchedulerTask::SchedulerTask(db::DB& database, std::chrono::nanoseconds interval,
                             std::function<void()> after_sync)
    : interval_(interval),
      thread_([this, &database, interval, after_sync = std::move(after_sync)] {
        StartScheduler(database, interval, stop_, after_sync);
      }) {}

SchedulerTask::~SchedulerTask() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void SchedulerTask::Stop() {
  stop_.Close();
  CancelIngest();
}

}  // namespace halvorin::ingest

// UsagePruner: the retention timer and its rounds of batches.
#include "db/usage_pruner.h"

#include <ctime>
#include <string>

#include "log/log.h"

namespace halvorin::db {

namespace {

// The pause after each batch: the writer is free for other writes meanwhile.
constexpr auto kPause = std::chrono::milliseconds(5);

// `when` as the log's created_at text: YYYY-MM-DD HH:MM:SS, UTC.
std::string logTime(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  // The reentrant form fills a local struct, since PruneNow may run on the pruner's thread and on
  // a caller's thread at once.
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &utc);
  return buf;
}

}  // namespace

UsagePruner::UsagePruner(DB& db, std::chrono::nanoseconds retention,
                         std::chrono::nanoseconds interval)
    : db_(db), retention_(retention), interval_(interval) {
  // Started in the constructor body, when the mutex, the condition variable and stopping_ already
  // exist for loop() to use.
  if (retention_.count() > 0) thread_ = std::thread([this] { loop(); });
}

void UsagePruner::Stop() {
  {
    // Setting the flag under mu_ keeps sleepFor from testing it, missing the notification and then
    // waiting out the full interval.
    std::lock_guard<std::mutex> held(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool UsagePruner::sleepFor(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> held(mu_);
  return !wake_.wait_for(held, d, [this] { return stopping_; });
}

int64_t UsagePruner::PruneNow() {
  if (retention_.count() <= 0) return 0;
  const auto now = std::chrono::system_clock::now();
  const std::string before =
      logTime(now - std::chrono::duration_cast<std::chrono::system_clock::duration>(retention_));
  int64_t deleted = 0;
  for (;;) {
    auto batch = db_.PruneUsageLog(before, kBatchRows);
    if (!batch.ok()) {
      log::Warn("usage log pruning failed", {{"error", batch.error()}, {"deleted", deleted}});
      break;
    }
    deleted += *batch;
    // A short batch does not end the round, because gaps in the ids can make one; only an empty
    // batch does. With contiguous ids, 4500 old rows take batches of 2000, 2000, 500 and 0.
    if (*batch == 0 || !sleepFor(kPause)) break;
  }
  if (deleted > 0) log::Info("usage log pruned", {{"rows", deleted}, {"before", before}});
  return deleted;
}

void UsagePruner::loop() {
  do {
    PruneNow();
  } while (sleepFor(interval_));
}

}  // namespace halvorin::db

/*
 * Answers a readiness probe by turning sync records into a list of reasons for not being ready.
 * The handler reads the sync statuses on each request and keeps no results between calls. A failed
 * read gives one reason and skips the per-source checks; otherwise each required source adds at
 * most one, and an empty list means ready.
 */
#include "api/readiness.h"

#include <string>
#include <vector>

#include "json/writer.h"
#include "log/log.h"

namespace halvorin::api {
namespace {

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string durationText(double seconds) {
  return log::FormatDuration(std::chrono::seconds(static_cast<int64_t>(seconds < 0 ? 0 : seconds)));
}

}  // namespace

http::HandlerFunc Readiness(db::DB& db, std::chrono::nanoseconds sync_interval,
                            std::function<double()> now) {
  if (!now) now = unixNow;
  // In seconds, to match the clock: an interval of 30 minutes gives 1800 × 3 = 5400. Zero turns
  // the age check off below.
  const double limit = std::chrono::duration<double>(sync_interval).count() * kReadySyncIntervals;
  // Holds db by reference, so the store must outlive the handler.
  return [&db, limit, now = std::move(now)](http::Context& c) -> Result<> {
    std::vector<std::string> reasons;
    auto statuses = db.SyncStatuses();  // the read that shows the store answers
    if (!statuses.ok()) {
      reasons.push_back("store: " + statuses.error().message);
    } else {
      const double at = now();
      for (std::string_view source : db::kSyncSources) {
        const db::SyncStatus* st = nullptr;
        for (const auto& s : *statuses) {
          if (s.source == source) st = &s;
        }
        std::string reason(source);
        if (st == nullptr || !st->last_success_at) {
          reason += ": no successful sync";
        } else if (limit > 0 && at - *st->last_success_at > limit) {
          reason += ": last successful sync " + durationText(at - *st->last_success_at) +
                    " ago, more than " + std::to_string(kReadySyncIntervals) + " sync intervals (" +
                    durationText(limit) + ")";
        } else {
          continue;
        }
        // Reached just for a source already found stale or never synced: a failed last attempt
        // alone does not make the service unready while the last success is recent enough.
        if (st != nullptr && !st->last_ok && !st->last_error.empty()) {
          reason += " (last attempt failed: " + st->last_error + ")";
        }
        reasons.push_back(std::move(reason));
      }
    }
    if (reasons.empty()) return c.JSON(200, R"({"status":"ready"})");
    std::string joined;
    for (const auto& r : reasons) {
      if (!joined.empty()) joined += "; ";
      joined += r;
    }
    json::Writer w(joined.size() + 48);
    w.BeginObject().Field("status", "not ready").Field("reason", joined).EndObject();
    return c.JSON(503, w.Take());
  };
}

}  // namespace halvorin::api

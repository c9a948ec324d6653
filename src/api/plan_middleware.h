// The plan middleware: key authentication, plan gating, per-caller token
// buckets and usage recording of keyed requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "api/bucket_store.h"
#include "api/usage_recorder.h"
#include "db/plans.h"
#include "db/store.h"
#include "http/context.h"

namespace halvorin::api {

// The clocks the middleware reads. Empty functions mean the system clocks:
// steady_clock for elapsed times (refill, latency, idle test), system_clock for
// the X-RateLimit-Reset header and the time a request is recorded at.
struct PlanClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::chrono::system_clock::time_point()> wall;
};

// X-RateLimit-Reset on admission: `now` + 60 s in whole Unix seconds.
int64_t AdmissionReset(std::chrono::system_clock::time_point now);

// X-RateLimit-Reset on refusal: `now` + 60/rate_limit s (whole nanoseconds) in
// whole Unix seconds; `now` + 60 s when the rate limit is zero or less.
int64_t RefusalReset(std::chrono::system_clock::time_point now, int64_t rate_limit);

// The 429 "retry_after" text: seconds per token with one decimal ("2.0s" for
// 30/min); "60.0s" when the rate limit is zero or less.
std::string RetryAfter(int64_t rate_limit);

// The Retry-After header of a 429: the seconds per token, rounded up to a
// whole second ("2" for 30/min, "1" for 100/min); "60" when the rate limit is
// zero or less.
std::string RetryAfterSeconds(int64_t rate_limit);

// The plan gate's 403 body: {"current_plan", "error": "plan_restricted",
// "message", "upgrade_url": "/pricing"}.
std::string PlanRestrictedBody(std::string_view plan, std::string_view message);

// The 403 body of a plan without the feature a path needs: the plan gate's
// shape with the plan table's "Your <Plan> plan does not include <what>.".
std::string FeatureRestrictedBody(std::string_view plan, std::string_view plan_name,
                                  std::string_view feature);

// The API key a request presents: "X-API-Key", or when that is empty the rest
// of an "Authorization" value that begins with exactly "Bearer "; "" when none.
std::string_view RequestAPIKey(const http::Context& c);

// PlanMiddleware is one stage of the chain, shared by every request thread.
// It owns the bucket store, the bucket sweeper thread and the usage recorder. Create it with
// NewPlanMiddleware; Stop it before the store closes.
class PlanMiddleware : public std::enable_shared_from_this<PlanMiddleware> {
 public:
  // Buckets idle longer than kIdleLimit are removed every kSweepInterval.
  static constexpr std::chrono::seconds kSweepInterval{300};
  static constexpr std::chrono::seconds kIdleLimit{600};
  // Requests per minute of a caller without a key: the free plan's.
  static constexpr int64_t kAnonymousRateLimit = db::planRateLimit(db::kFreePlan);

  // An empty bucket map, the sweeper started and the recorder running.
  // `db` must outlive Stop().
  // `buckets` holds the token buckets: an in-process map when null.
  static std::shared_ptr<PlanMiddleware> NewPlanMiddleware(
      db::DB& db, PlanClock clock = {}, UsageRecorder::Options usage = {},
      std::shared_ptr<BucketStore> buckets = nullptr);
  ~PlanMiddleware();  // Stop()
  PlanMiddleware(const PlanMiddleware&) = delete;
  PlanMiddleware& operator=(const PlanMiddleware&) = delete;

  // The chain stage; it keeps this middleware alive.
  http::HandlerFunc Stage();

  // Ends the sweeper and writes the queued usage recordings (see
  // UsageRecorder::Stop). Idempotent.
  void Stop();

  // Removes the buckets whose last check is more than kIdleLimit before `now`
  // (exactly kIdleLimit stays). The sweeper calls it; tests call it directly.
  void Sweep(std::chrono::steady_clock::time_point now);

  // The bucket stored under `bucket_key` ("key:<digest>" or a client IP), if any
  // (tests).
  std::optional<TokenBucket> Bucket(std::string_view bucket_key) const;

  // Buckets held now, and the usage recorder's counts (metrics).
  size_t BucketCount() const;
  UsageRecorder::Totals UsageCounts() const { return recorder_.Counts(); }

 private:
  PlanMiddleware(db::DB& db, PlanClock clock, UsageRecorder::Options usage,
                 std::shared_ptr<BucketStore> buckets);
  Result<> handle(http::Context& c);
  void sweepLoop();

  db::DB& db_;
  PlanClock clock_;
  UsageRecorder recorder_;

  std::shared_ptr<BucketStore> buckets_;

  std::mutex sweep_mu_;
  std::condition_variable sweep_cv_;
  bool stop_sweeper_ = false;  // guarded by sweep_mu_
  std::thread sweeper_;
  std::once_flag stop_once_;
};

// Same as PlanMiddleware::NewPlanMiddleware.
std::shared_ptr<PlanMiddleware> NewPlanMiddleware(db::DB& db, PlanClock clock = {},
                                                  UsageRecorder::Options usage = {},
                                                  std::shared_ptr<BucketStore> buckets = nullptr);

}  // namespace halvorin::api

// The plan middleware's request handling, token buckets and bucket sweeper.
#include "api/plan_middleware.h"

#include <cstdio>
#include <utility>

#include "api/plan_catalogue.h"
#include "db/plans.h"
#include "json/writer.h"
#include "log/log.h"

namespace halvorin::api {

namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr std::string_view kInvalidKeyBody =
    R"({"error":"invalid API key","message":"The provided API key is not valid or has been deactivated."})";

constexpr std::string_view kStoreBusyBody = R"({"error":"store busy, try again"})";

// Paths answered without a key, never limited or recorded.
bool isPublicPath(std::string_view path) {
  // Four of these are whole-path matches, so "/pricing/" is not public; the plans entry is a
  // prefix and takes in what lies below it.
  return path == "/health" || path == "/docs" || path == "/docs/openapi.yaml" ||
         path == "/pricing" || path.starts_with("/api/v1/plans");
}

int64_t unixSeconds(system_clock::time_point t) {
  // floor rounds towards the past even before 1970, where a plain duration_cast would round
  // towards zero.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string restrictedBody(std::string_view plan, std::string_view plan_name) {
  return PlanRestrictedBody(plan, db::planLacksMessage(plan_name, db::kEndpointWhat));
}

std::string rateLimitedBody(std::string_view plan, std::string_view plan_name, int64_t rate_limit) {
  json::Writer w;
  w.BeginObject()
      .Field("error", "rate_limit_exceeded")
      .Field("limit", rate_limit)
      .Field("message", "Rate limit of " + std::to_string(rate_limit) +
                            " requests/minute exceeded for " + std::string(plan_name) + " plan.")
      .Field("plan", plan)
      .Field("retry_after", RetryAfter(rate_limit))
      .Field("upgrade_url", "/pricing")
      .EndObject();
  return w.Take();
}

}  // namespace

std::string PlanRestrictedBody(std::string_view plan, std::string_view message) {
  json::Writer w;
  w.BeginObject()
      .Field("current_plan", plan)
      .Field("error", "plan_restricted")
      .Field("message", message)
      .Field("upgrade_url", "/pricing")
      .EndObject();
  return w.Take();
}

int64_t AdmissionReset(system_clock::time_point now) {
  return unixSeconds(now + std::chrono::seconds(60));
}

int64_t RefusalReset(system_clock::time_point now, int64_t rate_limit) {
  // A limit of zero or less never refills: the next look is a minute ahead.
  if (rate_limit <= 0) return AdmissionReset(now);
  const double rate = static_cast<double>(rate_limit) / 60.0;
  // At 100/min the rate is 1.667 tokens a second, so the wait is 600,000,000 ns; the sum is then
  // floored, and a refusal at 10.7 s reports 11.
  const auto wait = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
  return unixSeconds(now + std::chrono::duration_cast<system_clock::duration>(wait));
}

std::string RetryAfter(int64_t rate_limit) {
  // Both branches give seconds per token: 7/min gives 8.571, printed as "8.6s".
  const double per_token = rate_limit <= 0 ? 60.0 : 1.0 / (static_cast<double>(rate_limit) / 60.0);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1fs", per_token);
  return buf;
}

std::string RetryAfterSeconds(int64_t rate_limit) {
  if (rate_limit <= 0) return "60";
  // Adding rate_limit - 1 before the integer division rounds up: for 7/min, 66 / 7 gives 9, where
  // 60 / 7 would give 8 and send the client back too early.
  return std::to_string((60 + rate_limit - 1) / rate_limit);
}

std::string FeatureRestrictedBody(std::string_view plan, std::string_view plan_name,
                                  std::string_view feature) {
  // The label itself stands in when no gate carries it, so the message still names something.
  std::string_view what = feature;
  for (const db::FeatureGate& g : db::kFeatureGates) {
    if (g.Feature == feature) what = g.What;
  }
  return PlanRestrictedBody(plan, db::planLacksMessage(plan_name, what));
}

std::string_view RequestAPIKey(const http::Context& c) {
  std::string_view key = c.Header("X-API-Key");
  if (!key.empty()) return key;
  std::string_view auth = c.Header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The result is a view, not a copy, so it must not be kept beyond the request. A bare "Bearer "
  // gives an empty key, which handle treats as no key at all.
  if (auth.starts_with(kBearer)) return auth.substr(kBearer.size());
  return {};
}

std::shared_ptr<PlanMiddleware> PlanMiddleware::NewPlanMiddleware(
    db::DB& db, PlanClock clock, UsageRecorder::Options usage,
    std::shared_ptr<BucketStore> buckets) {
  Plans();  // the catalogue is built before the first request
  // The constructor is private, so make_shared cannot call it; the object still has to be owned by
  // a shared_ptr, because Stage uses shared_from_this.
  std::shared_ptr<PlanMiddleware> m(
      new PlanMiddleware(db, std::move(clock), usage, std::move(buckets)));
  // The thread starts only once the object is complete. It gets a raw pointer because an owning
  // one would keep the count above zero and the destructor, which stops the loop, would never run.
  // Stop joins the thread before the members go away.
  m->sweeper_ = std::thread([raw = m.get()] { raw->sweepLoop(); });
  return m;
}

std::shared_ptr<PlanMiddleware> NewPlanMiddleware(db::DB& db, PlanClock clock,
                                                  UsageRecorder::Options usage,
                                                  std::shared_ptr<BucketStore> buckets) {
  return PlanMiddleware::NewPlanMiddleware(db, std::move(clock), usage, std::move(buckets));
}

PlanMiddleware::PlanMiddleware(db::DB& db, PlanClock clock, UsageRecorder::Options usage,
                               std::shared_ptr<BucketStore> buckets)
    : db_(db),
      clock_(std::move(clock)),
      recorder_(db, usage),
      buckets_(buckets ? std::move(buckets) : std::make_shared<LocalBucketStore>()) {
  // With both clocks filled in here, the rest of the class calls them without testing for empty
  // functions.
  if (!clock_.monotonic) clock_.monotonic = [] { return steady_clock::now(); };
  if (!clock_.wall) clock_.wall = [] { return system_clock::now(); };
}

PlanMiddleware::~PlanMiddleware() { Stop(); }

http::HandlerFunc PlanMiddleware::Stage() {
  return [self = shared_from_this()](http::Context& c) { return self->handle(c); };
}

void PlanMiddleware::Stop() {
  // An explicit Stop is followed by the destructor's; call_once lets the second pass through, and
  // makes a concurrent caller wait until the first has finished.
  std::call_once(stop_once_, [this] {
    {
      // The flag changes under the mutex so that the sweeper cannot test it, miss the notification
      // and then sleep out a whole interval while the join below waits.
      std::lock_guard<std::mutex> held(sweep_mu_);
      stop_sweeper_ = true;
    }
    sweep_cv_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
    recorder_.Stop();
  });
}

void PlanMiddleware::Sweep(steady_clock::time_point now) { buckets_->Sweep(now, kIdleLimit); }

size_t PlanMiddleware::BucketCount() const { return buckets_->Count(); }

std::optional<TokenBucket> PlanMiddleware::Bucket(std::string_view bucket_key) const {
  return buckets_->Bucket(bucket_key);
}

void PlanMiddleware::sweepLoop() {
  std::unique_lock<std::mutex> held(sweep_mu_);
  // wait_for returns the predicate's value: false after a full interval, which runs a sweep, and
  // true on stop, which ends the loop. The predicate is also tested before sleeping, so a stop
  // that came first is not missed.
  while (!sweep_cv_.wait_for(held, kSweepInterval, [this] { return stop_sweeper_; })) {
    // The mutex is released during the sweep so that Stop can set its flag meanwhile; wait_for
    // needs it held again.
    held.unlock();
    Sweep(clock_.monotonic());
    held.lock();
  }
}

Result<> PlanMiddleware::handle(http::Context& c) {
  // The path as sent: prefix tests see case, escapes and trailing slashes.
  const std::string_view path = c.Path();
  if (isPublicPath(path)) {
    c.SetHeader("X-Plan", "free");
    return c.Next();
  }

  const std::string_view api_key = RequestAPIKey(c);
  // This owner must live to the end of the function: for a keyed request `plan` is a view into the
  // record's Plan.
  std::shared_ptr<const db::APIKey> record;
  std::string_view plan = "free";
  int64_t rate_limit = kAnonymousRateLimit;
  std::string bucket_key;
  if (!api_key.empty()) {
    auto found = db_.Keys().SharedAPIKey(api_key);
    if (!found.ok()) {
      // Only a key the store reports as absent is answered 401; other failures become a retryable
      // 503, so clients do not discard a good key.
      if (db::IsNoRows(found.error())) return c.JSON(401, std::string(kInvalidKeyBody));
      // The store could not tell: the key may well be valid.
      log::Error("api key look-up failed", {{"path", path}, {"error", found.error()}});
      c.SetHeader("Retry-After", "1");
      return c.JSON(503, std::string(kStoreBusyBody));
    }
    record = std::move(*found);
    plan = record->Plan;
    rate_limit = record->RateLimit;
    // The "key:" prefix keeps a key's bucket apart from the buckets stored under plain client
    // addresses.
    bucket_key = "key:" + record->Key;
  } else {
    bucket_key = c.ClientIP();
  }

  // A plan id outside the catalogue is gated and named as the free plan.
  const PlanConfig* cfg = FindPlan(plan);
  // Only the gating entry falls back: `plan` keeps the stored id for the headers and bodies, and
  // rate_limit stays the record's. The catalogue must contain "free", since cfg is dereferenced
  // without a test.
  if (cfg == nullptr) cfg = FindPlan("free");
  // A path that needs a feature is gated on it alone, whatever the prefixes.
  if (auto feature = RequiredFeature(path); !feature.empty()) {
    if (!HasFeature(*cfg, feature)) {
      return c.JSON(403, FeatureRestrictedBody(plan, cfg->Name, feature));
    }
  } else if (!isEndpointAllowed(path, cfg->Endpoints)) {
    return c.JSON(403, restrictedBody(plan, cfg->Name));
  }

  // The charge comes after the key check and the plan gates, so requests refused there spend no
  // token. bucket_key is moved from here and must not be read below.
  const BucketDecision decision =
      buckets_->Charge(std::move(bucket_key), rate_limit, clock_.monotonic());

  c.SetHeader("X-RateLimit-Limit", std::to_string(rate_limit));
  if (!decision.admitted) {
    c.SetHeader("X-RateLimit-Remaining", "0");
    c.SetHeader("X-RateLimit-Reset", std::to_string(RefusalReset(clock_.wall(), rate_limit)));
    // The header takes whole seconds and the body one decimal: at 100/min they say "1" and "0.6s".
    c.SetHeader("Retry-After", RetryAfterSeconds(rate_limit));
    c.SetHeader("X-Plan", plan);
    return c.JSON(429, rateLimitedBody(plan, cfg->Name, rate_limit));
  }
  c.SetHeader("X-RateLimit-Remaining", std::to_string(decision.remaining));
  c.SetHeader("X-RateLimit-Reset", std::to_string(AdmissionReset(clock_.wall())));
  c.SetHeader("X-Plan", plan);

  // The wall clock dates the usage event, while the monotonic one times it, so a clock adjustment
  // cannot distort the latency. Key look-up and charging are already over and are not included.
  const auto wall_start = clock_.wall();
  const auto start = clock_.monotonic();
  Result<> result = c.Next();
  // Usage is stored by key id, so a request without a key has nothing to be recorded under.
  if (!record) return result;

  // An error of the rest of the chain (a path without a route, say) is
  // answered later by the error handler with its own status: record that one.
  int status = c.StatusCode();
  // An error with status 404 is recorded as 404, one with status 0 as 500.
  if (!result.ok()) status = result.error().status != 0 ? result.error().status : 500;
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonic() - start);
  // The latency was cut to whole milliseconds, so 1.9 ms is recorded as 1. The result is returned
  // unchanged afterwards, leaving an error for the error handler.
  recorder_.Record(db::UsageEvent{record->ID, std::string(path), status, latency.count(),
                                  c.ClientIP(), wall_start});
  return result;
}

}  // namespace halvorin::api

// The token bucket rule and the in-process bucket store.
#include "api/bucket_store.h"

#include <limits>
#include <utility>

#include "base/spin.h"

namespace halvorin::api {

namespace {

using std::chrono::steady_clock;

// Seconds as a double: whole seconds plus the nanosecond remainder.
double seconds(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// Truncates toward zero, saturating where an int64 cannot hold the value.
int64_t truncateTokens(double tokens) {
  if (tokens >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (tokens <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(tokens);
}

}  // namespace

BucketDecision ChargeBucket(TokenBucket& bucket, int64_t rate_limit, steady_clock::time_point now) {
  const double limit = static_cast<double>(rate_limit);
  const double rate = limit / 60.0;  // tokens per second
  double elapsed = seconds(now - bucket.last_check);
  if (elapsed < 0) elapsed = 0;  // the monotonic clock does not go back; an injected one might
  bucket.tokens += elapsed * rate;
  if (bucket.tokens > limit) bucket.tokens = limit;
  bucket.last_check = now;
  if (bucket.tokens < 1) return BucketDecision{false, 0};
  bucket.tokens -= 1;
  return BucketDecision{true, truncateTokens(bucket.tokens)};
}

BucketDecision LocalBucketStore::Charge(std::string bucket_key, int64_t rate_limit,
                                        steady_clock::time_point now) {
  auto held = LockSpinning(mu_);
  auto [it, inserted] = buckets_.try_emplace(std::move(bucket_key),
                                             TokenBucket{static_cast<double>(rate_limit), now});
  return ChargeBucket(it->second, rate_limit, now);
}

void LocalBucketStore::Sweep(steady_clock::time_point now, std::chrono::seconds idle) {
  std::lock_guard<std::mutex> held(mu_);
  std::erase_if(buckets_,
                [now, idle](const auto& entry) { return now - entry.second.last_check > idle; });
}

std::optional<TokenBucket> LocalBucketStore::Bucket(std::string_view bucket_key) const {
  std::lock_guard<std::mutex> held(mu_);
  auto it = buckets_.find(std::string(bucket_key));
  if (it == buckets_.end()) return std::nullopt;
  return it->second;
}

size_t LocalBucketStore::Count() const {
  std::lock_guard<std::mutex> held(mu_);
  return buckets_.size();
}

}  // namespace halvorin::api

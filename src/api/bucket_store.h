// BucketStore: where the per-caller token buckets live. The plan middleware
// charges a bucket per request and never learns whether the buckets are this
// process's own or shared between nodes.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace halvorin::api {

// One caller's bucket: requests still allowed (fractional) and when it was
// last refilled.
struct TokenBucket {
  double tokens = 0;
  std::chrono::steady_clock::time_point last_check;
};

// What charging a bucket decided; `remaining` is the truncated token count
// after the deduction (0 on refusal).
struct BucketDecision {
  bool admitted = false;
  int64_t remaining = 0;
};

// Refills `bucket` for the time since its last check at rate_limit/60 tokens
// per second, capped at rate_limit, then takes one token when at least one is
// there. A refusal keeps the refilled fractional count. A rate limit of zero or
// less refuses every request.
BucketDecision ChargeBucket(TokenBucket& bucket, int64_t rate_limit,
                            std::chrono::steady_clock::time_point now);

// The buckets of every caller, charged from any thread.
class BucketStore {
 public:
  virtual ~BucketStore() = default;
  // Charges one request to the bucket under `bucket_key` ("key:<digest>" or a
  // client IP), made full at `rate_limit` when it is new (see ChargeBucket).
  virtual BucketDecision Charge(std::string bucket_key, int64_t rate_limit,
                                std::chrono::steady_clock::time_point now) = 0;
  // Forgets the buckets whose last check is more than `idle` before `now`.
  virtual void Sweep(std::chrono::steady_clock::time_point now, std::chrono::seconds idle) = 0;
  // The bucket kept under `bucket_key`, if any (tests).
  virtual std::optional<TokenBucket> Bucket(std::string_view bucket_key) const = 0;
  // How many callers' buckets this node holds now (metrics).
  virtual size_t Count() const = 0;
};

// The buckets in this process's memory, under one mutex.
class LocalBucketStore final : public BucketStore {
 public:
  BucketDecision Charge(std::string bucket_key, int64_t rate_limit,
                        std::chrono::steady_clock::time_point now) override;
  void Sweep(std::chrono::steady_clock::time_point now, std::chrono::seconds idle) override;
  std::optional<TokenBucket> Bucket(std::string_view bucket_key) const override;
  size_t Count() const override;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, TokenBucket> buckets_;  // guarded by mu_
};

}  // namespace halvorin::api

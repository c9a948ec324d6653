// RedisBucketStore: token buckets shared by every node through Redis.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "api/bucket_store.h"

struct redisContext;

namespace halvorin::api {

// The bucket of each caller lives in Redis, refilled at rate/60 tokens per
// second up to the rate, as in one process. A node takes tokens in small
// leases (a few seconds' share of the rate at most) and admits requests from
// its lease without a round trip; Redis counts what each node holds, and the
// bucket's cap is the rate less what is held, so the requests admitted in any
// window, summed over the nodes, never exceed what one bucket would admit.
// A lease unused for a second goes back. A refusal is kept until the next
// token is due, so refused floods make no round trips either. A node that
// dies keeps its lease out of the bucket until Redis forgets it (5 s).
//
// While Redis cannot be reached, each node limits on its own at
// rate / `nodes` (WARN once), tries Redis again once a second, and goes back
// to the shared buckets when it answers (INFO).
class RedisBucketStore final : public BucketStore {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 6379;
    std::string password;
    int db = 0;
    int64_t nodes = 1;
    std::chrono::milliseconds timeout{200};
    std::chrono::milliseconds retry{1000};
    std::chrono::milliseconds lease_idle{1000};
  };

  // Parses "redis://[:password@]host[:port][/db]"; nullopt when it is not one.
  static std::optional<Options> ParseURL(std::string_view url);

  explicit RedisBucketStore(Options options);
  ~RedisBucketStore() override;
  RedisBucketStore(const RedisBucketStore&) = delete;
  RedisBucketStore& operator=(const RedisBucketStore&) = delete;

  BucketDecision Charge(std::string bucket_key, int64_t rate_limit,
                        std::chrono::steady_clock::time_point now) override;
  void Sweep(std::chrono::steady_clock::time_point now, std::chrono::seconds idle) override;
  std::optional<TokenBucket> Bucket(std::string_view bucket_key) const override;
  // The leases held, and the buckets kept alone while Redis is out of reach.
  size_t Count() const override;

  // Whether the last exchange with Redis worked (tests).
  bool Shared() const { return shared_.load(); }

 private:
  struct Lease {
    int64_t tokens = 0;  // held here, unspent
    double remote = 0;   // the bucket's tokens at the last exchange
    int64_t rate = 0;
    std::chrono::steady_clock::time_point used;             // last charged
    std::chrono::steady_clock::time_point refused_until{};  // no token due before
  };
  struct Taken {
    int64_t got = 0;
    double remote = 0;
  };

  // The script's exchange: hold `keep`, give back `give`, take up to `want`.
  std::optional<Taken> exchange(const std::string& key, int64_t rate, int64_t keep, int64_t give,
                                int64_t want);
  bool connectLocked();  // caller holds redis_mu_
  void noteDown(const std::string& error);
  void returnLoop();
  int64_t leaseSize(int64_t rate) const;

  const Options options_;
  const std::string node_;  // this process's name in the buckets
  std::atomic<bool> shared_{true};

  std::mutex redis_mu_;
  redisContext* redis_ = nullptr;                     // guarded by redis_mu_
  std::chrono::steady_clock::time_point next_try_{};  // guarded by redis_mu_
  bool warned_ = false;                               // guarded by redis_mu_

  mutable std::mutex mu_;
  std::unordered_map<std::string, Lease> leases_;  // guarded by mu_
  LocalBucketStore alone_;                         // while Redis is out of reach

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_
  std::thread returner_;
};

}  // namespace halvorin::api

#include "metrics/counters.h"

#include <array>

namespace halvorin::metrics {
namespace {

// Slots of padding before and after each shard's counters, so that two
// shards never share a cache line.
constexpr size_t kPad = 8;

std::atomic<uint64_t> next_id{1};

// The calling thread's shards of the last few ShardedCounters it added to.
struct CacheEntry {
  uint64_t id = 0;
  std::atomic<uint64_t>* shard = nullptr;
};
constexpr size_t kCacheEntries = 8;
thread_local std::array<CacheEntry, kCacheEntries> tls_cache{};
thread_local size_t tls_next = 0;

}  // namespace

ShardedCounters::ShardedCounters(size_t size) : id_(next_id.fetch_add(1)), size_(size) {}

ShardedCounters::~ShardedCounters() = default;

std::atomic<uint64_t>* ShardedCounters::local() {
  for (const CacheEntry& e : tls_cache) {
    if (e.id == id_) return e.shard;
  }
  return attach();
}

std::atomic<uint64_t>* ShardedCounters::attach() {
  std::atomic<uint64_t>* shard;
  {
    std::lock_guard<std::mutex> held(mu_);
    auto [it, fresh] = by_thread_.try_emplace(std::this_thread::get_id(), nullptr);
    if (fresh) {
      // Value-initialised: every counter starts at zero.
      shards_.push_back(std::make_unique<std::atomic<uint64_t>[]>(size_ + 2 * kPad));
      it->second = shards_.back().get() + kPad;
    }
    shard = it->second;
  }
  tls_cache[tls_next] = CacheEntry{id_, shard};
  tls_next = (tls_next + 1) % kCacheEntries;
  return shard;
}

std::vector<uint64_t> ShardedCounters::Sum() const {
  std::vector<uint64_t> sum(size_, 0);
  std::lock_guard<std::mutex> held(mu_);
  for (const auto& shard : shards_) {
    for (size_t i = 0; i < size_; ++i) {
      sum[i] += shard[kPad + i].load(std::memory_order_relaxed);
    }
  }
  return sum;
}

}  // namespace halvorin::metrics

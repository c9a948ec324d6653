// ShardedCounters: counters that request threads bump without a lock, summed
// when scraped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace halvorin::metrics {

// ShardedCounters holds `size` counters for each thread that adds to them.
// A thread writes only its own shard (a relaxed load and store: no lock, no
// shared cache line), so Add costs a few instructions once the thread has its
// shard; its first Add takes a lock to create it. Sum adds the shards up,
// those of threads that have ended included. Safe to share between threads;
// it must outlive every Add.
class ShardedCounters {
 public:
  explicit ShardedCounters(size_t size);
  ~ShardedCounters();
  ShardedCounters(const ShardedCounters&) = delete;
  ShardedCounters& operator=(const ShardedCounters&) = delete;

  size_t size() const { return size_; }

  // Adds `n` to counter `index` (below size()).
  void Add(size_t index, uint64_t n = 1) {
    std::atomic<uint64_t>& slot = local()[index];
    slot.store(slot.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

  // Each counter summed over every thread's shard.
  std::vector<uint64_t> Sum() const;

 private:
  std::atomic<uint64_t>* local();
  std::atomic<uint64_t>* attach();

  const uint64_t id_;  // unique for the process's life: the threads' caches key on it
  const size_t size_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<std::atomic<uint64_t>[]>> shards_;           // guarded by mu_
  std::unordered_map<std::thread::id, std::atomic<uint64_t>*> by_thread_;  // guarded by mu_
};

}  // namespace halvorin::metrics

// The full-text search budget: how long one search may run and how many run
// at once, and the gate that admits them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "config/config.h"

namespace halvorin::api {

// Defaults of the budget.
inline constexpr std::chrono::seconds kSearchTimeLimit{1};

struct SearchSettings {
  // Past this a search is interrupted and answered 503; zero: no limit.
  std::chrono::nanoseconds time_limit = kSearchTimeLimit;
  // Searches running at once, and searches that may wait for a turn (for at
  // most time_limit, or a second when there is none); the rest answer 503.
  size_t concurrency = 2;
  size_t waiting = 2;
};

// SEARCH_TIME_LIMIT and SEARCH_CONCURRENCY as Load gave them, for a server
// with `workers` worker threads: the concurrency defaults to half of them (at
// least one), and every other worker thread may hold a search waiting for a
// turn, so that many cheap searches at once wait briefly instead of being
// refused (searches beyond those queue for a worker thread like every worker
// route). A value that does not parse, or is negative (a concurrency below 1),
// keeps its default with a WARN line.
SearchSettings SearchSettingsFrom(const config::Config& cfg, unsigned workers);

// SearchGate admits at most `concurrency` searches at once; up to `waiting`
// more wait for a turn. Safe to share between threads.
class SearchGate {
 public:
  explicit SearchGate(size_t concurrency, size_t waiting)
      : concurrency_(concurrency), waiting_limit_(waiting) {}

  // A turn, held until the object goes; empty when refused.
  class Turn {
   public:
    Turn() = default;
    explicit Turn(SearchGate* gate) : gate_(gate) {}
    Turn(Turn&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (gate_ != nullptr) gate_->leave();
    }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    SearchGate* gate_ = nullptr;
  };

  // A turn at once when one is free; otherwise waits for one until
  // `deadline`, unless `waiting` others already wait. Empty: refused.
  Turn Enter(std::chrono::steady_clock::time_point deadline);

 private:
  void leave();

  const size_t concurrency_;
  const size_t waiting_limit_;
  std::mutex mu_;
  std::condition_variable freed_;
  size_t running_ = 0;  // guarded by mu_
  size_t waiting_ = 0;  // guarded by mu_
};

}  // namespace halvorin::api

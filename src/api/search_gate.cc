// The full-text search budget: settings and the gate.
#include "api/search_gate.h"

#include <algorithm>

#include "base/parse.h"
#include "log/log.h"

namespace halvorin::api {

// Sizes the search budget from the settings and the worker count, and hands out turns against it.
// Enter counts a search in, at once or after a wait, and the Turn it returns calls leave when
// destroyed, which wakes one waiter. Both counts change only under mu_.
SearchSettings SearchSettingsFrom(const config::Config& cfg, unsigned workers) {
  SearchSettings s;
  s.time_limit = config::DurationSetting("SEARCH_TIME_LIMIT", cfg.SearchTimeLimit, kSearchTimeLimit);
  const size_t default_concurrency = std::max(1u, workers / 2);
  s.concurrency = default_concurrency;
  if (!cfg.SearchConcurrency.empty()) {
    auto parsed = ParseSignedInt(cfg.SearchConcurrency);
    if (parsed && *parsed >= 1) {
      s.concurrency = static_cast<size_t>(*parsed);
    } else {
      log::Warn("invalid search concurrency, using the default",
                {{"setting", "SEARCH_CONCURRENCY"},
                 {"value", cfg.SearchConcurrency},
                 {"default", static_cast<int64_t>(default_concurrency)}});
    }
  }
  // With 8 workers the default is 4 running and 4 waiting. A configured concurrency above the
  // worker count gives 0, as the unsigned subtraction would wrap.
  s.waiting = workers > s.concurrency ? workers - s.concurrency : 0;
  return s;
}

SearchGate::Turn SearchGate::Enter(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> held(mu_);
  if (running_ < concurrency_) {
    ++running_;
    return Turn(this);
  }
  if (waiting_ >= waiting_limit_) return Turn();
  ++waiting_;
  // The condition is checked again at the deadline, so a turn freed just then is still taken.
  bool free = freed_.wait_until(held, deadline, [this] { return running_ < concurrency_; });
  --waiting_;
  if (!free) return Turn();
  ++running_;
  return Turn(this);
}

void SearchGate::leave() {
  {
    std::lock_guard<std::mutex> held(mu_);
    --running_;
  }
  freed_.notify_one();
}

}  // namespace halvorin::api

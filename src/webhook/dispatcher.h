// The webhook dispatcher: signed POSTs of the outbox's deliveries, in order per
// subscription, many subscriptions at once, retried with exponential back-off.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "db/store.h"
#include "db/webhooks.h"

namespace halvorin::webhook {

// A receiver must answer within this, connecting included.
inline constexpr std::chrono::seconds kDeliveryTimeout{10};
// The first retry's delay; each later one doubles it.
inline constexpr std::chrono::seconds kDefaultRetryDelay{10};
// Retries after the first attempt; a delivery whose last retry fails is
// marked failed (10 s doubling: about 11 hours in all).
inline constexpr int64_t kMaxRetries = 12;
// Transfers in flight at once, one per subscription at most.
inline constexpr size_t kMaxInFlight = 256;

// The delay before retry `attempt` (1 for the first retry): `first` doubled
// attempt - 1 times.
std::chrono::milliseconds RetryDelay(std::chrono::milliseconds first, int64_t attempt);

// Dispatcher runs on one thread of its own (Run) and drives every transfer
// through one libcurl multi handle, so a slow receiver holds only its own
// subscription's queue. Each subscription has at most one delivery in flight,
// its oldest pending one: deliveries arrive in order, at least once (one cut
// short by a stop is sent again after a restart). Wake and Stop may be called
// from any thread.
class Dispatcher {
 public:
  Dispatcher(db::DB& db, std::chrono::milliseconds retry_delay);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Delivers until Stop; transfers still in flight then are dropped.
  void Run();
  // New deliveries were queued: look at the outbox now.
  void Wake();
  void Stop();

 private:
  struct Transfer;
  void refresh(int64_t now_ms);
  void start(const db::WebhookDelivery& d);
  db::WebhookOutcome finish(Transfer& t, int curl_code, int64_t now_ms);

  db::WebhookStore store_;
  const std::chrono::milliseconds retry_delay_;
  void* multi_ = nullptr;  // CURLM*
  std::atomic<bool> stop_{false};
  std::atomic<bool> wake_{true};
  std::map<int64_t, std::unique_ptr<Transfer>> in_flight_;  // by subscription; Run's thread only
  int64_t next_due_ms_ = 0;  // when a backed-off head is due; Run's thread only
  // Subscriptions whose last outcome is not written yet: their next delivery
  // waits for it. Run's thread only.
  std::set<int64_t> unrecorded_;
};

}  // namespace halvorin::webhook

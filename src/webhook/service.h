// WebhookService: the event producer and the dispatcher, each on a thread of
// its own, for the life of the service.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "db/store.h"
#include "webhook/dispatcher.h"
#include "webhook/events.h"

namespace halvorin::webhook {

struct WebhookOptions {
  std::chrono::milliseconds retry_delay = kDefaultRetryDelay;
  // How often new filings are looked for between syncs.
  std::chrono::milliseconds poll_interval = std::chrono::seconds(1);
};

// WEBHOOK_RETRY_DELAY (a duration; one that does not parse, is zero or
// negative keeps the default with a WARN line) and WEBHOOK_ALLOW_PRIVATE
// ("1" allows private addresses, set process-wide here).
WebhookOptions WebhookOptionsFromSettings(const config::Config& cfg);

// Starts both threads at once. New filings are announced within a poll
// interval of being stored; new market rows when NotifySync says a sync (or
// the seeding) has ended. Stop before the store closes. Any thread.
class WebhookService {
 public:
  WebhookService(db::DB& db, WebhookOptions options);
  ~WebhookService();  // Stop
  WebhookService(const WebhookService&) = delete;
  WebhookService& operator=(const WebhookService&) = delete;

  // A sync has ended: announce what it stored, market series included.
  void NotifySync();
  // Ends production between batches and delivery at once (transfers in flight
  // stay pending in the store), then joins both threads. Idempotent.
  void Stop();

 private:
  void produceLoop();

  const WebhookOptions options_;
  EventProducer producer_;
  Dispatcher dispatcher_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool sync_ended_ = false;  // guarded by mu_
  std::thread producer_thread_;
  std::thread dispatcher_thread_;
};

}  // namespace halvorin::webhook

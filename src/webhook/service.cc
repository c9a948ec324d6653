/*
 * Runs event production and delivery on two background threads and turns the settings into their
 * options. The producer loop polls for new rows and wakes the dispatcher after a round that queued
 * deliveries. NotifySync and Stop reach the loop through flags and a condition variable, and
 * market rows are looked for only once a sync has ended.
 */
#include "webhook/service.h"

#include <exception>

#include "api/webhook_rules.h"
#include "log/log.h"

namespace halvorin::webhook {

WebhookOptions WebhookOptionsFromSettings(const config::Config& cfg) {
  WebhookOptions out;
  auto delay =
      config::DurationSetting("WEBHOOK_RETRY_DELAY", cfg.WebhookRetryDelay, out.retry_delay);
  if (delay.count() <= 0) {
    log::Warn("invalid duration setting, using the default", {{"setting", "WEBHOOK_RETRY_DELAY"},
                                                              {"value", cfg.WebhookRetryDelay},
                                                              {"default", out.retry_delay}});
  } else {
    // Rounds up, so a positive delay below one millisecond becomes 1 ms and not zero.
    out.retry_delay = std::chrono::ceil<std::chrono::milliseconds>(delay);
  }
  api::SetWebhookPrivateAddressesAllowed(cfg.WebhookAllowPrivate == "1");
  return out;
}

WebhookService::WebhookService(db::DB& db, WebhookOptions options)
    : options_(options), producer_(db), dispatcher_(db, options.retry_delay) {
  dispatcher_thread_ = std::thread([this] {
    try {
      dispatcher_.Run();
    } catch (const std::exception& e) {
      log::Error("webhook dispatcher stopped", {{"error", e.what()}});
    }
  });
  producer_thread_ = std::thread([this] { produceLoop(); });
}

WebhookService::~WebhookService() { Stop(); }

void WebhookService::NotifySync() {
  {
    std::lock_guard<std::mutex> held(mu_);
    sync_ended_ = true;
  }
  cv_.notify_all();
}

void WebhookService::Stop() {
  stop_.store(true, std::memory_order_release);
  cv_.notify_all();
  dispatcher_.Stop();
  // Both stop signals are sent before either join, so the threads wind down side by side.
  // joinable() is false after a join, which lets the destructor call Stop again.
  if (producer_thread_.joinable()) producer_thread_.join();
  if (dispatcher_thread_.joinable()) dispatcher_thread_.join();
}

void WebhookService::produceLoop() {
  bool market = false;
  while (!stop_.load(std::memory_order_acquire)) {
    try {
      auto queued = producer_.Produce(market, stop_);
      if (!queued.ok()) {
        // The watermarks did not move: the same rows are tried again.
        log::Error("webhook events not produced", {{"error", queued.error()}});
      } else {
        market = false;
        if (*queued > 0) dispatcher_.Wake();
      }
    } catch (const std::exception& e) {
      log::Error("webhook events not produced", {{"error", e.what()}});
    }
    std::unique_lock<std::mutex> held(mu_);
    cv_.wait_for(held, options_.poll_interval,
                 [this] { return sync_ended_ || stop_.load(std::memory_order_acquire); });
    // market stays set until a Produce succeeds, so a failed round tries the market rows again.
    // Several syncs ended during one round count as one.
    if (sync_ended_) market = true;
    sync_ended_ = false;
  }
}

}  // namespace halvorin::webhook

// WebhookStore: webhook subscriptions, their events, the delivery outbox and
// the attempts log, in tables of their own beside the schema's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "db/records.h"
#include "db/store.h"

namespace halvorin::db {

// Subscriptions one key may hold at once.
inline constexpr int64_t kMaxWebhooksPerKey = 25;

// What a subscription's filing events must match; an empty member matches all.
struct WebhookFilter {
  std::string CNPJ;
  std::string Ticker;
  std::string Category;
};

// One subscription. Secret is set only by CreateWebhook (shown once) and
// ActiveWebhooks (for signing); lists leave it empty.
struct Webhook {
  int64_t ID = 0;
  int64_t KeyID = 0;
  std::string URL;
  std::vector<std::string> Events;
  WebhookFilter Filter;
  std::string Secret;
  std::string CreatedAt;  // RFC 3339
};

// One delivery attempt as the deliveries list shows it.
struct WebhookAttempt {
  std::string EventID;
  std::string Type;
  int64_t Attempt = 0;                // 1 for the first try
  std::optional<int64_t> StatusCode;  // the receiver's answer, if one came
  std::string Error;                  // transport failure, "" when answered
  std::string CreatedAt;              // RFC 3339
};

// A filing stored after the watermark, with its company's ticker ("" if none).
struct NewFiling {
  Filing Row;
  std::string Ticker;
};

// Rows of one market table stored after its watermark: their dates (distinct,
// ascending) and the highest row id among them.
struct NewMarketRows {
  std::string Series;  // "selic", "cdi", "ipca", "fx"
  std::string Source;  // the watermark's name (the table)
  int64_t LastID = 0;
  std::vector<std::string> Dates;
};

// An event to store, with the subscriptions it goes to. Body is the whole
// request body every attempt sends.
struct WebhookEvent {
  std::string EventID;
  std::string Type;
  std::string Body;
  std::vector<int64_t> Subscriptions;
};

// The oldest pending delivery of one subscription.
struct WebhookDelivery {
  int64_t ID = 0;
  int64_t SubscriptionID = 0;
  std::string URL;
  std::string Secret;
  std::string EventID;
  std::string Type;
  std::string Body;
  int64_t Attempts = 0;       // made so far
  int64_t NextAttemptMs = 0;  // Unix milliseconds; due from then on
};

// How one attempt ended. Delivered ends the delivery; otherwise Failed ends it
// as failed, or it is tried again from NextAttemptMs.
struct WebhookOutcome {
  int64_t DeliveryID = 0;
  int64_t SubscriptionID = 0;
  int64_t Attempt = 0;
  std::optional<int64_t> StatusCode;
  std::string Error;
  bool Delivered = false;
  bool Failed = false;
  int64_t NextAttemptMs = 0;
};

// WebhookStore runs the webhook statements on a store's connections: reads on
// a reader, writes on the writer (each write one transaction). Safe to share
// between threads; the store must outlive it.
class WebhookStore {
 public:
  explicit WebhookStore(DB& db) : db_(db) {}

  // --- subscriptions (requests) ---
  // Stores a subscription with a new random secret, returned once here;
  // nullopt when the key already holds kMaxWebhooksPerKey.
  Result<std::optional<Webhook>> CreateWebhook(int64_t key_id, std::string_view url,
                                               const std::vector<std::string>& events,
                                               const WebhookFilter& filter);
  // The key's active subscriptions, oldest first, without secrets.
  Result<std::vector<Webhook>> ListWebhooks(int64_t key_id);
  // Ends the key's subscription `id` and drops its pending deliveries; false
  // when the key has no such subscription.
  Result<bool> DeleteWebhook(int64_t key_id, int64_t id);
  // The latest `limit` attempts of the key's subscription `id`, newest first;
  // nullopt when the key has no such subscription.
  Result<std::optional<std::vector<WebhookAttempt>>> ListWebhookAttempts(int64_t key_id, int64_t id,
                                                                         int64_t limit);

  // --- events (the producer) ---
  // Every active subscription, with its secret.
  Result<std::vector<Webhook>> ActiveWebhooks();
  // The watermark `source` ("filings", a market table); 0 when unset.
  Result<int64_t> Watermark(std::string_view source);
  // Up to `limit` filings with an id above `after_id`, ascending.
  Result<std::vector<NewFiling>> FilingsAfter(int64_t after_id, int64_t limit);
  // The market tables with rows above their watermarks (none when nothing is new).
  Result<std::vector<NewMarketRows>> MarketRowsAfterWatermarks();
  // In one transaction: stores the events and one pending delivery per
  // subscription of each, and moves each named watermark to its value.
  Result<> StoreEvents(std::span<const WebhookEvent> events,
                       std::span<const std::pair<std::string, int64_t>> watermarks);

  // --- deliveries (the dispatcher) ---
  // The oldest pending delivery of every active subscription that has one.
  Result<std::vector<WebhookDelivery>> PendingHeads();
  // In one transaction: the attempts logged and the deliveries moved on.
  Result<> RecordOutcomes(std::span<const WebhookOutcome> outcomes);

 private:
  DB& db_;
};

class Connections;
// Creates the webhook tables when missing and sets each watermark, the first
// time, to the highest row id of its table, so past rows are not announced.
// Run by DB::New after the schema.
Result<> CreateWebhookTables(Connections& conns);

}  // namespace halvorin::db

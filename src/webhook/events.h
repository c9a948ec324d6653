// Webhook events: which subscriptions a new filing or market row goes to, the
// body each event sends, and the producer that turns new rows into deliveries.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/store.h"
#include "db/webhooks.h"

namespace halvorin::webhook {

// Whether a filing matches a subscription's filter: each member that is set
// must match; CNPJs compare by their digits, tickers without regard to ASCII
// case, categories exactly.
bool MatchesFilter(const db::WebhookFilter& filter, const db::NewFiling& filing);

// The body of an event: {"id", "type", "created_at", "data"} with `data`
// already encoded.
std::string EventBody(std::string_view event_id, std::string_view type, std::string_view created_at,
                      std::string_view data);

// The `data` of filing.created: the filing as the API returns it.
std::string FilingData(const db::Filing& filing);
// The `data` of market.updated: {"series", "dates"}.
std::string MarketData(std::string_view series, const std::vector<std::string>& dates);

// "evt_" and 16 random bytes in hexadecimal.
std::string NewEventID();

// EventProducer turns rows stored past the watermarks into events and pending
// deliveries, each batch in one transaction with its watermark's advance, so
// that a row is announced exactly once across restarts. Used by one thread.
class EventProducer {
 public:
  // Filings read and announced per transaction.
  static constexpr int64_t kFilingBatch = 2000;

  explicit EventProducer(db::DB& db) : store_(db) {}

  // Announces the new filings, and the new market rows too when `market` is
  // set (once per sync: one market.updated per series with new rows). Returns
  // the number of deliveries queued. Stops between batches once `stop` is set.
  Result<int64_t> Produce(bool market, const std::atomic<bool>& stop);

 private:
  db::WebhookStore store_;
};

}  // namespace halvorin::webhook

/*
 * Turns newly stored filings and market rows into webhook events. Produce reads the rows past each
 * watermark, picks the active webhooks that want them, and hands the events to the store together
 * with the advanced watermark. The body is built in two steps: the data part is encoded first and
 * then placed unchanged inside the common envelope. Nothing is sent from here; the events are only
 * queued.
 */
#include "webhook/events.h"

#include <openssl/rand.h>

#include <chrono>
#include <ctime>

#include "api/encode.h"
#include "json/writer.h"

namespace halvorin::webhook {

namespace {

// Lets identifiers match whatever their punctuation: "12.345/0001" and "123450001" both give
// "123450001".
std::string digitsOf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

// Folds only ASCII letters, so the result does not depend on the locale.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool wants(const db::Webhook& w, std::string_view event) {
  for (const auto& e : w.Events) {
    if (e == event) return true;
  }
  return false;
}

// Now in UTC as YYYY-MM-DDTHH:MM:SSZ.
std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

}  // namespace

// Every field that is set must match, and an empty one sets no condition, so an empty filter takes
// every filing. Category is compared exactly, case included.
bool MatchesFilter(const db::WebhookFilter& filter, const db::NewFiling& filing) {
  if (!filter.CNPJ.empty() && digitsOf(filter.CNPJ) != digitsOf(filing.Row.CNPJ)) return false;
  if (!filter.Ticker.empty() && !equalsNoCase(filter.Ticker, filing.Ticker)) return false;
  if (!filter.Category.empty() && filter.Category != filing.Row.Category) return false;
  return true;
}

// `data` must already be valid JSON, because it goes in raw, without quoting or checking.
std::string EventBody(std::string_view event_id, std::string_view type, std::string_view created_at,
                      std::string_view data) {
  json::Writer w(data.size() + 128);
  w.BeginObject()
      .Field("id", event_id)
      .Field("type", type)
      .Field("created_at", created_at)
      .Key("data")
      .Raw(data)
      .EndObject();
  return w.Take();
}

std::string FilingData(const db::Filing& filing) {
  json::Writer w(api::EncodedSizeHint<db::Filing>(1));
  api::Encode(w, filing);
  return w.Take();
}

std::string MarketData(std::string_view series, const std::vector<std::string>& dates) {
  json::Writer w(64 + dates.size() * 14);
  w.BeginObject().Field("series", series).Key("dates").BeginArray();
  for (const auto& d : dates) w.String(d);
  w.EndArray().EndObject();
  return w.Take();
}

std::string NewEventID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // No random source: a time-based id still differs from every earlier one.
    const auto ns = std::chrono::system_clock::now().time_since_epoch().count();
    // The "t" is not a hex digit, so such an id cannot equal a random one.
    return "evt_t" + std::to_string(ns);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "evt_";
  // High half first: 0x3f becomes "3f", and the 16 bytes become 32 digits.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

// Returns the number of deliveries queued, one per event and subscription, not the number of
// events. After an error the batches already stored remain, and a later call resumes from their
// watermark.
Result<int64_t> EventProducer::Produce(bool market, const std::atomic<bool>& stop) {
  auto hooks = store_.ActiveWebhooks();
  if (!hooks.ok()) return hooks.error();
  // These point into *hooks, which must stay alive and unchanged until the end.
  std::vector<const db::Webhook*> filing_hooks, market_hooks;
  for (const auto& h : *hooks) {
    if (wants(h, "filing.created")) filing_hooks.push_back(&h);
    if (wants(h, "market.updated")) market_hooks.push_back(&h);
  }
  int64_t queued = 0;
  for (;;) {
    // Checked between batches: a stop returns the count so far and leaves the remaining rows, and
    // the market part, to a later call.
    if (stop.load(std::memory_order_acquire)) return queued;
    auto after = store_.Watermark("filings");
    if (!after.ok()) return after.error();
    auto rows = store_.FilingsAfter(*after, kFilingBatch);
    if (!rows.ok()) return rows.error();
    if (rows->empty()) break;
    std::vector<db::WebhookEvent> events;
    const std::string now = utcNow();
    for (const auto& f : *rows) {
      std::vector<int64_t> targets;
      for (const db::Webhook* h : filing_hooks) {
        if (MatchesFilter(h->Filter, f)) targets.push_back(h->ID);
      }
      // A filing nobody wants makes no event, yet the watermark still moves past it, so a webhook
      // added later does not receive it.
      if (targets.empty()) continue;
      db::WebhookEvent e{NewEventID(), "filing.created", {}, std::move(targets)};
      e.Body = EventBody(e.EventID, e.Type, now, FilingData(f.Row));
      queued += static_cast<int64_t>(e.Subscriptions.size());
      events.push_back(std::move(e));
    }
    // Takes the last row's ID as the new mark, which relies on rows arriving in ascending ID
    // order; otherwise some would be skipped.
    const std::pair<std::string, int64_t> watermark{"filings", rows->back().Row.ID};
    if (auto r = store_.StoreEvents(events, {&watermark, 1}); !r.ok()) return r.error();
    // A batch that is not full was the last one, which saves an empty read.
    if (static_cast<int64_t>(rows->size()) < kFilingBatch) break;
  }
  if (!market) return queued;

  auto series = store_.MarketRowsAfterWatermarks();
  if (!series.ok()) return series.error();
  if (series->empty()) return queued;
  std::vector<db::WebhookEvent> events;
  std::vector<std::pair<std::string, int64_t>> watermarks;
  std::vector<int64_t> targets;
  for (const db::Webhook* h : market_hooks) targets.push_back(h->ID);
  const std::string now = utcNow();
  for (const auto& s : *series) {
    // Advanced even when no webhook wants the event, so old dates do not pile up for a later
    // subscriber.
    watermarks.emplace_back(s.Source, s.LastID);
    if (targets.empty()) continue;
    db::WebhookEvent e{NewEventID(), "market.updated", {}, targets};
    e.Body = EventBody(e.EventID, e.Type, now, MarketData(s.Series, s.Dates));
    // Two series and three webhooks add 6 in all.
    queued += static_cast<int64_t>(targets.size());
    events.push_back(std::move(e));
  }
  if (auto r = store_.StoreEvents(events, watermarks); !r.ok()) return r.error();
  return queued;
}

}  // namespace halvorin::webhook

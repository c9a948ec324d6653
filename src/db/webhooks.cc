// Webhook tables: subscriptions, events, the delivery outbox, the attempts log
// and the watermarks of the tables events are made from.
#include "db/webhooks.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "db/connections.h"
#include "db/rows.h"
#include "db/statement.h"

namespace halvorin::db {

namespace {

// Tables of the webhooks, beside the schema's. The outbox (webhook_deliveries)
// keeps one row per event and subscription; pending rows are found through a
// partial index, so finished ones cost the dispatcher nothing. Watermarks hold
// the highest row id of each source table already turned into events.
constexpr std::string_view kWebhookSchema = R"sql(
CREATE TABLE IF NOT EXISTS webhook_subscriptions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    api_key_id INTEGER NOT NULL REFERENCES api_keys(id),
    url TEXT NOT NULL,
    events TEXT NOT NULL,
    filter_cnpj TEXT NOT NULL DEFAULT '',
    filter_ticker TEXT NOT NULL DEFAULT '',
    filter_category TEXT NOT NULL DEFAULT '',
    secret TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    active INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS webhook_subscriptions_key
    ON webhook_subscriptions(api_key_id, active);

CREATE TABLE IF NOT EXISTS webhook_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id TEXT UNIQUE NOT NULL,
    type TEXT NOT NULL,
    body TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS webhook_deliveries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    subscription_id INTEGER NOT NULL REFERENCES webhook_subscriptions(id),
    event INTEGER NOT NULL REFERENCES webhook_events(id),
    attempts INTEGER NOT NULL DEFAULT 0,
    next_attempt_ms INTEGER NOT NULL DEFAULT 0,
    state TEXT NOT NULL DEFAULT 'pending'
);
CREATE INDEX IF NOT EXISTS webhook_deliveries_pending
    ON webhook_deliveries(subscription_id, id) WHERE state = 'pending';

CREATE TABLE IF NOT EXISTS webhook_attempts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    subscription_id INTEGER NOT NULL,
    delivery_id INTEGER NOT NULL REFERENCES webhook_deliveries(id),
    attempt INTEGER NOT NULL,
    status_code INTEGER,
    error TEXT NOT NULL DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS webhook_attempts_subscription
    ON webhook_attempts(subscription_id, id);

CREATE TABLE IF NOT EXISTS webhook_watermarks (
    source TEXT PRIMARY KEY,
    last_id INTEGER NOT NULL
);
INSERT OR IGNORE INTO webhook_watermarks (source, last_id)
    SELECT 'filings', COALESCE(MAX(id), 0) FROM filings;
INSERT OR IGNORE INTO webhook_watermarks (source, last_id)
    SELECT 'selic_history', COALESCE(MAX(id), 0) FROM selic_history;
INSERT OR IGNORE INTO webhook_watermarks (source, last_id)
    SELECT 'cdi_history', COALESCE(MAX(id), 0) FROM cdi_history;
INSERT OR IGNORE INTO webhook_watermarks (source, last_id)
    SELECT 'ipca_history', COALESCE(MAX(id), 0) FROM ipca_history;
INSERT OR IGNORE INTO webhook_watermarks (source, last_id)
    SELECT 'fx_rates', COALESCE(MAX(id), 0) FROM fx_rates;
)sql";

// The market tables events are made from, and the series name each announces.
struct MarketSource {
  // The table name is also the source key of the table's row in webhook_watermarks.
  std::string_view table;
  std::string_view series;
};
constexpr MarketSource kMarketSources[] = {{"selic_history", "selic"},
                                           {"cdi_history", "cdi"},
                                           {"ipca_history", "ipca"},
                                           {"fx_rates", "fx"}};

// The result is the comma-separated text of the events column. A name containing a comma would
// come back from splitEvents as two.
std::string joinEvents(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ',';
    out += e;
  }
  return out;
}

// Reverses joinEvents, and also splits the dates that GROUP_CONCAT joins with its default comma.
// Empty text gives an empty list, and a trailing comma adds no empty item: "a," gives just "a".
std::vector<std::string> splitEvents(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    // Without this exit the last item would loop forever: npos + 1 wraps to 0, so nothing would be
    // removed from the text.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// "whsec_" and 32 random bytes in hexadecimal.
Result<std::string> newSecret() {
  unsigned char bytes[32];
  // RAND_bytes reports success only by returning 1; on any other result the buffer is not used and
  // no secret is made.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error{"random source: RAND_bytes failed"};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "whsec_";
  for (unsigned char b : bytes) {
    // The high half of the byte comes first, so 0xa7 becomes "a7". With the prefix the secret has
    // 6 + 64 = 70 characters.
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

// Runs `body` as one write transaction through the store's write primitive,
// waiting for a write lock held elsewhere at most kWriteWait.
Result<> writeTransaction(Connections& conns, Lease& writer,
                          const std::function<Result<>(Connection&)>& body) {
  // The deadline is counted from here, when the caller already holds the writer lease, so time
  // spent getting the lease does not shorten it.
  return conns.RunWrite(writer, std::chrono::steady_clock::now() + kWriteWait, body);
}

// The column numbers follow the order of kWebhookColumns, so a change there must be made here too.
// Without with_secret the Secret field keeps its default, although the query has read the column.
Webhook readWebhook(const Statement& s, bool with_secret) {
  Webhook w;
  w.ID = s.Int(0);
  w.KeyID = s.Int(1);
  w.URL = s.Text(2);
  w.Events = splitEvents(s.Text(3));
  w.Filter = WebhookFilter{s.Text(4), s.Text(5), s.Text(6)};
  if (with_secret) w.Secret = s.Text(7);
  w.CreatedAt = NormalizeDateTime(s.Text(8));
  return w;
}

// Has no WHERE clause: each caller appends its own condition and order.
constexpr std::string_view kWebhookColumns =
    "SELECT id, api_key_id, url, events, filter_cnpj, filter_ticker, filter_category, secret,"
    " created_at FROM webhook_subscriptions";

// Whether the key holds the active subscription `id`.
Result<bool> ownsWebhook(Connection& conn, int64_t key_id, int64_t id) {
  // An unknown id, another key's subscription and a deactivated one all answer false, so callers
  // cannot tell these cases apart.
  auto stmt = Statement::Prepare(
      conn, "SELECT 1 FROM webhook_subscriptions WHERE id = ? AND api_key_id = ? AND active = 1");
  if (!stmt.ok()) return stmt.error();
  auto row = stmt->Bind(id).Bind(key_id).Step();
  if (!row.ok()) return row.error();
  return *row;
}

}  // namespace

// Can run again on an existing database: the tables and indexes are created only if absent, and
// INSERT OR IGNORE leaves stored watermarks alone. On the first run each watermark starts at its
// table's highest id, so rows already present make no events: with filings up to id 500, the first
// announced is 501. The source tables must exist before this call.
Result<> CreateWebhookTables(Connections& conns) {
  Lease writer = conns.Writer();
  return writer->Exec(kWebhookSchema);
}

Result<std::optional<Webhook>> WebhookStore::CreateWebhook(int64_t key_id, std::string_view url,
                                                           const std::vector<std::string>& events,
                                                           const WebhookFilter& filter) {
  // Made before the writer is leased, so a failing random source costs no write transaction and
  // the writer is not held meanwhile.
  auto secret = newSecret();
  if (!secret.ok()) return secret.error();
  Lease writer = db_.conns_->Writer();
  std::optional<Webhook> created;  // none when the key has its 25 already
  auto written = writeTransaction(*db_.conns_, writer, [&](Connection& conn) -> Result<> {
    {
      auto count = Statement::Prepare(
          conn, "SELECT COUNT(*) FROM webhook_subscriptions WHERE api_key_id = ? AND active = 1");
      if (!count.ok()) return count.error();
      auto row = count->Bind(key_id).Step();
      if (!row.ok()) return row.error();
      // Counting in the same transaction as the insert keeps two concurrent creations from both
      // taking the last place. Deactivated subscriptions do not count. At the limit the body still
      // succeeds, and the caller gets an empty optional instead of an error.
      if (*row && count->Int(0) >= kMaxWebhooksPerKey) return Ok();  // none created
    }
    {
      auto insert = Statement::Prepare(
          conn,
          "INSERT INTO webhook_subscriptions (api_key_id, url, events, filter_cnpj, filter_ticker,"
          " filter_category, secret) VALUES (?, ?, ?, ?, ?, ?, ?)");
      if (!insert.ok()) return insert.error();
      auto run = insert->Bind(key_id)
                     .Bind(url)
                     .Bind(joinEvents(events))
                     .Bind(filter.CNPJ)
                     .Bind(filter.Ticker)
                     .Bind(filter.Category)
                     .Bind(*secret)
                     .Run();
      if (!run.ok()) return run.error();
    }
    // Must be read before any other insert on this connection, which would replace the value.
    const int64_t id = conn.LastInsertRowID();
    {
      // The row is read back because the database fills in created_at by default. This result
      // carries the secret, which ListWebhooks leaves out.
      auto stmt = Statement::Prepare(conn, std::string(kWebhookColumns) + " WHERE id = ?");
      if (!stmt.ok()) return stmt.error();
      auto row = stmt->Bind(id).Step();
      if (!row.ok()) return row.error();
      if (!*row) return Error{"create webhook: row not found"};
      created = readWebhook(*stmt, true);
    }
    return Ok();
  });
  if (!written.ok()) return written.error();
  return created;
}

Result<std::vector<Webhook>> WebhookStore::ListWebhooks(int64_t key_id) {
  Lease reader = db_.conns_->Reader();
  auto stmt = Statement::Prepare(
      *reader, std::string(kWebhookColumns) + " WHERE api_key_id = ? AND active = 1 ORDER BY id");
  if (!stmt.ok()) return stmt.error();
  stmt->Bind(key_id);
  // The secret is left out of what a key's holder lists; ActiveWebhooks is the listing that
  // includes it.
  return collectRows<Webhook>(*stmt, [](const Statement& s) { return readWebhook(s, false); });
}

// Deactivates the subscription instead of removing its row, since deliveries and attempts still
// refer to it by id. Deliveries already finished keep their state. Answers false when the key
// holds no such active subscription.
Result<bool> WebhookStore::DeleteWebhook(int64_t key_id, int64_t id) {
  Lease writer = db_.conns_->Writer();
  bool deleted = false;
  auto written = writeTransaction(*db_.conns_, writer, [&](Connection& conn) -> Result<> {
    auto owned = ownsWebhook(conn, key_id, id);
    if (!owned.ok()) return owned.error();
    if (!*owned) return Ok();
    // Both statements take the id as their sole parameter, so one loop can bind and run them. They
    // share the transaction, so the subscription is not left inactive with its outbox rows
    // uncancelled if the second one fails.
    for (std::string_view sql : {"UPDATE webhook_subscriptions SET active = 0 WHERE id = ?",
                                 "UPDATE webhook_deliveries SET state = 'cancelled'"
                                 " WHERE subscription_id = ? AND state = 'pending'"}) {
      auto stmt = Statement::Prepare(conn, sql);
      if (!stmt.ok()) return stmt.error();
      if (auto r = stmt->Bind(id).Run(); !r.ok()) return r.error();
    }
    deleted = true;
    return Ok();
  });
  if (!written.ok()) return written.error();
  return deleted;
}

Result<std::optional<std::vector<WebhookAttempt>>> WebhookStore::ListWebhookAttempts(
    int64_t key_id, int64_t id, int64_t limit) {
  Lease reader = db_.conns_->Reader();
  auto owned = ownsWebhook(*reader, key_id, id);
  if (!owned.ok()) return owned.error();
  // An empty optional means the key holds no such active subscription; an owned one without
  // attempts gives an empty list instead.
  if (!*owned) return std::optional<std::vector<WebhookAttempt>>();
  // Ordered by id because created_at has a resolution of one second and would leave attempts
  // within the same second in no fixed order. The index on (subscription_id, id) serves both the
  // filter and this order.
  auto stmt = Statement::Prepare(
      *reader,
      "SELECT e.event_id, e.type, a.attempt, a.status_code, a.error, a.created_at\n"
      "FROM webhook_attempts a JOIN webhook_deliveries d ON d.id = a.delivery_id\n"
      "JOIN webhook_events e ON e.id = d.event\n"
      "WHERE a.subscription_id = ? ORDER BY a.id DESC LIMIT ?");
  if (!stmt.ok()) return stmt.error();
  stmt->Bind(id).Bind(limit);
  auto rows = collectRows<WebhookAttempt>(*stmt, [](const Statement& s) {
    return WebhookAttempt{s.Text(0),        s.Text(1), s.Int(2),
                          s.OptionalInt(3), s.Text(4), NormalizeDateTime(s.Text(5))};
  });
  if (!rows.ok()) return rows.error();
  return std::optional<std::vector<WebhookAttempt>>(std::move(*rows));
}

// Covers every key and includes the secrets, unlike ListWebhooks.
Result<std::vector<Webhook>> WebhookStore::ActiveWebhooks() {
  Lease reader = db_.conns_->Reader();
  auto stmt =
      Statement::Prepare(*reader, std::string(kWebhookColumns) + " WHERE active = 1 ORDER BY id");
  if (!stmt.ok()) return stmt.error();
  return collectRows<Webhook>(*stmt, [](const Statement& s) { return readWebhook(s, true); });
}

Result<int64_t> WebhookStore::Watermark(std::string_view source) {
  Lease reader = db_.conns_->Reader();
  auto stmt =
      Statement::Prepare(*reader, "SELECT last_id FROM webhook_watermarks WHERE source = ?");
  if (!stmt.ok()) return stmt.error();
  auto row = stmt->Bind(source).Step();
  if (!row.ok()) return row.error();
  // A source without a watermark answers 0, which lies below the ids SQLite assigns by default, so
  // reading after it starts from the first row.
  return *row ? stmt->Int(0) : 0;
}

Result<std::vector<NewFiling>> WebhookStore::FilingsAfter(int64_t after_id, int64_t limit) {
  Lease reader = db_.conns_->Reader();
  // One read transaction: the tickers are those of the filings read.
  if (auto r = reader->Exec("BEGIN"); !r.ok()) return r.error();
  // Declared once BEGIN has succeeded, so every later return, errors included, ends the
  // transaction. It is destroyed before the lease declared above it, so the connection is given
  // back with no transaction open. A failing COMMIT cannot be reported from the destructor and is
  // dropped.
  struct EndRead {
    Connection& conn;
    ~EndRead() { (void)conn.Exec("COMMIT"); }
  } end_read{*reader};
  std::vector<Filing> rows;
  {
    auto stmt = Statement::Prepare(*reader, kFilingSelect + "WHERE id > ? ORDER BY id LIMIT ?");
    if (!stmt.ok()) return stmt.error();
    stmt->Bind(after_id).Bind(limit);
    auto scanned = scanFilings(*stmt);
    if (!scanned.ok()) return scanned.error();
    rows = std::move(*scanned);
  }
  std::vector<std::pair<int64_t, std::string>> tickers;
  if (!rows.empty()) {
    auto stmt = Statement::Prepare(
        *reader,
        "SELECT id, COALESCE(ticker,'') FROM companies WHERE id IN"
        " (SELECT company_id FROM filings WHERE id > ? AND id <= ?) ORDER BY id");
    if (!stmt.ok()) return stmt.error();
    // The range matches the filings just read: they are in id order, so the last one has the
    // highest id. With after_id 100 and rows up to 150, the companies of filings 101 to 150 are
    // fetched in one query instead of one per filing.
    stmt->Bind(after_id).Bind(rows.back().ID);
    auto read = collectRows<std::pair<int64_t, std::string>>(
        *stmt, [](const Statement& s) { return std::make_pair(s.Int(0), s.Text(1)); });
    if (!read.ok()) return read.error();
    tickers = std::move(*read);
  }
  std::vector<NewFiling> out;
  out.reserve(rows.size());
  for (auto& f : rows) {
    std::string ticker;
    if (f.CompanyID) {
      // The binary search depends on the ORDER BY id of the company query. A filing without a
      // company, or whose company is not found, goes out with an empty ticker.
      auto it = std::lower_bound(tickers.begin(), tickers.end(), *f.CompanyID,
                                 [](const auto& t, int64_t id) { return t.first < id; });
      if (it != tickers.end() && it->first == *f.CompanyID) ticker = it->second;
    }
    out.push_back(NewFiling{std::move(f), std::move(ticker)});
  }
  return out;
}

// One statement per table yields both the highest new id and the dates, so the two describe the
// same rows even if an import commits in between. The tables themselves are read one after
// another, not in a shared transaction.
Result<std::vector<NewMarketRows>> WebhookStore::MarketRowsAfterWatermarks() {
  Lease reader = db_.conns_->Reader();
  std::vector<NewMarketRows> out;
  for (const MarketSource& source : kMarketSources) {
    // Table names are fixed texts of this file, never outside input.
    auto stmt = Statement::Prepare(
        *reader, "SELECT MAX(id), GROUP_CONCAT(date) FROM (SELECT id, date FROM " +
                     std::string(source.table) +
                     " WHERE id > (SELECT COALESCE(MAX(last_id), 0) FROM webhook_watermarks"
                     " WHERE source = ?))");
    if (!stmt.ok()) return stmt.error();
    // The watermark is looked up by table name, not by series name. If it is missing, the inner
    // COALESCE makes it 0; a comparison with NULL would match no row.
    auto row = stmt->Bind(source.table).Step();
    if (!row.ok()) return row.error();
    // An aggregate without GROUP BY returns a row even when nothing matches, so a NULL MAX(id) is
    // the sign that the table has no new rows.
    if (!*row || stmt->IsNull(0)) continue;
    NewMarketRows rows{std::string(source.series), std::string(source.table), stmt->Int(0), {}};
    rows.Dates = splitEvents(stmt->Text(1));
    // Several new rows may share a date, and GROUP_CONCAT promises no order here. Sorting comes
    // first because unique drops only adjacent repeats: "d2,d1,d2" becomes d1, d2.
    std::sort(rows.Dates.begin(), rows.Dates.end());
    rows.Dates.erase(std::unique(rows.Dates.begin(), rows.Dates.end()), rows.Dates.end());
    out.push_back(std::move(rows));
  }
  return out;
}

// Events, their deliveries and the watermarks go into one transaction. A watermark stored without
// its events would lose them, and events stored without it would be made again from the same rows.
// An event_id already stored breaks the UNIQUE rule and fails the whole call.
Result<> WebhookStore::StoreEvents(std::span<const WebhookEvent> events,
                                   std::span<const std::pair<std::string, int64_t>> watermarks) {
  Lease writer = db_.conns_->Writer();
  // Tested once the lease is held, so a close that began during the wait for the writer is noticed
  // before anything is written.
  if (db_.conns_->Closing()) return Error{"sql: database is closed"};
  return writeTransaction(*db_.conns_, writer, [&](Connection& conn) -> Result<> {
    for (const WebhookEvent& e : events) {
      {
        auto stmt = Statement::Prepare(
            conn, "INSERT INTO webhook_events (event_id, type, body) VALUES (?, ?, ?)");
        if (!stmt.ok()) return stmt.error();
        if (auto r = stmt->Bind(e.EventID).Bind(e.Type).Bind(e.Body).Run(); !r.ok()) return r;
      }
      // Taken before the loop below, whose inserts into webhook_deliveries change the connection's
      // last row id.
      const int64_t event = conn.LastInsertRowID();
      // Each delivery starts from the column defaults: pending, no attempts and next_attempt_ms 0.
      // An event without subscriptions is stored with no delivery.
      for (int64_t subscription : e.Subscriptions) {
        auto stmt = Statement::Prepare(
            conn, "INSERT INTO webhook_deliveries (subscription_id, event) VALUES (?, ?)");
        if (!stmt.ok()) return stmt.error();
        if (auto r = stmt->Bind(subscription).Bind(event).Run(); !r.ok()) return r;
      }
    }
    for (const auto& [source, last_id] : watermarks) {
      // The two-argument MAX keeps a watermark from moving back: with 120 stored, a given 100
      // leaves 120, so rows already announced are not taken up again.
      auto stmt = Statement::Prepare(
          conn,
          "INSERT INTO webhook_watermarks (source, last_id) VALUES (?, ?)"
          " ON CONFLICT(source) DO UPDATE SET last_id = MAX(last_id, excluded.last_id)");
      if (!stmt.ok()) return stmt.error();
      if (auto r = stmt->Bind(source).Bind(last_id).Run(); !r.ok()) return r;
    }
    return Ok();
  });
}

// Gives the oldest pending delivery of each active subscription, so later ones wait until it is
// delivered, failed or cancelled. With 7 and 9 pending for one subscription and 8 for another, the
// result is 7 and 8. Heads whose next_attempt_ms is still ahead are included; the caller has to
// compare the time.
Result<std::vector<WebhookDelivery>> WebhookStore::PendingHeads() {
  Lease reader = db_.conns_->Reader();
  auto stmt = Statement::Prepare(
      *reader,
      "SELECT d.id, d.subscription_id, s.url, s.secret, e.event_id, e.type, e.body, d.attempts,"
      " d.next_attempt_ms\n"
      "FROM (SELECT MIN(id) AS id FROM webhook_deliveries WHERE state = 'pending'"
      " GROUP BY subscription_id) h\n"
      "JOIN webhook_deliveries d ON d.id = h.id\n"
      "JOIN webhook_subscriptions s ON s.id = d.subscription_id AND s.active = 1\n"
      "JOIN webhook_events e ON e.id = d.event");
  if (!stmt.ok()) return stmt.error();
  return collectRows<WebhookDelivery>(*stmt, [](const Statement& s) {
    return WebhookDelivery{s.Int(0),  s.Int(1),  s.Text(2), s.Text(3), s.Text(4),
                           s.Text(5), s.Text(6), s.Int(7),  s.Int(8)};
  });
}

Result<> WebhookStore::RecordOutcomes(std::span<const WebhookOutcome> outcomes) {
  // Returns before leasing the writer, so an empty round does not hold up other writes.
  if (outcomes.empty()) return Ok();
  Lease writer = db_.conns_->Writer();
  if (db_.conns_->Closing()) return Error{"sql: database is closed"};
  return writeTransaction(*db_.conns_, writer, [&](Connection& conn) -> Result<> {
    for (const WebhookOutcome& o : outcomes) {
      {
        // The attempt is logged whatever the delivery's present state, so one made while the
        // subscription was being deleted still appears in the log.
        auto stmt = Statement::Prepare(
            conn,
            "INSERT INTO webhook_attempts (subscription_id, delivery_id, attempt, status_code,"
            " error) VALUES (?, ?, ?, ?, ?)");
        if (!stmt.ok()) return stmt.error();
        auto r = stmt->Bind(o.SubscriptionID)
                     .Bind(o.DeliveryID)
                     .Bind(o.Attempt)
                     .Bind(o.StatusCode)
                     .Bind(o.Error)
                     .Run();
        if (!r.ok()) return r;
      }
      // A delivery cancelled meanwhile (its subscription deleted) stays so.
      auto stmt = Statement::Prepare(
          conn,
          "UPDATE webhook_deliveries SET attempts = ?, next_attempt_ms = ?, state = ?"
          " WHERE id = ? AND state = 'pending'");
      if (!stmt.ok()) return stmt.error();
      // Delivered takes precedence over Failed. With neither set the delivery stays pending with
      // its new next_attempt_ms, and so remains the head of its subscription's queue.
      const char* state = o.Delivered ? "delivered" : o.Failed ? "failed" : "pending";
      // The attempt number is stored as given, not added to the old count. An update that matches
      // no row is not treated as an error.
      auto r = stmt->Bind(o.Attempt).Bind(o.NextAttemptMs).Bind(state).Bind(o.DeliveryID).Run();
      if (!r.ok()) return r;
    }
    return Ok();
  });
}

}  // namespace halvorin::db

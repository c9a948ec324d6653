// The PostgreSQL key store: a small connection pool, the kept keys and their
// refresher, and the usage batches in one transaction each.
#include "db/pg_keys.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <map>
#include <optional>
#include <utility>

#include "db/plans.h"
#include "db/rows.h"
#include "db/store.h"
#include "log/log.h"

namespace halvorin::db {

namespace {

using Clock = std::chrono::steady_clock;
using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

// The SQLite schema's three tables in PostgreSQL: the same columns, defaults
// and constraints; times stay "YYYY-MM-DD HH:MM:SS" UTC text, as in SQLite,
// so the statistics compare them the same way. One node creates them at a
// time (the advisory lock), so nodes starting together do not collide.
constexpr const char* kSchema = R"(
SELECT pg_advisory_xact_lock(7243024);
CREATE TABLE IF NOT EXISTS api_keys (
    id BIGSERIAL PRIMARY KEY,
    key TEXT UNIQUE NOT NULL,
    name TEXT NOT NULL,
    email TEXT NOT NULL,
    plan TEXT NOT NULL DEFAULT 'free',
    rate_limit BIGINT NOT NULL DEFAULT 30,
    requests_today BIGINT DEFAULT 0,
    requests_month BIGINT DEFAULT 0,
    last_request_at TEXT,
    created_at TEXT DEFAULT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'),
    expires_at TEXT,
    active INTEGER DEFAULT 1
);
CREATE TABLE IF NOT EXISTS usage_log (
    id BIGSERIAL PRIMARY KEY,
    api_key_id BIGINT REFERENCES api_keys(id),
    endpoint TEXT NOT NULL,
    method TEXT NOT NULL,
    status_code BIGINT,
    response_time_ms BIGINT,
    ip TEXT,
    created_at TEXT DEFAULT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS')
);
CREATE TABLE IF NOT EXISTS usage_daily (
    id BIGSERIAL PRIMARY KEY,
    api_key_id BIGINT REFERENCES api_keys(id),
    date TEXT NOT NULL,
    requests BIGINT DEFAULT 0,
    UNIQUE(api_key_id, date)
);
CREATE INDEX IF NOT EXISTS usage_log_by_key ON usage_log(api_key_id, created_at);
)";

constexpr const char* kKeyColumns =
    "SELECT id, key, name, email, plan, rate_limit, requests_today, requests_month,"
    " last_request_at, created_at, expires_at, active FROM api_keys";

// COPY's text form of a value: backslash, tab, newline and carriage return escaped.
void appendCopyText(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
}

std::string pgMessage(const PGconn* conn) {
  std::string m = PQerrorMessage(conn);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// A failed statement as the store's errors: a refused row (SQLSTATE class 23 or 22)
// as SQLite's constraint failure, a lost connection as a locked store.
Error statementError(PGconn* conn, const PGresult* res) {
  std::string message = "keys database: ";
  const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  std::string text = res != nullptr ? PQresultErrorMessage(res) : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = pgMessage(conn);
  message += text;
  if (PQstatus(conn) != CONNECTION_OK) return StoreLockedError(message);
  // Class 22 too: text the database cannot hold (invalid UTF-8, a NUL) is
  // that row's fault, and the usage recorder then writes the others alone.
  if (state != nullptr &&
      (std::string_view(state).starts_with("23") || std::string_view(state).starts_with("22"))) {
    return Error{message, SQLITE_CONSTRAINT};
  }
  return Error{message};
}

bool textIs(const PGresult* r, int row, int col) { return !PQgetisnull(r, row, col); }

int64_t intAt(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return 0;
  return std::strtoll(PQgetvalue(r, row, col), nullptr, 10);
}

std::string textAt(const PGresult* r, int row, int col) {
  return std::string(PQgetvalue(r, row, col), PQgetlength(r, row, col));
}

// A stored time: absent when NULL, the zero time when unreadable.
std::optional<TimePoint> timeAt(const PGresult* r, int row, int col) {
  if (!textIs(r, row, col)) return std::nullopt;
  return ParseDateTime(textAt(r, row, col)).value_or(kZeroTime);
}

Result<APIKey> keyAt(const PGresult* r, int row) {
  APIKey k;
  k.ID = intAt(r, row, 0);
  k.Key = textAt(r, row, 1);
  k.Name = textAt(r, row, 2);
  k.Email = textAt(r, row, 3);
  k.Plan = textAt(r, row, 4);
  k.RateLimit = intAt(r, row, 5);
  k.RequestsToday = intAt(r, row, 6);
  k.RequestsMonth = intAt(r, row, 7);
  k.LastRequestAt = timeAt(r, row, 8);
  const std::string created = textAt(r, row, 9);
  auto created_at = ParseDateTime(created);
  if (!created_at) return Error{"api key created_at: cannot read \"" + created + "\" as a time"};
  k.CreatedAt = *created_at;
  k.ExpiresAt = timeAt(r, row, 10);
  k.Active = intAt(r, row, 11) == 1;
  return k;
}

// An expired key is treated as not existing; an unreadable expiry has passed.
Result<APIKey> unlessExpired(const APIKey& k) {
  if (k.ExpiresAt && *k.ExpiresAt < StoredTimeNow()) return NoRowsError();
  return k;
}

}  // namespace

// A leased connection: back to the pool when it goes, unless it broke.
class PgKeyStore::Conn {
 public:
  Conn(PgKeyStore* store, PGconn* conn) : store_(store), conn_(conn) {}
  Conn(Conn&& o) noexcept : store_(o.store_), conn_(std::exchange(o.conn_, nullptr)) {}
  Conn& operator=(Conn&&) = delete;
  ~Conn() {
    if (conn_ != nullptr) store_->giveBack(conn_, PQstatus(conn_) == CONNECTION_OK);
  }

  // Runs `sql` with text parameters; the rows, or the store's error.
  Result<ResultPtr> Run(const char* sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const std::string& p : params) values.push_back(p.c_str());
    ResultPtr res(PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0),
                  &PQclear);
    const ExecStatusType status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return res;
    return statementError(conn_, res.get());
  }
  bool Broken() const { return PQstatus(conn_) != CONNECTION_OK; }

  // The usage_log rows through COPY: far cheaper for the server than INSERTs.
  Result<> Copy(std::span<const UsageEvent> rows) {
    ResultPtr start(PQexec(conn_,
                           "COPY usage_log (api_key_id, endpoint, method, status_code,"
                           " response_time_ms, ip) FROM STDIN"),
                    &PQclear);
    if (!start || PQresultStatus(start.get()) != PGRES_COPY_IN) {
      return statementError(conn_, start.get());
    }
    std::string data;
    data.reserve(rows.size() * 64);
    for (const UsageEvent& e : rows) {
      data += std::to_string(e.KeyID);
      data += '\t';
      appendCopyText(data, e.Endpoint);
      data += "\tGET\t";
      data += std::to_string(e.StatusCode);
      data += '\t';
      data += std::to_string(e.ResponseTimeMs);
      data += '\t';
      appendCopyText(data, e.IP);
      data += '\n';
    }
    if (PQputCopyData(conn_, data.data(), static_cast<int>(data.size())) != 1 ||
        PQputCopyEnd(conn_, nullptr) != 1) {
      return statementError(conn_, nullptr);
    }
    Result<> outcome = Ok();
    // The COPY's own result, then nothing more.
    while (PGresult* r = PQgetResult(conn_)) {
      ResultPtr res(r, &PQclear);
      if (PQresultStatus(r) != PGRES_COMMAND_OK && outcome.ok()) {
        outcome = statementError(conn_, r);
      }
    }
    return outcome;
  }

 private:
  PgKeyStore* store_;
  PGconn* conn_;
};

std::shared_ptr<PgKeyStore> PgKeyStore::Open(std::string url) {
  return Open(std::move(url), Options{});
}

std::shared_ptr<PgKeyStore> PgKeyStore::Open(std::string url, Options options) {
  std::shared_ptr<PgKeyStore> store(new PgKeyStore(std::move(url), options));
  // The first connection creates the tables; a database not there yet is
  // tried again by the refresher and by the first requests.
  if (auto c = store->lease(); c.ok()) log::Info("keys database connected");
  store->refresher_ = std::thread([raw = store.get()] { raw->refreshLoop(); });
  return store;
}

PgKeyStore::PgKeyStore(std::string url, Options options)
    : url_(std::move(url)), options_(options) {}

PgKeyStore::~PgKeyStore() {
  {
    std::lock_guard<std::mutex> held(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (refresher_.joinable()) refresher_.join();
  std::lock_guard<std::mutex> held(pool_mu_);
  for (PGconn* c : idle_) PQfinish(c);
  idle_.clear();
}

void PgKeyStore::noteReachable(bool reachable, const std::string& error) {
  // Caller holds pool_mu_.
  if (!reachable) {
    last_error_ = error;
    next_try_ = Clock::now() + options_.retry;
    if (!down_) log::Warn("keys database unreachable", {{"error", error}});
    down_ = true;
  } else if (down_) {
    down_ = false;
    log::Info("keys database reachable again");
  }
}

void PgKeyStore::giveBack(PGconn* conn, bool healthy) {
  std::lock_guard<std::mutex> held(pool_mu_);
  if (healthy) {
    idle_.push_back(conn);
    return;
  }
  // A connection broke: the idle ones likely did too (a restart), so they go.
  PQfinish(conn);
  for (PGconn* c : idle_) PQfinish(c);
  idle_.clear();
  noteReachable(false, "connection lost");
}

Result<PgKeyStore::Conn> PgKeyStore::lease() {
  bool make_schema = false;
  {
    std::lock_guard<std::mutex> held(pool_mu_);
    if (!idle_.empty()) {
      PGconn* c = idle_.back();
      idle_.pop_back();
      return Conn(this, c);
    }
    if (down_) {
      // One connection attempt per retry period; the others are refused at once.
      if (Clock::now() < next_try_) {
        return StoreLockedError("keys database unreachable: " + last_error_);
      }
      next_try_ = Clock::now() + options_.retry;
    }
    make_schema = !schema_ready_;
  }
  const std::string timeout = std::to_string(options_.connect_timeout_s);
  // A database that stops answering fails a statement within 5 s (its own
  // limit, and unacknowledged data on the socket) instead of holding the caller.
  const char* keys[] = {"dbname",           "connect_timeout", "application_name",
                        "tcp_user_timeout", "options",         nullptr};
  const char* values[] = {
      url_.c_str(), timeout.c_str(), "halvorin", "5000", "-c statement_timeout=5000", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  std::string error;
  if (conn == nullptr) {
    error = "out of memory";
  } else if (PQstatus(conn) != CONNECTION_OK) {
    error = pgMessage(conn);
  } else if (make_schema) {
    // One implicit transaction; the result is the last statement's, or the failure's.
    ResultPtr res(PQexec(conn, kSchema), &PQclear);
    const ExecStatusType status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      error = "create tables: " + pgMessage(conn);
    }
  }
  std::lock_guard<std::mutex> held(pool_mu_);
  if (!error.empty()) {
    if (conn != nullptr) PQfinish(conn);
    noteReachable(false, error);
    return StoreLockedError("keys database unreachable: " + error);
  }
  if (make_schema) schema_ready_ = true;
  noteReachable(true, "");
  return Conn(this, conn);
}

Result<APIKey> PgKeyStore::insertKey(std::string_view key, std::string_view name,
                                     std::string_view email, std::string_view plan,
                                     bool ignore_existing) {
  const int64_t rate_limit = planRateLimit(plan);
  auto conn = lease();
  if (!conn.ok()) return Wrap("create api key", conn.error());
  const std::string sql = std::string(
                              "INSERT INTO api_keys (key, name, email, plan, rate_limit)"
                              " VALUES ($1, $2, $3, $4, $5)") +
                          (ignore_existing ? " ON CONFLICT (key) DO NOTHING" : "") +
                          " RETURNING id, created_at";
  auto res = conn->Run(sql.c_str(), {SHA256Hex(key), std::string(name), std::string(email),
                                     std::string(plan), std::to_string(rate_limit)});
  if (!res.ok()) return Wrap("create api key", res.error());
  const int64_t id = PQntuples(res->get()) == 1 ? intAt(res->get(), 0, 0) : 0;
  return NewKeyRecord(id, key, name, email, plan, rate_limit);
}

Result<APIKey> PgKeyStore::CreateAPIKey(std::string_view name, std::string_view email,
                                        std::string_view plan, std::chrono::milliseconds) {
  auto key = NewKeyValue();
  if (!key.ok()) return Wrap("create api key", key.error());
  return insertKey(*key, name, email, plan, false);
}

Result<APIKey> PgKeyStore::CreateAPIKeyWithValue(std::string_view key, std::string_view name,
                                                 std::string_view email, std::string_view plan,
                                                 std::chrono::milliseconds) {
  return insertKey(key, name, email, plan, true);
}

Result<APIKey> PgKeyStore::GetAPIKey(std::string_view key) {
  std::string digest = SHA256Hex(key);
  {
    std::shared_lock<std::shared_mutex> held(kept_mu_);
    if (auto it = kept_.find(digest); it != kept_.end()) return unlessExpired(it->second);
  }
  auto conn = lease();
  if (!conn.ok()) return conn.error();
  const std::string sql = std::string(kKeyColumns) + " WHERE key = $1 AND active = 1";
  auto res = conn->Run(sql.c_str(), {digest});
  if (!res.ok()) return res.error();
  if (PQntuples(res->get()) == 0) return NoRowsError();
  auto k = keyAt(res->get(), 0);
  if (!k.ok()) return k.error();
  {
    std::unique_lock<std::shared_mutex> held(kept_mu_);
    kept_.insert_or_assign(std::move(digest), *k);
  }
  return unlessExpired(*k);
}

void PgKeyStore::RefreshKept() {
  std::vector<std::string> digests;
  {
    std::shared_lock<std::shared_mutex> held(kept_mu_);
    digests.reserve(kept_.size());
    for (const auto& [digest, key] : kept_) digests.push_back(digest);
  }
  auto conn = lease();
  if (!conn.ok()) return;  // unreachable: the kept keys stay as they are
  if (digests.empty()) return;
  // Digests are hex text: the array literal needs no quoting.
  std::string array = "{";
  for (size_t i = 0; i < digests.size(); ++i) {
    if (i > 0) array += ',';
    array += digests[i];
  }
  array += '}';
  const std::string sql = std::string(kKeyColumns) + " WHERE key = ANY($1::text[]) AND active = 1";
  auto res = conn->Run(sql.c_str(), {array});
  if (!res.ok()) return;
  std::unordered_map<std::string, APIKey> fresh;
  for (int row = 0; row < PQntuples(res->get()); ++row) {
    if (auto k = keyAt(res->get(), row); k.ok()) fresh.emplace(k->Key, std::move(*k));
  }
  // A key looked up while this ran stays; one the database no longer holds
  // active goes, and its next request reads it again (and is refused).
  std::unique_lock<std::shared_mutex> held(kept_mu_);
  for (const std::string& digest : digests) {
    auto it = fresh.find(digest);
    if (it == fresh.end()) {
      kept_.erase(digest);
    } else {
      kept_.insert_or_assign(digest, std::move(it->second));
    }
  }
}

void PgKeyStore::refreshLoop() {
  std::unique_lock<std::mutex> held(stop_mu_);
  while (!stop_cv_.wait_for(held, options_.refresh, [this] { return stopping_; })) {
    held.unlock();
    RefreshKept();
    held.lock();
  }
}

Result<UsageStats> PgKeyStore::GetUsageStats(int64_t key_id, std::string_view from,
                                             std::string_view to) {
  UsageStats stats;
  auto conn = lease();
  if (!conn.ok()) return stats;  // each part stays 0 or empty, as with a failing query
  const std::string id = std::to_string(key_id);
  if (auto r = conn->Run("SELECT COALESCE(SUM(requests), 0) FROM usage_daily"
                         " WHERE api_key_id = $1 AND date >= $2 AND date <= $3",
                         {id, std::string(from), std::string(to)});
      r.ok() && PQntuples(r->get()) == 1) {
    stats.TotalRequests = intAt(r->get(), 0, 0);
  }
  if (auto r = conn->Run("SELECT date, requests FROM usage_daily"
                         " WHERE api_key_id = $1 AND date >= $2 AND date <= $3 ORDER BY date",
                         {id, std::string(from), std::string(to)});
      r.ok()) {
    for (int row = 0; row < PQntuples(r->get()); ++row) {
      stats.DailyBreakdown.push_back(DailyUsage{textAt(r->get(), row, 0), intAt(r->get(), row, 1)});
    }
  }
  if (auto r = conn->Run(
          "SELECT endpoint, COUNT(*) as cnt, AVG(response_time_ms) as avg_ms FROM usage_log"
          " WHERE api_key_id = $1 AND created_at >= $2 AND created_at <= $3"
          " GROUP BY endpoint ORDER BY cnt DESC LIMIT 10",
          {id, std::string(from), std::string(to) + " 23:59:59"});
      r.ok()) {
    for (int row = 0; row < PQntuples(r->get()); ++row) {
      const double avg =
          textIs(r->get(), row, 2) ? std::strtod(PQgetvalue(r->get(), row, 2), nullptr) : 0;
      stats.TopEndpoints.push_back(
          EndpointStat{textAt(r->get(), row, 0), intAt(r->get(), row, 1), avg});
    }
  }
  return stats;
}

Result<> PgKeyStore::WriteUsage(std::span<const UsageEvent> rows,
                                std::span<const UsageCount> counts) {
  if (rows.empty() && counts.empty()) return Ok();
  // The key counters once per key, with the totals of all its days; keys and
  // days in one order on every node, so two nodes' batches never deadlock.
  struct KeyTotal {
    int64_t requests = 0;
    std::chrono::system_clock::time_point last;
  };
  std::map<int64_t, KeyTotal> per_key;
  for (const UsageCount& c : counts) {
    KeyTotal& total = per_key[c.KeyID];
    total.requests += c.Requests;
    total.last = std::max(total.last, c.Last);
  }
  std::map<std::pair<int64_t, std::string>, int64_t> per_day;
  for (const UsageCount& c : counts) per_day[{c.KeyID, c.Day}] += c.Requests;

  auto conn = lease();
  if (!conn.ok()) return conn.error();
  auto failed = [&](Error e) -> Result<> {
    if (!conn->Broken()) (void)conn->Run("ROLLBACK");
    return e;
  };
  if (auto r = conn->Run("BEGIN"); !r.ok()) return r.error();
  if (!rows.empty()) {
    if (auto copied = conn->Copy(rows); !copied.ok()) return failed(copied.error());
  }
  for (const auto& [key_id, total] : per_key) {
    // The latest request wins, whichever node writes last.
    auto r = conn->Run(
        "UPDATE api_keys SET requests_today = requests_today + $1,"
        " requests_month = requests_month + $1,"
        " last_request_at = GREATEST(COALESCE(last_request_at, $2), $2) WHERE id = $3",
        {std::to_string(total.requests), UsageStamp(total.last), std::to_string(key_id)});
    if (!r.ok()) return failed(r.error());
  }
  for (const auto& [key_day, requests] : per_day) {
    auto r = conn->Run(
        "INSERT INTO usage_daily (api_key_id, date, requests) VALUES ($1, $2, $3)"
        " ON CONFLICT (api_key_id, date) DO UPDATE SET requests = usage_daily.requests + "
        "excluded.requests",
        {std::to_string(key_day.first), key_day.second, std::to_string(requests)});
    if (!r.ok()) return failed(r.error());
  }
  if (auto r = conn->Run("COMMIT"); !r.ok()) return failed(r.error());
  return Ok();
}

}  // namespace halvorin::db

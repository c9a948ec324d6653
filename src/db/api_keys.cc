// API keys and their usage: key creation and look-up, request counting, statistics.
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "db/cache.h"
#include "db/connections.h"
#include "db/plans.h"
#include "db/rows.h"
#include "db/statement.h"
#include "db/store.h"

namespace halvorin::db {

namespace {

using std::chrono::system_clock;

// The three statements that count one request; IncrementUsage and RecordUsage
// run the same texts.
constexpr std::string_view kCountKeySQL =
    "UPDATE api_keys SET requests_today = requests_today + 1,"
    " requests_month = requests_month + 1, last_request_at = ? WHERE id = ?";
constexpr std::string_view kLogRequestSQL =
    "INSERT INTO usage_log (api_key_id, endpoint, method, status_code, response_time_ms, ip)"
    " VALUES (?, ?, 'GET', ?, ?, ?)";
// Batches log their requests this many rows per statement: one statement
// start and one AUTOINCREMENT sequence update for all of them.
constexpr size_t kLogRowsPerStatement = 32;
constexpr std::string_view kCountDaySQL =
    "INSERT INTO usage_daily (api_key_id, date, requests) VALUES (?, ?, 1)"
    " ON CONFLICT(api_key_id, date) DO UPDATE SET requests = requests + 1";
// The batched forms add a batch's count at once; the rows they leave are the
// ones the single-request statements would leave after the same requests.
constexpr std::string_view kCountKeyBatchSQL =
    "UPDATE api_keys SET requests_today = requests_today + ?,"
    " requests_month = requests_month + ?, last_request_at = ? WHERE id = ?";
constexpr std::string_view kCountDayBatchSQL =
    "INSERT INTO usage_daily (api_key_id, date, requests) VALUES (?, ?, ?)"
    " ON CONFLICT(api_key_id, date) DO UPDATE SET requests = requests + excluded.requests";

// 16 bytes from the system's cryptographic random source.
Result<> randomBytes(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error{std::string("random source: ") + std::strerror(errno), errno};
    }
    got += static_cast<size_t>(r);
  }
  return Ok();
}

// A random version 4 UUID in canonical lower-case text (8-4-4-4-12).
Result<std::string> newUUID() {
  unsigned char b[16];
  if (auto r = randomBytes(b, sizeof b); !r.ok()) return r.error();
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

// The day (local clock, YYYY-MM-DD) and the UTC timestamp (YYYY-MM-DD HH:MM:SS)
// under which a request made at `when` is counted.
struct UsageTimes {
  std::string day;
  std::string stamp;
};

UsageTimes usageTimes(system_clock::time_point when) {
  std::time_t t = system_clock::to_time_t(when);
  std::tm local{};
  std::tm utc{};
  localtime_r(&t, &local);
  gmtime_r(&t, &utc);
  char day[32];
  char stamp[32];
  std::strftime(day, sizeof day, "%Y-%m-%d", &local);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
  return UsageTimes{day, stamp};
}

// Each of these rewinds the statement, binds one event and runs it.
Result<> countKey(Statement& s, const UsageEvent& e, const UsageTimes& t) {
  s.Reset();
  return s.Bind(t.stamp).Bind(e.KeyID).Run();
}

Result<> logRequest(Statement& s, const UsageEvent& e) {
  s.Reset();
  return s.Bind(e.KeyID)
      .Bind(e.Endpoint)
      .Bind(e.StatusCode)
      .Bind(e.ResponseTimeMs)
      .Bind(e.IP)
      .Run();
}

// kLogRequestSQL with kLogRowsPerStatement rows of values.
const std::string& logRequestsSQL() {
  static const std::string sql = [] {
    std::string_view one = kLogRequestSQL;
    const size_t values = one.find("(?");
    std::string text(one);
    for (size_t i = 1; i < kLogRowsPerStatement; ++i) {
      text += ", ";
      text += one.substr(values);
    }
    return text;
  }();
  return sql;
}

// Binds the values of one event to the next placeholders of a log statement.
void bindLogRow(Statement& s, const UsageEvent& e) {
  s.Bind(e.KeyID).Bind(e.Endpoint).Bind(e.StatusCode).Bind(e.ResponseTimeMs).Bind(e.IP);
}

Result<> countDay(Statement& s, const UsageEvent& e, const UsageTimes& t) {
  s.Reset();
  return s.Bind(e.KeyID).Bind(t.day).Run();
}

// Reads "YYYY-MM-DD HH:MM:SS" (the seconds may carry a fraction) as UTC.
std::optional<TimePoint> parseTimestamp(std::string_view text) {
  if (text.size() < 19 || text[10] != ' ') return std::nullopt;
  if (text.size() > 19) {
    if (text[19] != '.' || text.size() == 20) return std::nullopt;
    for (char c : text.substr(20)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return ParseDateTime(text);
}

// A stored timestamp column: absent when NULL, the zero time when unreadable.
std::optional<TimePoint> readTimestamp(const Statement& s, int col) {
  auto text = s.OptionalText(col);
  if (!text) return std::nullopt;
  return parseTimestamp(*text).value_or(kZeroTime);
}

// Inserts a key row by its digest and describes it from the arguments.
Result<APIKey> insertKey(Connection& conn, std::string_view sql, std::string_view key,
                         std::string_view name, std::string_view email, std::string_view plan) {
  int64_t rate_limit = planRateLimit(plan);
  auto stmt = Statement::Prepare(conn, sql);
  if (!stmt.ok()) return Wrap("create api key", stmt.error());
  auto run = stmt->Bind(SHA256Hex(key)).Bind(name).Bind(email).Bind(plan).Bind(rate_limit).Run();
  if (!run.ok()) return Wrap("create api key", run.error());
  return NewKeyRecord(conn.LastInsertRowID(), key, name, email, plan, rate_limit);
}

}  // namespace

TimePoint StoredTimeNow() {
  return std::chrono::time_point_cast<TimePoint::duration>(system_clock::now());
}

APIKey NewKeyRecord(int64_t id, std::string_view key, std::string_view name, std::string_view email,
                    std::string_view plan, int64_t rate_limit) {
  APIKey k;
  k.ID = id;
  k.Key = std::string(key);
  k.Name = std::string(name);
  k.Email = std::string(email);
  k.Plan = std::string(plan);
  k.RateLimit = rate_limit;
  k.CreatedAt = StoredTimeNow();
  k.Active = true;
  return k;
}

std::string SHA256Hex(std::string_view text) {
  // The digest's implementation is looked up once: a look-up per call takes
  // the library's global lock (every keyed request hashes its key). Each
  // thread keeps one digest context, so a call allocates nothing but the text.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct FreeContext {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  thread_local const std::unique_ptr<EVP_MD_CTX, FreeContext> ctx(EVP_MD_CTX_new());
  const EVP_MD* md_type = sha256 != nullptr ? sha256 : EVP_sha256();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md_type, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) {
    EVP_Digest(text.data(), text.size(), md, &len, md_type, nullptr);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * static_cast<size_t>(len), '\0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0x0f];
  }
  return out;
}

namespace {

// insertKey in one write transaction, waiting at most `wait` in all.
Result<APIKey> createKey(Connections& conns, std::chrono::milliseconds wait, std::string_view sql,
                         std::string_view key, std::string_view name, std::string_view email,
                         std::string_view plan) {
  const auto until = std::chrono::steady_clock::now() + wait;
  auto writer = conns.WriterUntil(until);
  if (!writer) return Wrap("create api key", StoreLockedError("the store's writer is busy"));
  std::optional<APIKey> created;
  auto written = conns.RunWrite(*writer, until, [&](Connection& conn) -> Result<> {
    auto k = insertKey(conn, sql, key, name, email, plan);
    if (!k.ok()) return k.error();
    created = std::move(*k);
    return Ok();
  });
  if (!written.ok()) {
    if (written.error().message.starts_with("create api key")) return written.error();
    return Wrap("create api key", written.error());
  }
  return std::move(*created);
}

}  // namespace

Result<APIKey> DB::CreateAPIKey(std::string_view name, std::string_view email,
                                std::string_view plan, std::chrono::milliseconds wait) {
  auto key = newUUID();
  if (!key.ok()) return Wrap("create api key", key.error());
  return createKey(*conns_, wait,
                   "INSERT INTO api_keys (key, name, email, plan, rate_limit)"
                   " VALUES (?, ?, ?, ?, ?)",
                   *key, name, email, plan);
}

Result<APIKey> DB::CreateAPIKeyWithValue(std::string_view key, std::string_view name,
                                         std::string_view email, std::string_view plan,
                                         std::chrono::milliseconds wait) {
  return createKey(*conns_, wait,
                   "INSERT OR IGNORE INTO api_keys (key, name, email, plan, rate_limit)"
                   " VALUES (?, ?, ?, ?, ?)",
                   key, name, email, plan);
}

Result<APIKey> DB::GetAPIKey(std::string_view key) {
  auto shared = SharedAPIKey(key);
  if (!shared.ok()) return shared.error();
  return **shared;
}

Result<std::shared_ptr<const APIKey>> DB::SharedAPIKey(std::string_view key) {
  const std::string digest = SHA256Hex(key);
  // An expired key is treated as not existing; an unreadable expiry has passed.
  using Shared = std::shared_ptr<const APIKey>;
  auto unlessExpired = [](Shared k) -> Result<Shared> {
    if (k->ExpiresAt && *k->ExpiresAt < StoredTimeNow()) return NoRowsError();
    return k;
  };
  const bool use = cachesReady();
  if (use) {
    if (auto kept = caches_->keys.Get(digest)) return unlessExpired(std::move(kept));
  }
  const uint64_t version = caches_->keys.Version();

  APIKey k;
  {
    Lease reader = conns_->Reader();
    auto stmt = Statement::Prepare(
        *reader,
        "SELECT id, key, name, email, plan, rate_limit, requests_today, requests_month,"
        " last_request_at, created_at, expires_at, active\n"
        "FROM api_keys WHERE key = ? AND active = 1");
    if (!stmt.ok()) return stmt.error();
    auto row = stmt->Bind(digest).Step();
    if (!row.ok()) return row.error();
    if (!*row) return NoRowsError();

    k.ID = stmt->Int(0);
    k.Key = stmt->Text(1);
    k.Name = stmt->Text(2);
    k.Email = stmt->Text(3);
    k.Plan = stmt->Text(4);
    k.RateLimit = stmt->Int(5);
    k.RequestsToday = stmt->Int(6);
    k.RequestsMonth = stmt->Int(7);
    k.LastRequestAt = readTimestamp(*stmt, 8);
    std::string created = stmt->Text(9);
    auto created_at = ParseDateTime(created);
    if (!created_at) {
      return Error{"api key created_at: cannot read \"" + created + "\" as a time"};
    }
    k.CreatedAt = *created_at;
    k.ExpiresAt = readTimestamp(*stmt, 10);
    k.Active = stmt->Int(11) == 1;
  }
  auto shared = std::make_shared<const APIKey>(std::move(k));
  if (use) caches_->keys.Put(version, digest, shared);
  return unlessExpired(std::move(shared));
}

Result<> DB::incrementUsageOn(Connection& conn, const UsageEvent& e) {
  // Three statements committed one by one; a failure skips the later ones.
  UsageTimes t = usageTimes(e.When);
  {
    auto stmt = Statement::Prepare(conn, kCountKeySQL);
    if (!stmt.ok()) return stmt.error();
    if (auto r = countKey(*stmt, e, t); !r.ok()) return r;
  }
  {
    auto stmt = Statement::Prepare(conn, kLogRequestSQL);
    if (!stmt.ok()) return stmt.error();
    if (auto r = logRequest(*stmt, e); !r.ok()) return r;
  }
  auto stmt = Statement::Prepare(conn, kCountDaySQL);
  if (!stmt.ok()) return stmt.error();
  return countDay(*stmt, e, t);
}

Result<> DB::IncrementUsage(int64_t key_id, std::string_view endpoint, int64_t status_code,
                            int64_t response_time_ms, std::string_view ip) {
  UsageEvent e{key_id,           std::string(endpoint), status_code,
               response_time_ms, std::string(ip),       system_clock::now()};
  Lease writer = conns_->Writer();
  // The key's counters change: a look-up kept for it is read again.
  caches_->keys.BeginWrite(false);
  auto result = incrementUsageOn(*writer, e);
  caches_->keys.EndWrite([&](auto& kept) {
    std::erase_if(kept, [&](const auto& entry) { return entry.second->ID == key_id; });
  });
  return result;
}

std::string UsageDay(system_clock::time_point when) { return usageTimes(when).day; }

std::string UsageStamp(system_clock::time_point when) { return usageTimes(when).stamp; }

Result<std::string> NewKeyValue() { return newUUID(); }

Result<> DB::RecordUsage(std::span<const UsageEvent> events) {
  if (events.empty()) return Ok();
  // The batch's totals per key and day; requests of one second share their texts.
  std::map<std::pair<int64_t, std::string>, UsageCount> per_day;
  std::time_t last_second = -1;
  std::string day;
  for (const auto& e : events) {
    std::time_t second = system_clock::to_time_t(e.When);
    if (second != last_second) {
      day = usageTimes(e.When).day;
      last_second = second;
    }
    UsageCount& count = per_day[{e.KeyID, day}];
    count.KeyID = e.KeyID;
    count.Day = day;
    ++count.Requests;
    count.Last = std::max(count.Last, e.When);
  }
  std::vector<UsageCount> counts;
  counts.reserve(per_day.size());
  for (auto& [key_day, count] : per_day) counts.push_back(std::move(count));

  Lease writer = conns_->Writer();
  if (writer->closed()) return Error{"sql: database is closed"};
  auto written = writeUsageOn(writer, std::chrono::steady_clock::now() + Connections::kBusyWait,
                              events, counts);
  if (written.ok() || !IsRowRefused(written.error())) return written;

  // SQLite refused a row: each event on its own, as IncrementUsage would.
  caches_->keys.BeginWrite(false);
  Result<> result = Ok();
  for (const auto& e : events) {
    auto r = incrementUsageOn(*writer, e);
    if (!r.ok() && result.ok()) result = r;
  }
  caches_->keys.EndWrite();  // some counters may have moved: read every key again
  return result;
}

Result<> DB::WriteUsage(std::span<const UsageEvent> rows, std::span<const UsageCount> counts) {
  if (rows.empty() && counts.empty()) return Ok();
  Lease writer = conns_->Writer();
  if (writer->closed()) return Error{"sql: database is closed"};
  return writeUsageOn(writer, std::chrono::steady_clock::now(), rows, counts);
}

Result<> DB::writeUsageOn(Lease& writer, std::chrono::steady_clock::time_point until,
                          std::span<const UsageEvent> rows, std::span<const UsageCount> counts) {
  // The key counters once per key, with the totals of all its days.
  struct KeyTotal {
    int64_t requests = 0;
    system_clock::time_point last;
  };
  std::map<int64_t, KeyTotal> per_key;
  for (const UsageCount& c : counts) {
    KeyTotal& total = per_key[c.KeyID];
    total.requests += c.Requests;
    total.last = std::max(total.last, c.Last);
  }
  caches_->keys.BeginWrite(false);
  auto batch = conns_->RunWrite(writer, until, [&](Connection& conn) -> Result<> {
    // The log rows in order, whole statements of rows first, then one by one.
    const size_t whole = rows.size() - rows.size() % kLogRowsPerStatement;
    if (whole > 0) {
      auto log_requests = Statement::Prepare(conn, logRequestsSQL());
      if (!log_requests.ok()) return log_requests.error();
      for (size_t at = 0; at < whole; at += kLogRowsPerStatement) {
        log_requests->Reset();
        for (size_t i = at; i < at + kLogRowsPerStatement; ++i) bindLogRow(*log_requests, rows[i]);
        if (auto r = log_requests->Run(); !r.ok()) return r;
      }
    }
    if (whole < rows.size()) {
      auto log_request = Statement::Prepare(conn, kLogRequestSQL);
      if (!log_request.ok()) return log_request.error();
      for (size_t i = whole; i < rows.size(); ++i) {
        if (auto r = logRequest(*log_request, rows[i]); !r.ok()) return r;
      }
    }
    if (!per_key.empty()) {
      auto count_key = Statement::Prepare(conn, kCountKeyBatchSQL);
      if (!count_key.ok()) return count_key.error();
      for (const auto& [key_id, total] : per_key) {
        count_key->Reset();
        auto r = count_key->Bind(total.requests)
                     .Bind(total.requests)
                     .Bind(usageTimes(total.last).stamp)
                     .Bind(key_id)
                     .Run();
        if (!r.ok()) return r;
      }
    }
    if (!counts.empty()) {
      auto count_day = Statement::Prepare(conn, kCountDayBatchSQL);
      if (!count_day.ok()) return count_day.error();
      for (const UsageCount& c : counts) {
        count_day->Reset();
        auto r = count_day->Bind(c.KeyID).Bind(c.Day).Bind(c.Requests).Run();
        if (!r.ok()) return r;
      }
    }
    return Ok();
  });
  if (!batch.ok()) {
    caches_->keys.EndWrite();
    return batch;
  }
  // Kept look-ups of these keys take the counters the batch committed,
  // exactly as a fresh read would give them.
  caches_->keys.EndWrite([&](auto& kept) {
    for (auto& [digest, entry] : kept) {
      auto total = per_key.find(entry->ID);
      if (total == per_key.end()) continue;
      auto counted = std::make_shared<APIKey>(*entry);
      counted->RequestsToday += total->second.requests;
      counted->RequestsMonth += total->second.requests;
      counted->LastRequestAt =
          parseTimestamp(usageTimes(total->second.last).stamp).value_or(kZeroTime);
      entry = std::move(counted);
    }
  });
  return Ok();
}

Result<UsageStats> DB::GetUsageStats(int64_t key_id, std::string_view from, std::string_view to) {
  Lease reader = conns_->Reader();
  UsageStats stats;
  // Each part stays 0 or empty when its query fails.
  if (auto stmt = Statement::Prepare(*reader,
                                     "SELECT COALESCE(SUM(requests), 0) FROM usage_daily"
                                     " WHERE api_key_id = ? AND date >= ? AND date <= ?");
      stmt.ok()) {
    auto row = stmt->Bind(key_id).Bind(from).Bind(to).Step();
    if (row.ok() && *row) stats.TotalRequests = stmt->Int(0);
  }
  if (auto stmt =
          Statement::Prepare(*reader,
                             "SELECT date, requests FROM usage_daily"
                             " WHERE api_key_id = ? AND date >= ? AND date <= ? ORDER BY date");
      stmt.ok()) {
    stmt->Bind(key_id).Bind(from).Bind(to);
    auto days = collectRows<DailyUsage>(*stmt, [](const Statement& s) {
      return DailyUsage{s.Text(0), s.Int(1)};
    });
    if (days.ok()) stats.DailyBreakdown = std::move(*days);
  }
  if (auto stmt = Statement::Prepare(
          *reader,
          "SELECT endpoint, COUNT(*) as cnt, AVG(response_time_ms) as avg_ms FROM usage_log"
          " WHERE api_key_id = ? AND created_at >= ? AND created_at <= ?"
          " GROUP BY endpoint ORDER BY cnt DESC LIMIT 10");
      stmt.ok()) {
    std::string to_end_of_day = std::string(to) + " 23:59:59";
    stmt->Bind(key_id).Bind(from).Bind(to_end_of_day);
    auto top = collectRows<EndpointStat>(*stmt, [](const Statement& s) {
      return EndpointStat{s.Text(0), s.Int(1), s.Double(2)};
    });
    if (top.ok()) stats.TopEndpoints = std::move(*top);
  }
  return stats;
}

}  // namespace halvorin::db

// DB: opening the store, the schema, the shared helpers and the date-time read rule.
#include "db/store.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "db/cache.h"
#include "db/connections.h"
#include "db/statement.h"
#include "log/log.h"

namespace halvorin::db {

namespace {

// Every table of the store. Each statement carries IF NOT EXISTS, so running the
// script against an existing file changes nothing.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS companies (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ticker TEXT,
    name TEXT NOT NULL,
    cnpj TEXT UNIQUE NOT NULL,
    cvm_code TEXT,
    sector TEXT,
    status TEXT NOT NULL DEFAULT 'ATIVO',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS filings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    external_id TEXT UNIQUE NOT NULL,
    company_id INTEGER REFERENCES companies(id),
    cnpj TEXT NOT NULL,
    category TEXT NOT NULL,
    type TEXT,
    species TEXT,
    subject TEXT,
    reference_date TEXT,
    delivery_date DATETIME NOT NULL,
    protocol TEXT,
    version TEXT,
    download_url TEXT,
    importance INTEGER DEFAULT 1,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS selic_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    date TEXT UNIQUE NOT NULL,
    daily_rate REAL NOT NULL,
    annual_rate REAL,
    target_rate REAL
);

CREATE TABLE IF NOT EXISTS cdi_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    date TEXT UNIQUE NOT NULL,
    daily_rate REAL NOT NULL,
    annual_rate REAL
);

CREATE TABLE IF NOT EXISTS ipca_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    date TEXT UNIQUE NOT NULL,
    monthly_rate REAL NOT NULL,
    accumulated_12m REAL
);

CREATE TABLE IF NOT EXISTS fx_rates (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    date TEXT NOT NULL,
    pair TEXT NOT NULL,
    rate REAL NOT NULL,
    UNIQUE(date, pair)
);

CREATE VIRTUAL TABLE IF NOT EXISTS companies_fts USING fts5(
    name, ticker, sector, cnpj,
    content='companies', content_rowid='id'
);

CREATE VIRTUAL TABLE IF NOT EXISTS filings_fts USING fts5(
    subject, category, type,
    content='filings', content_rowid='id'
);

CREATE TABLE IF NOT EXISTS api_keys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    key TEXT UNIQUE NOT NULL,
    name TEXT NOT NULL,
    email TEXT NOT NULL,
    plan TEXT NOT NULL DEFAULT 'free',
    rate_limit INTEGER NOT NULL DEFAULT 30,
    requests_today INTEGER DEFAULT 0,
    requests_month INTEGER DEFAULT 0,
    last_request_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    expires_at DATETIME,
    active INTEGER DEFAULT 1
);

CREATE TABLE IF NOT EXISTS usage_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    api_key_id INTEGER REFERENCES api_keys(id),
    endpoint TEXT NOT NULL,
    method TEXT NOT NULL,
    status_code INTEGER,
    response_time_ms INTEGER,
    ip TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS usage_daily (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    api_key_id INTEGER REFERENCES api_keys(id),
    date TEXT NOT NULL,
    requests INTEGER DEFAULT 0,
    UNIQUE(api_key_id, date)
);
)sql";

Error errnoError(const std::string& op, const std::string& path, int err) {
  return Error{op + " " + path + ": " + std::strerror(err), err};
}

// Creates `dir` and every missing parent with mode 0755 (before the umask).
// An existing directory is fine; an existing non-directory is not.
Result<> makeDirs(const std::string& dir) {
  size_t pos = 0;
  while (pos < dir.size()) {
    size_t next = dir.find('/', pos + 1);
    if (next == std::string::npos) next = dir.size();
    std::string prefix = dir.substr(0, next);
    pos = next;
    if (prefix.empty() || prefix.back() == '/') continue;  // root or a doubled '/'
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    int err = errno;
    if (err != EEXIST) return errnoError("mkdir", prefix, err);
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0) return errnoError("stat", prefix, errno);
    if (!S_ISDIR(st.st_mode)) return errnoError("mkdir", prefix, ENOTDIR);
  }
  return Ok();
}

// The directory part of a path: "." when it has none, "/" for a file at the root.
std::string parentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// One reader per CPU this process may run on, as the HTTP server sizes its I/O
// threads, and seven more: for its four worker threads (the routes that may
// wait), its two stream threads (whole-table answers, each holding a reader
// while it is written) and for background work (imports, usage statistics).
size_t defaultReaders() {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = std::max(1, CPU_COUNT(&set));
  return cpus + 7;
}

// Memory statistics make every SQLite allocation take one process-wide mutex,
// which readers on many threads would queue on; the store reads none of them.
// Only possible before the library's first use.
void configureLibrary() {
  static const bool once = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)once;
}

// --- date-time read rule ---

struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int offset_minutes = 0;  // east of UTC
};

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool literal(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Matches the whole text against the forms of the read rule:
//   YYYY-MM-DD[( |T)HH:MM[:SS[.fraction][±hh:mm]]]
// where the offset requires the seconds, and checks the date and time are valid.
std::optional<DateTime> matchDateTime(std::string_view s) {
  DateTime t;
  size_t pos = 0;
  if (!digits(s, pos, 4, t.year) || !literal(s, pos, '-') || !digits(s, pos, 2, t.month) ||
      !literal(s, pos, '-') || !digits(s, pos, 2, t.day)) {
    return std::nullopt;
  }
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysInMonth(t.year, t.month)) {
    return std::nullopt;
  }
  if (pos == s.size()) return t;
  if (!literal(s, pos, ' ') && !literal(s, pos, 'T')) return std::nullopt;
  if (!digits(s, pos, 2, t.hour) || !literal(s, pos, ':') || !digits(s, pos, 2, t.minute)) {
    return std::nullopt;
  }
  if (t.hour > 23 || t.minute > 59) return std::nullopt;
  if (pos == s.size()) return t;
  if (!literal(s, pos, ':') || !digits(s, pos, 2, t.second) || t.second > 59) {
    return std::nullopt;
  }
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      t.nanos += (s[pos] - '0') * scale;  // digits past nanoseconds are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos == s.size()) return t;
  char sign = s[pos++];
  if (sign != '+' && sign != '-') return std::nullopt;
  int oh = 0, om = 0;
  if (!digits(s, pos, 2, oh) || !literal(s, pos, ':') || !digits(s, pos, 2, om) ||
      pos != s.size() || oh > 23 || om > 59) {
    return std::nullopt;
  }
  t.offset_minutes = (sign == '-' ? -1 : 1) * (oh * 60 + om);
  return t;
}

std::optional<DateTime> readDateTime(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  return matchDateTime(text);
}

void appendNumber(std::string& out, int value, int width) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) out += '0';
  out.append(buf, end);
}

std::string formatRFC3339(const DateTime& t) {
  std::string out;
  out.reserve(35);
  appendNumber(out, t.year, 4);
  out += '-';
  appendNumber(out, t.month, 2);
  out += '-';
  appendNumber(out, t.day, 2);
  out += 'T';
  appendNumber(out, t.hour, 2);
  out += ':';
  appendNumber(out, t.minute, 2);
  out += ':';
  appendNumber(out, t.second, 2);
  if (t.nanos != 0) {
    std::string frac;
    appendNumber(frac, static_cast<int>(t.nanos), 9);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (t.offset_minutes == 0) {
    out += 'Z';
  } else {
    int off = t.offset_minutes;
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    appendNumber(out, off / 60, 2);
    out += ':';
    appendNumber(out, off % 60, 2);
  }
  return out;
}

// The UTC instant of `t`, saturated to the range of TimePoint.
TimePoint toTimePoint(const DateTime& t) {
  using namespace std::chrono;
  auto day_count = sys_days(year(t.year) / t.month / t.day).time_since_epoch().count();
  int64_t secs = static_cast<int64_t>(day_count) * 86400 + t.hour * 3600 + t.minute * 60 +
                 t.second - static_cast<int64_t>(t.offset_minutes) * 60;
  int64_t ns = 0;
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, t.nanos, &ns)) {
    return secs < 0 ? TimePoint::min() : TimePoint::max();
  }
  return TimePoint(nanoseconds(ns));
}

}  // namespace

std::string NormalizeDateTime(std::string_view text) {
  auto t = readDateTime(text);
  if (!t) return std::string(text);
  return formatRFC3339(*t);
}

std::optional<TimePoint> ParseDateTime(std::string_view text) {
  auto t = readDateTime(text);
  if (!t) return std::nullopt;
  return toTimePoint(*t);
}

Result<std::unique_ptr<DB>> DB::New(const std::string& db_path) {
  return New(db_path, DBOptions{});
}

Result<std::unique_ptr<DB>> DB::New(const std::string& db_path, const DBOptions& options) {
  if (auto made = makeDirs(parentDir(db_path)); !made.ok()) {
    return Wrap("create db dir", made.error());
  }
  configureLibrary();
  // The library reads names starting "file:" as URIs; "./" keeps it a plain path.
  std::string open_path = db_path.starts_with("file:") ? "./" + db_path : db_path;
  size_t readers = options.readers != 0 ? options.readers : defaultReaders();
  // An in-memory or temporary database is private to its connection: the writer serves all.
  if (db_path.empty() || db_path == ":memory:") readers = 0;
  auto conns = Connections::Open(open_path, readers, kSchema);
  if (!conns.ok()) return conns.error();
  log::Info("database initialized", {{"path", db_path}});
  return std::unique_ptr<DB>(new DB(std::move(*conns), options.keep_answers));
}

DB::DB(std::unique_ptr<Connections> conns, bool keep_answers)
    : conns_(std::move(conns)), caches_(std::make_unique<StoreCaches>()) {
  caches_->wanted = keep_answers;
}

DB::~DB() { (void)Close(); }

Result<> DB::Close() {
  auto closed = conns_->Close();
  caches_->InvalidateAll();
  return closed;
}

namespace {

// A count that fails reads as 0.
bool countIsZero(Connection& conn, std::string_view sql) {
  auto stmt = Statement::Prepare(conn, sql);
  if (!stmt.ok()) return true;
  auto row = stmt->Step();
  if (!row.ok() || !*row) return true;
  return stmt->Int(0) == 0;
}

}  // namespace

bool DB::IsEmpty() {
  Lease reader = conns_->Reader();
  return countIsZero(*reader, "SELECT COUNT(*) FROM companies");
}

bool DB::IsMarketEmpty() {
  Lease reader = conns_->Reader();
  return countIsZero(*reader, "SELECT COUNT(*) FROM selic_history");
}

namespace {

// How often the writer's PRAGMA data_version is looked at, how long to wait
// for a busy writer before a look, and the longest time without a look after
// which every cache is dropped anyway. Outside changes are seen within
// kMaxBlind (well within a second).
constexpr int64_t kLookIntervalNs = 250'000'000;
constexpr int64_t kRetryNs = 1'000'000;
constexpr int64_t kMaxBlindNs = 500'000'000;

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// PRAGMA data_version: moves only when another connection commits (another
// process: the store's own readers never write).
std::optional<int64_t> dataVersion(Connection& conn) {
  auto stmt = Statement::Prepare(conn, "PRAGMA data_version");
  if (!stmt.ok()) return std::nullopt;
  auto row = stmt->Step();
  if (!row.ok() || !*row) return std::nullopt;
  return stmt->Int(0);
}

// Whether the schema holds a trigger; true when that cannot be read.
bool hasTriggers(Connection& conn) {
  auto stmt = Statement::Prepare(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'");
  if (!stmt.ok()) return true;
  auto row = stmt->Step();
  return !row.ok() || !*row || stmt->Int(0) != 0;
}

}  // namespace

Result<> DB::Exec(std::string_view script) {
  Lease writer = conns_->Writer();
  // Any table may change: nothing kept survives, and nothing is kept while
  // the schema holds a trigger.
  caches_->enabled.store(false, std::memory_order_release);
  caches_->BeginWriteAll();
  auto result = writer->Exec(script);
  caches_->EndWriteAll();
  caches_->enabled.store(!hasTriggers(*writer), std::memory_order_release);
  return result;
}

bool DB::cachesReady() {
  if (!caches_->wanted || conns_->Closing()) return false;
  StoreCaches& c = *caches_;
  int64_t now = steadyNanos();
  if (now >= c.next_look_ns.load(std::memory_order_relaxed) &&
      !c.looking.exchange(true, std::memory_order_acquire)) {
    lookOutside(now);
    c.looking.store(false, std::memory_order_release);
  }
  return c.enabled.load(std::memory_order_acquire);
}

void DB::lookOutside(int64_t now) {
  StoreCaches& c = *caches_;
  bool changed = false;
  if (auto writer = conns_->TryWriter()) {
    auto version = dataVersion(**writer);
    if (!version || *version != c.data_version) {
      // Forget first, then allow: nothing kept before the change is served.
      c.enabled.store(false, std::memory_order_release);
      c.InvalidateAll();
      c.enabled.store(version && !hasTriggers(**writer), std::memory_order_release);
      c.data_version = version.value_or(-1);
    }
    c.last_look_ns = now;
    c.next_look_ns.store(now + kLookIntervalNs, std::memory_order_relaxed);
  } else {
    // The writer is busy; try again shortly, and past kMaxBlind assume the worst.
    if (now - c.last_look_ns >= kMaxBlindNs) {
      changed = true;
      c.last_look_ns = now;
    }
    c.next_look_ns.store(now + kRetryNs, std::memory_order_relaxed);
  }
  if (changed) c.InvalidateAll();
}

}  // namespace halvorin::db

// DB: opening the store, its schema and the shared helpers.
#include "db/store.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "db/cache.h"
#include "db/connections.h"
#include "db/rows.h"
#include "db/seed_state.h"
#include "db/statement.h"
#include "db/webhooks.h"
#include "log/log.h"

namespace halvorin::db {

namespace {

// Every table and index of the store. Each statement carries IF NOT EXISTS, so
// running the script against an existing file changes nothing (but for building
// an index it lacks, once).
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

-- The service's own: the outcome of the syncs of each source (metrics,
-- readiness, the home page); `sample` when the last success loaded the sample
-- files (demo mode).
CREATE TABLE IF NOT EXISTS sync_status (
    source TEXT PRIMARY KEY,
    successes INTEGER NOT NULL DEFAULT 0,
    failures INTEGER NOT NULL DEFAULT 0,
    rows_imported INTEGER NOT NULL DEFAULT 0,
    last_attempt_at REAL,
    last_ok INTEGER,
    last_error TEXT,
    last_success_at REAL,
    last_success_seconds REAL,
    sample INTEGER NOT NULL DEFAULT 0
);

-- Indexes for the orders and filters of the list, count and statistics
-- statements, so each reads what it returns instead of the whole table. The
-- filing indexes run newest first with the row id ascending among equal
-- dates: the order a sort of the whole table gave.
CREATE INDEX IF NOT EXISTS filings_by_delivery ON filings(delivery_date DESC);
CREATE INDEX IF NOT EXISTS filings_by_company ON filings(company_id, delivery_date DESC);
CREATE INDEX IF NOT EXISTS filings_by_category ON filings(category, delivery_date DESC);
CREATE INDEX IF NOT EXISTS companies_by_name ON companies(name);
CREATE INDEX IF NOT EXISTS usage_log_by_key ON usage_log(api_key_id, created_at);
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

}  // namespace

std::string parentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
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
  auto conns = Connections::Open(
      open_path, readers, std::string(kSchema).append(kSeedStateSchema).append(kTradingCodeSchema));
  if (!conns.ok()) return conns.error();
  if (auto r = CreateWebhookTables(**conns); !r.ok()) return Wrap("run schema", r.error());
  log::Info("database initialized", {{"path", db_path}});
  return std::unique_ptr<DB>(new DB(std::move(*conns), options.keep_answers));
}

DB::DB(std::unique_ptr<Connections> conns, bool keep_answers)
    : conns_(std::move(conns)), caches_(std::make_unique<StoreCaches>()) {
  caches_->wanted = keep_answers;
  auto own = std::make_shared<SQLiteKeyStore>(*this);
  keys_ = own;
  usage_ = std::move(own);
}

void DB::UseKeyStore(std::shared_ptr<KeyStore> keys, std::shared_ptr<UsageSink> usage) {
  keys_ = std::move(keys);
  usage_ = std::move(usage);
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

}  // namespace halvorin::db

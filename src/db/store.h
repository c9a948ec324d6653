// DB: the store handle and every storage operation, grouped by table family.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/key_store.h"
#include "db/records.h"
#include "db/statement.h"

namespace halvorin::db {

// Parses a DATETIME text by the date-time read rule and writes it back as
// RFC 3339 (2024-03-05 14:30:00 -> 2024-03-05T14:30:00Z); text that matches none
// of the accepted forms comes back unchanged.
std::string NormalizeDateTime(std::string_view text);

// Reads a DATETIME text in one of the forms of the read rule as an instant
// (UTC when it has no offset); nullopt when it matches none.
std::optional<TimePoint> ParseDateTime(std::string_view text);

// SHA-256 of `text` as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view text);

// A company's primary trading code: its first ordinary share, else its first
// preferred share, else its first unit, else its first code, "first" in code
// order; empty when it has none.
std::string PrimaryTradingCode(std::span<const TradingCode> codes);

// A trading code as stored: ASCII letters upper-cased, nothing else changed.
std::string NormalizeTradingCode(std::string_view code);

// A CNPJ as stored: 14 digits alone become "NN.NNN.NNN/NNNN-NN"; any other
// text comes back as it is.
std::string NormalizeCNPJ(std::string_view cnpj);

// The day (local clock, YYYY-MM-DD) under which a request made at `when` is
// counted in usage_daily.
std::string UsageDay(std::chrono::system_clock::time_point when);
// The api_keys.last_request_at text (UTC, "YYYY-MM-DD HH:MM:SS") of `when`.
std::string UsageStamp(std::chrono::system_clock::time_point when);
// A new random key value: UUID v4 text.
Result<std::string> NewKeyValue();

// How long a write that a caller waits for (key creation) waits by default
// for the store's writer and for a write lock held elsewhere.
inline constexpr std::chrono::milliseconds kWriteWait{2000};

// ImportWriter groups the writes of one bulk import into transactions of at
// most kBatchRows rows, so an import costs one commit per batch instead of one
// per row, and other writers wait at most for one batch. Rows are queued and
// written when a batch is full and at each Flush (end of an archive entry, end
// of the import). A row the store rejects is not counted and does not stop the
// batch; when a batch's transaction cannot commit, its rows are written one by
// one instead. Queued rows are not yet visible to reads; rows still queued
// when the writer is destroyed are written then. Used by one thread; the
// store must outlive it.
class ImportWriter {
 public:
  static constexpr size_t kBatchRows = 1000;

  virtual ~ImportWriter() = default;
  // Queue one row. Errors only when the store is closing or closed: the import
  // should stop then (the rows of earlier batches stay stored).
  virtual Result<> UpsertCompany(const Company& c) = 0;
  virtual Result<> UpsertFiling(const Filing& f) = 0;
  // Writes every queued row now; same errors.
  virtual Result<> Flush() = 0;
  // Rows written without error by the batches written so far (the import's count).
  virtual int64_t Written() const = 0;
};

// What a kept-answer cache counted: look-ups answered from memory and not.
struct KeptAnswerCounts {
  std::string_view kind;  // "keys", "selic", ..., "filings"
  uint64_t hits = 0, misses = 0;
};

// Sources whose syncs are recorded (RecordSync), in the order reported.
inline constexpr std::string_view kSyncSources[] = {"bcb", "cvm"};

// One sync of one source, as it ended.
struct SyncRun {
  std::string_view source;
  bool ok = false;
  std::string_view error;  // when not ok
  double started_at = 0;   // Unix time, seconds
  double seconds = 0;      // how long it ran
  int64_t rows = 0;        // rows it stored
  bool sample = false;     // it loaded the sample files (demo mode), not the source
};

// What is stored of a source's syncs: counts over every run (kept across
// restarts) and the last attempt and success.
struct SyncStatus {
  std::string source;
  int64_t successes = 0, failures = 0, rows_imported = 0;
  std::optional<double> last_attempt_at;  // Unix time of the last run's start
  bool last_ok = false;
  std::string last_error;
  std::optional<double> last_success_at;  // Unix time the last success started
  double last_success_seconds = 0;
  bool sample = false;  // the last success loaded the sample files
  bool operator==(const SyncStatus&) const = default;
};

// Rows the market inserts and bulk imports of this process have stored.
uint64_t ImportedRows();

// When a search must end, on the steady clock.
using SearchDeadline = std::chrono::steady_clock::time_point;

// How a search failed: SQLite refused its expression (a syntax error, an
// unknown column: SQLite's generic error while the statement runs), or it ran
// past its deadline. Anything else is the store's failure.
bool IsInvalidSearchExpression(const Error& e);
bool IsSearchTimeout(const Error& e);

// What the store records of one source's seeding: whether one began, and
// whether the last one ran to its end.
struct SeedRecord {
  bool started = false;
  bool completed = false;
};

// A table beside its full-text index: rows and largest id of each. The index
// is in step when both pairs agree.
struct IndexStep {
  int64_t rows = 0, max_id = 0;
  int64_t indexed = 0, max_indexed_id = 0;
  bool InStep() const { return rows == indexed && max_id == max_indexed_id; }
};

class Connections;
class Lease;
// The tables a streamed answer reads, for DB::ReadToken.
enum class ScanTables { kCompanies, kFilings, kSelic, kCDI, kIPCA, kFX };

struct Connection;
struct StoreCaches;
class ImportBatches;

// How a store is opened.
struct DBOptions {
  // Read-only connections in the read pool. 0: one per CPU the process may run
  // on (the HTTP server's I/O threads, so each finds a reader of its own), plus
  // seven for the server's worker and stream threads and background readers.
  size_t readers = 0;
  // Keep key look-ups and market answers in memory (benchmarks turn it off to
  // measure the statements themselves).
  bool keep_answers = true;
};

// DB is the store handle: one per process. Inside, one writer connection runs
// every write, one statement or transaction at a time, and a pool of read-only
// connections serves the reads, so reads run in parallel and never wait for a
// write transaction. Each method borrows the connection it needs for its own
// length; a write is visible to every read that starts after it returned.
// Safe to share between threads.
class DB {
 public:
  // Creates the parent directory (0755), opens `db_path` in WAL mode with a
  // 5000 ms busy timeout and runs the schema. Errors: "create db dir: ...",
  // "open db: ...", "run schema: ...".
  static Result<std::unique_ptr<DB>> New(const std::string& db_path);
  static Result<std::unique_ptr<DB>> New(const std::string& db_path, const DBOptions& options);
  ~DB();

  // Stops bulk imports at their next batch, closes the readers, then the
  // writer (the WAL is checkpointed into the file). Every later operation, and
  // one racing Close from another thread, fails with "sql: database is closed"
  // (imports: "import stopped: store closing"). Idempotent.
  Result<> Close();

  // IsEmpty: companies has no row; IsMarketEmpty: selic_history has no row
  // (the other series do not count). Both answer true when counting fails.
  bool IsEmpty();
  bool IsMarketEmpty();

  // Runs statements without arguments, one after another (tests, tools).
  Result<> Exec(std::string_view script);

  // --- market series ---
  Result<> InsertSelic(std::string_view date, double daily, std::optional<double> annual,
                       std::optional<double> target);
  Result<> InsertCDI(std::string_view date, double daily, std::optional<double> annual);
  Result<> InsertIPCA(std::string_view date, double monthly, std::optional<double> acc12m);
  Result<> InsertFX(std::string_view date, std::string_view pair, double rate);
  // Newest first; empty from/to/pair mean no filter; limit follows SQLite's LIMIT.
  Result<std::vector<SelicRecord>> ListSelic(int64_t limit, std::string_view from,
                                             std::string_view to);
  Result<std::vector<CDIRecord>> ListCDI(int64_t limit, std::string_view from, std::string_view to);
  Result<std::vector<IPCARecord>> ListIPCA(int64_t limit, std::string_view from,
                                           std::string_view to);
  Result<std::vector<FXRecord>> ListFX(int64_t limit, std::string_view pair, std::string_view from,
                                       std::string_view to);
  Result<std::optional<SelicRecord>> CurrentSelic();
  Result<std::optional<CDIRecord>> CurrentCDI();
  Result<std::optional<IPCARecord>> CurrentIPCA();
  // Latest row of every pair; fails only when the pair list cannot be read.
  Result<std::vector<FXRecord>> CurrentFX();
  // The same reads as shared rows, without a copy: the ones kept in memory
  // when they are, so that what a caller derives from them is kept with them.
  // The Latest forms hold none or one row.
  Result<SharedRows<SelicRecord>> SharedSelic(int64_t limit, std::string_view from,
                                              std::string_view to);
  Result<SharedRows<CDIRecord>> SharedCDI(int64_t limit, std::string_view from,
                                          std::string_view to);
  Result<SharedRows<IPCARecord>> SharedIPCA(int64_t limit, std::string_view from,
                                            std::string_view to);
  Result<SharedRows<FXRecord>> SharedFX(int64_t limit, std::string_view pair, std::string_view from,
                                        std::string_view to);
  Result<SharedRows<SelicRecord>> LatestSelic();
  Result<SharedRows<CDIRecord>> LatestCDI();
  Result<SharedRows<IPCARecord>> LatestIPCA();
  Result<SharedRows<FXRecord>> LatestFX();

  // --- companies ---
  // Inserts a company by CNPJ or updates the stored one in place (same id);
  // updated_at is set to the current UTC time. An empty Ticker keeps the
  // stored one (the registry has no trading codes: StoreTradingCodes sets it).
  Result<> UpsertCompany(const Company& c);
  // Rebuilds the company full-text index from the table.
  Result<> RebuildCompaniesFTS();
  // By name (byte order); empty status/sector/ticker/cnpj mean no filter;
  // `ticker` is any of the company's codes (any case), `cnpj` as stored or its
  // 14 digits alone; limit and offset follow SQLite. Total counts every
  // company that passes the filters; it is read with the rows, from one snapshot.
  Result<Page<Company>> ListCompanies(int64_t limit, int64_t offset, std::string_view status,
                                      std::string_view sector, std::string_view ticker = {},
                                      std::string_view cnpj = {});
  // The same page, shared and without a copy: the one kept in memory when it
  // is, so that what a caller derives from it is kept with it.
  Result<SharedPage<Company>> SharedCompanies(int64_t limit, int64_t offset,
                                              std::string_view status, std::string_view sector,
                                              std::string_view ticker = {},
                                              std::string_view cnpj = {});
  // The company with that id or CNPJ (exact), or none.
  Result<std::optional<Company>> GetCompany(int64_t id);
  Result<std::optional<Company>> GetCompanyByCNPJ(std::string_view cnpj);

  // --- trading codes (tickers.cc) ---
  // Stores the codes of a trading-code import in one transaction: each CNPJ of
  // `codes` that names a stored company gets exactly its codes (a code another
  // company holds stays with it and is counted as a conflict), and its
  // companies.ticker becomes its primary code (PrimaryTradingCode). With
  // `complete`, the import covers every company: one not in `codes` loses
  // its codes, and a ticker that was one of them is cleared. Other companies
  // keep what they have.
  Result<TradingCodeCounts> StoreTradingCodes(std::span<const CompanyCodes> codes, bool complete);
  // The company holding `code` (any case), or none.
  Result<std::optional<Company>> GetCompanyByTicker(std::string_view code);

  // --- filings ---
  // Inserts a filing unless its external id is stored (then nothing changes, no error).
  Result<> UpsertFiling(const Filing& f);
  // Rebuilds the filing full-text index from the table.
  Result<> RebuildFilingsFTS();
  // Newest delivery date first; empty category/from/to/cnpj/ticker mean no
  // filter; the bounds compare as text with the stored delivery date, both
  // inclusive; `cnpj` is the filing's (as stored or its 14 digits alone),
  // `ticker` any code of the company the filing is linked to (any case).
  Result<Page<Filing>> ListFilings(int64_t limit, int64_t offset, std::string_view category,
                                   std::string_view from, std::string_view to,
                                   std::string_view cnpj = {}, std::string_view ticker = {});
  // One company's filings, newest first, with the same category/from/to
  // filters; a failing count leaves Total 0.
  Result<Page<Filing>> ListFilingsByCompany(int64_t company_id, int64_t limit, int64_t offset,
                                            std::string_view category = {},
                                            std::string_view from = {}, std::string_view to = {});
  Result<std::vector<Filing>> RecentFilings(int64_t limit);
  // The same pages, shared and without a copy (see SharedCompanies); the
  // recent filings as a page whose total is 0.
  Result<SharedPage<Filing>> SharedFilings(int64_t limit, int64_t offset, std::string_view category,
                                           std::string_view from, std::string_view to,
                                           std::string_view cnpj = {},
                                           std::string_view ticker = {});
  Result<SharedPage<Filing>> SharedCompanyFilings(int64_t company_id, int64_t limit, int64_t offset,
                                                  std::string_view category = {},
                                                  std::string_view from = {},
                                                  std::string_view to = {});
  Result<SharedPage<Filing>> SharedRecentFilings(int64_t limit);
  Result<std::optional<Filing>> GetFiling(int64_t id);

  // --- whole-table scans (scan.cc) ---
  // Each hands every selected row to `row` as it is read, holding one reader
  // for the scan and never the rows: for answers written as they are read. A
  // `row` that returns false stops the scan (not an error). The list scans
  // select and order as the list of the same name with that limit (negative:
  // none) and offset; the export scans take whole tables in id order (series
  // by date), `year` (0: all) bounding the filings' delivery dates.
  template <typename T>
  using RowSink = std::function<bool(const T&)>;
  Result<> ScanCompanies(int64_t limit, int64_t offset, std::string_view status,
                         std::string_view sector, std::string_view ticker, std::string_view cnpj,
                         const RowSink<Company>& row);
  Result<> ScanFilings(int64_t limit, int64_t offset, std::string_view category,
                       std::string_view from, std::string_view to, std::string_view cnpj,
                       std::string_view ticker, const RowSink<Filing>& row);
  Result<> ScanCompanyFilings(int64_t company_id, int64_t limit, int64_t offset,
                              std::string_view category, std::string_view from, std::string_view to,
                              const RowSink<Filing>& row);
  Result<> ExportCompanies(const RowSink<Company>& row);
  Result<> ExportFilings(int year, const RowSink<Filing>& row);
  Result<> ExportSelic(std::string_view from, std::string_view to, const RowSink<SelicRecord>& row);
  Result<> ExportCDI(std::string_view from, std::string_view to, const RowSink<CDIRecord>& row);
  Result<> ExportIPCA(std::string_view from, std::string_view to, const RowSink<IPCARecord>& row);
  Result<> ExportFX(std::string_view pair, std::string_view from, std::string_view to,
                    const RowSink<FXRecord>& row);
  // A token of the state of the tables behind `tables`' scans (the filings'
  // include the companies', which their filters read). Two equal tokens read
  // at two moments mean no write to them began or ended in between (the
  // store's own, or one from outside seen meanwhile), so a scan whose first
  // row was read between them read exactly that state: the base of a streamed
  // answer's validator. Never the same for two openings of a store. None while
  // a write is in flight or answers are not kept (outside writes unwatched).
  std::optional<std::string> ReadToken(ScanTables tables);

  // --- full-text search ---
  // The query is bound as received (FTS5 syntax); a malformed one fails with
  // SQLite's error (IsInvalidSearchExpression). Rows in ascending id, at most
  // limit (negative: no cap). A search still running at `deadline` is
  // interrupted and fails with "search interrupted: time limit passed"
  // (IsSearchTimeout).
  // Answers of at most 1,000 rows are kept in memory by expression and limit,
  // in step with every write to the table, its codes and its index, like the
  // kept pages.
  Result<std::vector<Company>> SearchCompanies(std::string_view query, int64_t limit,
                                               SearchDeadline deadline = SearchDeadline::max());
  Result<std::vector<Filing>> SearchFilings(std::string_view query, int64_t limit,
                                            SearchDeadline deadline = SearchDeadline::max());
  // The same answers, shared and without a copy (see SharedCompanies).
  Result<SharedRows<Company>> SharedSearchCompanies(
      std::string_view query, int64_t limit, SearchDeadline deadline = SearchDeadline::max());
  Result<SharedRows<Filing>> SharedSearchFilings(std::string_view query, int64_t limit,
                                                 SearchDeadline deadline = SearchDeadline::max());
  // The kept answer of a search, or null when none is kept: the search must
  // then be run (and may take its time).
  SharedRows<Company> KeptCompanySearch(std::string_view query, int64_t limit);
  SharedRows<Filing> KeptFilingSearch(std::string_view query, int64_t limit);

  // --- seedings and index upkeep (seed_state.cc) ---
  // The record of `source`'s seeding ("bcb", "cvm"); none when it cannot be read.
  SeedRecord SeedState(std::string_view source);
  // A seeding begins (its end unrecorded until MarkSeedCompleted), or ran to its end.
  Result<> MarkSeedStarted(std::string_view source);
  Result<> MarkSeedCompleted(std::string_view source);
  // The company and filing tables beside their full-text indexes.
  Result<IndexStep> CompanyIndexStep();
  Result<IndexStep> FilingIndexStep();

  // --- bulk imports ---
  // A writer for one bulk import (registry or filings year); see ImportWriter.
  std::unique_ptr<ImportWriter> NewImport();

  // --- API keys and usage ---
  // New random key (UUID v4 text); only its SHA-256 digest is stored. Waits
  // at most `wait` for the writer and for a write lock held elsewhere.
  // Error: "create api key: ..."; IsStoreLocked when the wait ran out.
  Result<APIKey> CreateAPIKey(std::string_view name, std::string_view email, std::string_view plan,
                              std::chrono::milliseconds wait = kWriteWait);
  // Stores `key`'s digest unless already there (then nothing changes, no error).
  Result<APIKey> CreateAPIKeyWithValue(std::string_view key, std::string_view name,
                                       std::string_view email, std::string_view plan,
                                       std::chrono::milliseconds wait = kWriteWait);
  // The active, unexpired key whose digest matches; an error when there is none.
  Result<APIKey> GetAPIKey(std::string_view key);
  // The same, shared and without a copy (the kept one when keys are kept).
  Result<std::shared_ptr<const APIKey>> SharedAPIKey(std::string_view key);
  // Counts one request: key counters, a usage_log row, the day's counter.
  Result<> IncrementUsage(int64_t key_id, std::string_view endpoint, int64_t status_code,
                          int64_t response_time_ms, std::string_view ip);
  // Records many requests in one transaction, with the same rows IncrementUsage
  // would write for each, timed by each event's When. Waits for the writer,
  // and for a write lock held elsewhere as long as a plain write does. When
  // SQLite refuses a row (a constraint) the events are recorded one by one
  // instead, so every event gets its attempt: an error then means some event
  // could not be recorded in full, and calling again would count the others
  // twice. Any other error (IsStoreLocked included) wrote nothing.
  Result<> RecordUsage(std::span<const UsageEvent> events);
  // Writes `rows` to usage_log and adds `counts` to the key and day counters,
  // all in one transaction, without waiting for a write lock held elsewhere:
  // on any error nothing is written (IsStoreLocked: try again later;
  // IsRowRefused: SQLite refused a row, which the caller may look for by
  // writing smaller parts).
  Result<> WriteUsage(std::span<const UsageEvent> rows, std::span<const UsageCount> counts);
  // Never fails: a failing query leaves its part 0 or empty.
  Result<UsageStats> GetUsageStats(int64_t key_id, std::string_view from, std::string_view to);
  // Deletes the usage_log rows among the `batch` oldest (by id) whose
  // created_at is before `before` (text, "YYYY-MM-DD HH:MM:SS" UTC), in one
  // statement on the writer, and answers how many went: 0 when the oldest
  // rows are all newer. The key and day counters are never touched.
  Result<int64_t> PruneUsageLog(std::string_view before, int64_t batch);

  // --- operations (sync_status.cc) ---
  // Adds one run to its source's row of sync_status.
  Result<> RecordSync(const SyncRun& run);
  // Every source's row, in source order; a source never recorded has none.
  Result<std::vector<SyncStatus>> SyncStatuses();
  // Hits and misses of each kept-answer cache since the store opened.
  std::vector<KeptAnswerCounts> KeptAnswers() const;

  // --- where keys and usage live ---
  // The key store and usage sink requests use: this file's own tables (the
  // methods above) unless UseKeyStore named others.
  KeyStore& Keys() { return *keys_; }
  UsageSink& Usage() { return *usage_; }
  // Keys and usage live in `keys` and `usage` from now on (kept alive by the
  // store). Call at start-up, before any request.
  void UseKeyStore(std::shared_ptr<KeyStore> keys, std::shared_ptr<UsageSink> usage);

 private:
  DB(std::unique_ptr<Connections> conns, bool keep_answers);
  // IncrementUsage's three statements for one event, on the writer.
  static Result<> incrementUsageOn(Connection& conn, const UsageEvent& event);
  // WriteUsage on a leased writer, waiting for a write lock until `until`.
  Result<> writeUsageOn(Lease& writer, std::chrono::steady_clock::time_point until,
                        std::span<const UsageEvent> rows, std::span<const UsageCount> counts);

  // Whether the caches may answer now: not once the store is closing, nor
  // while the schema holds a trigger. Looks for outside changes first.
  bool cachesReady();
  void lookOutside(int64_t now_ns);

  friend class ImportBatches;
  friend class WebhookStore;  // db/webhooks.h

  std::unique_ptr<Connections> conns_;
  std::unique_ptr<StoreCaches> caches_;
  std::shared_ptr<KeyStore> keys_;
  std::shared_ptr<UsageSink> usage_;
};

// The SQLite file's own keys and usage: DB's methods behind the seams.
class SQLiteKeyStore final : public KeyStore, public UsageSink {
 public:
  explicit SQLiteKeyStore(DB& db) : db_(db) {}
  Result<APIKey> CreateAPIKey(std::string_view name, std::string_view email, std::string_view plan,
                              std::chrono::milliseconds wait) override {
    return db_.CreateAPIKey(name, email, plan, wait);
  }
  Result<APIKey> CreateAPIKeyWithValue(std::string_view key, std::string_view name,
                                       std::string_view email, std::string_view plan,
                                       std::chrono::milliseconds wait) override {
    return db_.CreateAPIKeyWithValue(key, name, email, plan, wait);
  }
  Result<APIKey> GetAPIKey(std::string_view key) override { return db_.GetAPIKey(key); }
  Result<std::shared_ptr<const APIKey>> SharedAPIKey(std::string_view key) override {
    return db_.SharedAPIKey(key);
  }
  Result<UsageStats> GetUsageStats(int64_t key_id, std::string_view from,
                                   std::string_view to) override {
    return db_.GetUsageStats(key_id, from, to);
  }
  Result<> WriteUsage(std::span<const UsageEvent> rows,
                      std::span<const UsageCount> counts) override {
    return db_.WriteUsage(rows, counts);
  }

 private:
  DB& db_;
};

}  // namespace halvorin::db

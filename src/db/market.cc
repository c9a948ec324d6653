// Market series: SELIC, CDI, IPCA and exchange rates, one row per date (and pair).
#include <string>
#include <vector>

#include "db/cache.h"
#include "db/imported_rows.h"
#include "db/connections.h"
#include "db/rows.h"
#include "db/statement.h"
#include "db/store.h"

namespace halvorin::db {

namespace {

// Adds the inclusive date bounds; an empty bound means none.
void addDateBounds(Filter& f, std::string_view from, std::string_view to) {
  // An absent bound adds neither text nor argument, so placeholders and values stay in step. With
  // from "2024-01-01" and to "" the filter holds one condition and one value.
  f.AddUnlessEmpty("date >= ?", from);
  f.AddUnlessEmpty("date <= ?", to);
}

// The date filter shared by the three series without a pair. SharedFX builds its own, because its
// pair condition has to come before the dates.
Filter marketWhere(std::string_view from, std::string_view to) {
  Filter f;
  addDateBounds(f, from, to);
  return f;
}

// Prepares `head` + filter + `tail`, binds the filter's values and the limit.
Result<Statement> prepareList(Connection& conn, std::string_view head, const Filter& f,
                              int64_t limit) {
  // `head` must end at the table name and carry no WHERE of its own, because the filter's text and
  // then the ordering are appended straight after it. An empty filter leaves just an extra space,
  // which SQL ignores.
  std::string sql(head);
  sql += ' ';
  sql += f.where;
  sql += " ORDER BY date DESC LIMIT ?";
  auto stmt = Statement::Prepare(conn, sql);
  if (!stmt.ok()) return stmt;
  // Values are bound in the order their placeholders appear in the text, and the limit's
  // placeholder is the last one. With both dates given, the dates take places 1 and 2 and the
  // limit takes 3; with no filter the limit takes place 1. SQLite reads a negative limit as no
  // limit, and 0 gives no rows.
  for (auto arg : f.args) stmt->Bind(arg);
  stmt->Bind(limit);
  return stmt;
}

// Runs one insert on the writer, with `cache` told of the write on both sides:
// nothing it kept is served while the statement runs, nor after it.
template <typename Cache, typename Insert>
Result<> insertRow(Lease& writer, Cache& cache, Insert insert) {
  cache.BeginWrite(true);
  Result<> result = insert(*writer);
  // The count is taken right after the insert, while the lease is still held, so that it belongs
  // to this statement. A duplicate dropped by OR IGNORE counts as 0.
  if (result.ok()) CountImportedRows(writer->Changes());
  // Reached on failure too, since a failed insert comes back as a result and does not leave early.
  // Every BeginWrite needs its EndWrite, or the cache would go on looking as if a write were in
  // flight.
  cache.EndWrite();
  return result;
}

// A market answer from `cache` when `use`, else from `read` (kept for the next
// call when it is not too long).
template <typename Record, typename Cache, typename Read>
Result<SharedRows<Record>> cachedRows(bool use, Cache& cache, const MarketQuery& query, Read read) {
  if (use) {
    if (auto kept = cache.Get(query)) return kept;
  }
  // The version is taken before the read. If an insert begins while the rows are being read, the
  // version handed to Put is out of date, and rows from before that insert are not kept as
  // current.
  uint64_t version = cache.Version();
  Result<std::vector<Record>> rows = read();
  // An error is returned without touching the cache, so the next call with the same query tries
  // the database again.
  if (!rows.ok()) return rows.error();
  // The size has to be looked at here, because the next line moves the rows out. A list over the
  // limit is still returned in full; it is just read again next time.
  const bool keep = use && rows->size() <= StoreCaches::kMaxRows;
  SharedRows<Record> shared = std::make_shared<const KeptRows<Record>>(std::move(*rows));
  if (keep) cache.Put(version, query, shared);
  return shared;
}

// Gives the caller a vector of its own. The shared rows are const and may be held by the cache and
// other callers at once, so they are copied, not moved out.
template <typename Record>
Result<std::vector<Record>> copyRows(const Result<SharedRows<Record>>& rows) {
  if (!rows.ok()) return rows.error();
  return (*rows)->Rows();
}

// Turns the cached form of a latest-row answer back into an optional. An empty list means the
// table has no row, which is a success with no value and not an error.
template <typename Record>
Result<std::optional<Record>> firstRow(const Result<SharedRows<Record>>& rows) {
  if (!rows.ok()) return rows.error();
  if ((*rows)->Rows().empty()) return std::optional<Record>();
  return std::optional<Record>((*rows)->Rows().front());
}

// The key of a list answer. It owns copies of the strings, because a kept entry outlives the
// caller's views. The limit is part of the key, so asking for 10 rows and then 20 makes two
// entries.
MarketQuery listQuery(int64_t limit, std::string_view pair, std::string_view from,
                      std::string_view to) {
  return MarketQuery{false, limit, std::string(pair), std::string(from), std::string(to)};
}

// The key of the latest-row answer. The `latest` flag sets it apart from a list with limit 1,
// which lives in the same cache.
MarketQuery latestQuery() {
  MarketQuery q;
  q.latest = true;
  return q;
}

}  // namespace

// Columns are read by position, so the SELECT lists in SharedSelic and LatestSelic must both keep
// this order: id, date, daily, annual, target. The last two may be NULL.
SelicRecord readSelic(const Statement& s) {
  return SelicRecord{s.Int(0), s.Text(1), s.Double(2), s.OptionalDouble(3), s.OptionalDouble(4)};
}

CDIRecord readCDI(const Statement& s) {
  return CDIRecord{s.Int(0), s.Text(1), s.Double(2), s.OptionalDouble(3)};
}

// The same positional rule as readSelic, here shared by SharedIPCA and LatestIPCA.
IPCARecord readIPCA(const Statement& s) {
  return IPCARecord{s.Int(0), s.Text(1), s.Double(2), s.OptionalDouble(3)};
}

FXRecord readFX(const Statement& s) {
  return FXRecord{s.Int(0), s.Text(1), s.Text(2), s.Double(3)};
}

namespace {

// Runs a latest-row query with `args` bound: the record, or none when no row.
template <typename Record, typename Read, typename... Args>
Result<std::optional<Record>> latest(Connection& conn, std::string_view sql, Read read,
                                     const Args&... args) {
  auto stmt = Statement::Prepare(conn, sql);
  if (!stmt.ok()) return stmt.error();
  (stmt->Bind(args), ...);
  // One step is enough, since the queries passed in end in LIMIT 1. A failed step is an error,
  // while a step without a row is an empty answer.
  auto row = stmt->Step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<Record>();
  return std::optional<Record>(read(*stmt));
}

// The same as a list of none or one record, the form the cache keeps.
template <typename Record>
Result<std::vector<Record>> asRows(Result<std::optional<Record>> row) {
  // An empty table becomes an empty list and not an error, so cachedRows can keep "no row yet"
  // like other answers until a write drops it.
  if (!row.ok()) return row.error();
  std::vector<Record> out;
  if (*row) out.push_back(std::move(**row));
  return out;
}

}  // namespace

// OR IGNORE makes a repeated insert succeed without changing the stored row, so ok does not mean
// that a row was added, and a revised rate does not replace the old one.
Result<> DB::InsertSelic(std::string_view date, double daily, std::optional<double> annual,
                         std::optional<double> target) {
  Lease writer = conns_->Writer();
  return insertRow(writer, caches_->selic, [&](Connection& conn) -> Result<> {
    auto stmt = Statement::Prepare(
        conn,
        "INSERT OR IGNORE INTO selic_history (date, daily_rate, annual_rate, target_rate)"
        " VALUES (?,?,?,?)");
    if (!stmt.ok()) return stmt.error();
    return stmt->Bind(date).Bind(daily).Bind(annual).Bind(target).Run();
  });
}

Result<> DB::InsertCDI(std::string_view date, double daily, std::optional<double> annual) {
  Lease writer = conns_->Writer();
  return insertRow(writer, caches_->cdi, [&](Connection& conn) -> Result<> {
    auto stmt = Statement::Prepare(
        conn, "INSERT OR IGNORE INTO cdi_history (date, daily_rate, annual_rate) VALUES (?,?,?)");
    if (!stmt.ok()) return stmt.error();
    return stmt->Bind(date).Bind(daily).Bind(annual).Run();
  });
}

Result<> DB::InsertIPCA(std::string_view date, double monthly, std::optional<double> acc12m) {
  Lease writer = conns_->Writer();
  return insertRow(writer, caches_->ipca, [&](Connection& conn) -> Result<> {
    auto stmt = Statement::Prepare(
        conn,
        "INSERT OR IGNORE INTO ipca_history (date, monthly_rate, accumulated_12m) VALUES (?,?,?)");
    if (!stmt.ok()) return stmt.error();
    return stmt->Bind(date).Bind(monthly).Bind(acc12m).Run();
  });
}

Result<> DB::InsertFX(std::string_view date, std::string_view pair, double rate) {
  Lease writer = conns_->Writer();
  // The pair list is kept through writes that store nothing (a sync mostly
  // offers rows it has), and read again after one that stores a row.
  caches_->fx_pairs.BeginWrite(false);
  // The pair list's write encloses this one: it begins before the insert and ends after it, once
  // the outcome is known.
  Result<> result = insertRow(writer, caches_->fx, [&](Connection& conn) -> Result<> {
    auto stmt = Statement::Prepare(
        conn, "INSERT OR IGNORE INTO fx_rates (date, pair, rate) VALUES (?,?,?)");
    if (!stmt.ok()) return stmt.error();
    return stmt->Bind(date).Bind(pair).Bind(rate).Run();
  });
  // Read before the writer lease goes, so no other insert can alter the count. A duplicate gives
  // ok and 0, and the pair list stays; a new row gives 1 and clears it. A failed insert clears it
  // as well, because its effect is not known for certain.
  const bool unchanged = result.ok() && writer->Changes() == 0;
  caches_->fx_pairs.EndWrite([&](auto& kept) {
    if (!unchanged) kept.clear();
  });
  return result;
}

Result<std::vector<SelicRecord>> DB::ListSelic(int64_t limit, std::string_view from,
                                               std::string_view to) {
  return copyRows(SharedSelic(limit, from, to));
}

Result<std::vector<CDIRecord>> DB::ListCDI(int64_t limit, std::string_view from,
                                           std::string_view to) {
  return copyRows(SharedCDI(limit, from, to));
}

Result<std::vector<IPCARecord>> DB::ListIPCA(int64_t limit, std::string_view from,
                                             std::string_view to) {
  return copyRows(SharedIPCA(limit, from, to));
}

Result<std::vector<FXRecord>> DB::ListFX(int64_t limit, std::string_view pair,
                                         std::string_view from, std::string_view to) {
  return copyRows(SharedFX(limit, pair, from, to));
}

Result<std::optional<SelicRecord>> DB::CurrentSelic() { return firstRow(LatestSelic()); }
Result<std::optional<CDIRecord>> DB::CurrentCDI() { return firstRow(LatestCDI()); }
Result<std::optional<IPCARecord>> DB::CurrentIPCA() { return firstRow(LatestIPCA()); }
Result<std::vector<FXRecord>> DB::CurrentFX() { return copyRows(LatestFX()); }

Result<SharedRows<SelicRecord>> DB::SharedSelic(int64_t limit, std::string_view from,
                                                std::string_view to) {
  return cachedRows<SelicRecord>(
      cachesReady(), caches_->selic, listQuery(limit, "", from, to),
      [&]() -> Result<std::vector<SelicRecord>> {
        // The reader is leased inside the callback, so a cache hit takes no connection. It is
        // declared before the statement and therefore outlives it.
        Lease reader = conns_->Reader();
        auto stmt = prepareList(
            *reader, "SELECT id, date, daily_rate, annual_rate, target_rate FROM selic_history",
            marketWhere(from, to), limit);
        if (!stmt.ok()) return stmt.error();
        return collectRows<SelicRecord>(*stmt, readSelic);
      });
}

Result<SharedRows<CDIRecord>> DB::SharedCDI(int64_t limit, std::string_view from,
                                            std::string_view to) {
  return cachedRows<CDIRecord>(
      cachesReady(), caches_->cdi, listQuery(limit, "", from, to),
      [&]() -> Result<std::vector<CDIRecord>> {
        Lease reader = conns_->Reader();
        auto stmt =
            prepareList(*reader, "SELECT id, date, daily_rate, annual_rate FROM cdi_history",
                        marketWhere(from, to), limit);
        if (!stmt.ok()) return stmt.error();
        return collectRows<CDIRecord>(*stmt, readCDI);
      });
}

Result<SharedRows<IPCARecord>> DB::SharedIPCA(int64_t limit, std::string_view from,
                                              std::string_view to) {
  return cachedRows<IPCARecord>(
      cachesReady(), caches_->ipca, listQuery(limit, "", from, to),
      [&]() -> Result<std::vector<IPCARecord>> {
        Lease reader = conns_->Reader();
        auto stmt =
            prepareList(*reader, "SELECT id, date, monthly_rate, accumulated_12m FROM ipca_history",
                        marketWhere(from, to), limit);
        if (!stmt.ok()) return stmt.error();
        return collectRows<IPCARecord>(*stmt, readIPCA);
      });
}

Result<SharedRows<FXRecord>> DB::SharedFX(int64_t limit, std::string_view pair,
                                          std::string_view from, std::string_view to) {
  return cachedRows<FXRecord>(cachesReady(), caches_->fx, listQuery(limit, pair, from, to),
                              [&]() -> Result<std::vector<FXRecord>> {
                                // The pair filter comes first, in the text and in the arguments.
                                Filter f;
                                // For pair "USD-BRL", from "2024-01-01", no end date and limit 30,
                                // the bound values are the pair, the date, then 30.
                                f.AddUnlessEmpty("pair = ?", pair);
                                addDateBounds(f, from, to);
                                Lease reader = conns_->Reader();
                                auto stmt = prepareList(
                                    *reader, "SELECT id, date, pair, rate FROM fx_rates", f, limit);
                                if (!stmt.ok()) return stmt.error();
                                return collectRows<FXRecord>(*stmt, readFX);
                              });
}

Result<SharedRows<SelicRecord>> DB::LatestSelic() {
  // Uses the same cache as the lists, so a single InsertSelic drops both kinds of answer.
  return cachedRows<SelicRecord>(cachesReady(), caches_->selic, latestQuery(), [&] {
    Lease reader = conns_->Reader();
    return asRows(latest<SelicRecord>(*reader,
                                      "SELECT id, date, daily_rate, annual_rate, target_rate"
                                      " FROM selic_history ORDER BY date DESC LIMIT 1",
                                      readSelic));
  });
}

Result<SharedRows<CDIRecord>> DB::LatestCDI() {
  return cachedRows<CDIRecord>(cachesReady(), caches_->cdi, latestQuery(), [&] {
    Lease reader = conns_->Reader();
    return asRows(latest<CDIRecord>(
        *reader,
        "SELECT id, date, daily_rate, annual_rate FROM cdi_history ORDER BY date DESC LIMIT 1",
        readCDI));
  });
}

Result<SharedRows<IPCARecord>> DB::LatestIPCA() {
  return cachedRows<IPCARecord>(cachesReady(), caches_->ipca, latestQuery(), [&] {
    Lease reader = conns_->Reader();
    return asRows(latest<IPCARecord>(*reader,
                                     "SELECT id, date, monthly_rate, accumulated_12m"
                                     " FROM ipca_history ORDER BY date DESC LIMIT 1",
                                     readIPCA));
  });
}

// The latest row of every pair. The pair list is kept in memory, so the table
// is scanned for it only after a write that stored an exchange rate (or a
// change from outside); the answer is kept until the next FX write.
Result<SharedRows<FXRecord>> DB::LatestFX() {
  // Asked once and reused, so that one decision covers the whole call, for the answer as well as
  // the pair list.
  const bool use = cachesReady();
  const MarketQuery query = latestQuery();
  if (use) {
    if (auto kept = caches_->fx.Get(query)) return kept;
  }
  // Taken before the pair list and the rates are read, for the same reason as in cachedRows: an FX
  // write beginning after this point makes the answer too old to keep.
  const uint64_t version = caches_->fx.Version();
  Lease reader = conns_->Reader();
  std::vector<std::string> pairs;
  if (auto kept = use ? caches_->fx_pairs.Get(0) : nullptr) {
    pairs = *kept;
  } else {
    // The pair list has a version of its own, taken before its scan, because it is kept and
    // dropped separately from the answers.
    const uint64_t pairs_version = caches_->fx_pairs.Version();
    // The whole pair list is read, and its statement finalised, before the
    // per-pair queries run.
    auto stmt = Statement::Prepare(*reader, "SELECT DISTINCT pair FROM fx_rates");
    if (!stmt.ok()) return stmt.error();
    auto names = collectRows<std::string>(*stmt, [](const Statement& s) { return s.Text(0); });
    if (!names.ok()) return names.error();
    pairs = std::move(*names);
    if (use) caches_->fx_pairs.Put(pairs_version, 0, pairs);
  }
  std::vector<FXRecord> out;
  // Stays true when a pair merely has no row; a failed query alone clears it.
  bool complete = true;
  for (const auto& pair : pairs) {
    auto rate = latest<FXRecord>(
        *reader,
        "SELECT id, date, pair, rate FROM fx_rates WHERE pair = ? ORDER BY date DESC LIMIT 1",
        readFX, pair);
    if (!rate.ok()) complete = false;
    if (rate.ok() && *rate) out.push_back(**rate);  // a failing pair is left out
  }
  SharedRows<FXRecord> shared = std::make_shared<const KeptRows<FXRecord>>(std::move(out));
  // A partial answer is returned but not kept. If one of three pairs fails, the caller gets two
  // rows and the next call tries all three again.
  if (use && complete) caches_->fx.Put(version, query, shared);
  return shared;
}

}  // namespace halvorin::db

// Market series: SELIC, CDI, IPCA and exchange rates, one row per date (and pair).
#include <string>
#include <vector>

#include "db/lease.h"
#include "db/statement.h"
#include "db/store.h"

namespace halvorin::db {

namespace {

// The filter of a list query: fixed text fragments and the values they bind.
struct Filter {
  std::string where = "WHERE 1=1";
  std::vector<std::string_view> args;
};

// Adds the inclusive date bounds; an empty bound means none.
void addDateBounds(Filter& f, std::string_view from, std::string_view to) {
  if (!from.empty()) {
    f.where += " AND date >= ?";
    f.args.push_back(from);
  }
  if (!to.empty()) {
    f.where += " AND date <= ?";
    f.args.push_back(to);
  }
}

Filter marketWhere(std::string_view from, std::string_view to) {
  Filter f;
  addDateBounds(f, from, to);
  return f;
}

// Prepares `head` + filter + `tail`, binds the filter's values and the limit.
Result<Statement> prepareList(Connection& conn, std::string_view head, const Filter& f,
                              int64_t limit) {
  std::string sql(head);
  sql += ' ';
  sql += f.where;
  sql += " ORDER BY date DESC LIMIT ?";
  auto stmt = Statement::Prepare(conn, sql);
  if (!stmt.ok()) return stmt;
  for (auto arg : f.args) stmt->Bind(arg);
  stmt->Bind(limit);
  return stmt;
}

// Steps through every row, turning each into a record with `read`.
template <typename Record, typename Read>
Result<std::vector<Record>> collect(Statement& stmt, Read read) {
  std::vector<Record> out;
  for (;;) {
    auto row = stmt.Step();
    if (!row.ok()) return row.error();
    if (!*row) return out;
    out.push_back(read(stmt));
  }
}

SelicRecord readSelic(const Statement& s) {
  return SelicRecord{s.Int(0), s.Text(1), s.Double(2), s.OptionalDouble(3), s.OptionalDouble(4)};
}

CDIRecord readCDI(const Statement& s) {
  return CDIRecord{s.Int(0), s.Text(1), s.Double(2), s.OptionalDouble(3)};
}

IPCARecord readIPCA(const Statement& s) {
  return IPCARecord{s.Int(0), s.Text(1), s.Double(2), s.OptionalDouble(3)};
}

FXRecord readFX(const Statement& s) {
  return FXRecord{s.Int(0), s.Text(1), s.Text(2), s.Double(3)};
}

// Runs a latest-row query with `args` bound: the record, or none when no row.
template <typename Record, typename Read, typename... Args>
Result<std::optional<Record>> latest(Connection& conn, std::string_view sql, Read read,
                                     const Args&... args) {
  auto stmt = Statement::Prepare(conn, sql);
  if (!stmt.ok()) return stmt.error();
  (stmt->Bind(args), ...);
  auto row = stmt->Step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<Record>();
  return std::optional<Record>(read(*stmt));
}

}  // namespace

Result<> DB::InsertSelic(std::string_view date, double daily, std::optional<double> annual,
                         std::optional<double> target) {
  Lease writer = conns_->Writer();
  auto stmt = Statement::Prepare(
      *writer,
      "INSERT OR IGNORE INTO selic_history (date, daily_rate, annual_rate, target_rate)"
      " VALUES (?,?,?,?)");
  if (!stmt.ok()) return stmt.error();
  return stmt->Bind(date).Bind(daily).Bind(annual).Bind(target).Run();
}

Result<> DB::InsertCDI(std::string_view date, double daily, std::optional<double> annual) {
  Lease writer = conns_->Writer();
  auto stmt = Statement::Prepare(
      *writer, "INSERT OR IGNORE INTO cdi_history (date, daily_rate, annual_rate) VALUES (?,?,?)");
  if (!stmt.ok()) return stmt.error();
  return stmt->Bind(date).Bind(daily).Bind(annual).Run();
}

Result<> DB::InsertIPCA(std::string_view date, double monthly, std::optional<double> acc12m) {
  Lease writer = conns_->Writer();
  auto stmt = Statement::Prepare(
      *writer,
      "INSERT OR IGNORE INTO ipca_history (date, monthly_rate, accumulated_12m) VALUES (?,?,?)");
  if (!stmt.ok()) return stmt.error();
  return stmt->Bind(date).Bind(monthly).Bind(acc12m).Run();
}

Result<> DB::InsertFX(std::string_view date, std::string_view pair, double rate) {
  Lease writer = conns_->Writer();
  auto stmt =
      Statement::Prepare(*writer, "INSERT OR IGNORE INTO fx_rates (date, pair, rate) VALUES (?,?,?)");
  if (!stmt.ok()) return stmt.error();
  return stmt->Bind(date).Bind(pair).Bind(rate).Run();
}

Result<std::vector<SelicRecord>> DB::ListSelic(int64_t limit, std::string_view from,
                                               std::string_view to) {
  Lease reader = conns_->Reader();
  auto stmt =
      prepareList(*reader, "SELECT id, date, daily_rate, annual_rate, target_rate FROM selic_history",
                  marketWhere(from, to), limit);
  if (!stmt.ok()) return stmt.error();
  return collect<SelicRecord>(*stmt, readSelic);
}

Result<std::vector<CDIRecord>> DB::ListCDI(int64_t limit, std::string_view from,
                                           std::string_view to) {
  Lease reader = conns_->Reader();
  auto stmt = prepareList(*reader, "SELECT id, date, daily_rate, annual_rate FROM cdi_history",
                          marketWhere(from, to), limit);
  if (!stmt.ok()) return stmt.error();
  return collect<CDIRecord>(*stmt, readCDI);
}

Result<std::vector<IPCARecord>> DB::ListIPCA(int64_t limit, std::string_view from,
                                             std::string_view to) {
  Lease reader = conns_->Reader();
  auto stmt = prepareList(*reader, "SELECT id, date, monthly_rate, accumulated_12m FROM ipca_history",
                          marketWhere(from, to), limit);
  if (!stmt.ok()) return stmt.error();
  return collect<IPCARecord>(*stmt, readIPCA);
}

Result<std::vector<FXRecord>> DB::ListFX(int64_t limit, std::string_view pair,
                                         std::string_view from, std::string_view to) {
  // The pair filter comes first, in the text and in the arguments.
  Filter f;
  if (!pair.empty()) {
    f.where += " AND pair = ?";
    f.args.push_back(pair);
  }
  addDateBounds(f, from, to);

  Lease reader = conns_->Reader();
  auto stmt = prepareList(*reader, "SELECT id, date, pair, rate FROM fx_rates", f, limit);
  if (!stmt.ok()) return stmt.error();
  return collect<FXRecord>(*stmt, readFX);
}

Result<std::optional<SelicRecord>> DB::CurrentSelic() {
  Lease reader = conns_->Reader();
  return latest<SelicRecord>(*reader,
                             "SELECT id, date, daily_rate, annual_rate, target_rate"
                             " FROM selic_history ORDER BY date DESC LIMIT 1",
                             readSelic);
}

Result<std::optional<CDIRecord>> DB::CurrentCDI() {
  Lease reader = conns_->Reader();
  return latest<CDIRecord>(
      *reader, "SELECT id, date, daily_rate, annual_rate FROM cdi_history ORDER BY date DESC LIMIT 1",
      readCDI);
}

Result<std::optional<IPCARecord>> DB::CurrentIPCA() {
  Lease reader = conns_->Reader();
  return latest<IPCARecord>(*reader,
                            "SELECT id, date, monthly_rate, accumulated_12m FROM ipca_history"
                            " ORDER BY date DESC LIMIT 1",
                            readIPCA);
}

Result<std::vector<FXRecord>> DB::CurrentFX() {
  Lease reader = conns_->Reader();
  std::vector<std::string> pairs;
  {
    // The whole pair list is read, and its statement finalised, before the
    // per-pair queries run.
    auto stmt = Statement::Prepare(*reader, "SELECT DISTINCT pair FROM fx_rates");
    if (!stmt.ok()) return stmt.error();
    auto names = collect<std::string>(*stmt, [](const Statement& s) { return s.Text(0); });
    if (!names.ok()) return names.error();
    pairs = std::move(*names);
  }
  std::vector<FXRecord> out;
  for (const auto& pair : pairs) {
    auto rate = latest<FXRecord>(
        *reader,
        "SELECT id, date, pair, rate FROM fx_rates WHERE pair = ? ORDER BY date DESC LIMIT 1",
        readFX, pair);
    if (rate.ok() && *rate) out.push_back(**rate);  // a failing pair is left out
  }
  return out;
}

}  // namespace halvorin::db

// Statement: prepare, bind, step and read one SQLite statement.
#include "db/statement.h"

#include <utility>

namespace halvorin::db {

// Runs SQL through SQLite's C API and reports failures as Error values. Preparing on a Connection
// takes an idle handle from its StatementCache or compiles a new one; binds then fill the
// placeholders in order, Step moves from row to row and the column getters read the current row.
// When a Statement ends, release() hands its handle back to the cache, or finalises it if it came
// from the raw sqlite3 overload. A failed bind is held until the next Step. Errors carry SQLite's
// numeric code, which the predicates here use to tell failures apart.
Error SQLiteError(sqlite3* conn, int rc) {
  std::string description = sqlite3_errstr(rc);
  std::string text = description;
  if (conn != nullptr) {
    const char* message = sqlite3_errmsg(conn);
    // A busy failure usually has the same text in both places and gives "database is locked (5)
    // (SQLITE_BUSY)"; a constraint adds detail, as in "constraint failed: UNIQUE constraint
    // failed: ...".
    if (message != nullptr && description != message) {
      text += ": ";
      text += message;
    }
  }
  text += " (" + std::to_string(rc) + ")";
  if (rc == SQLITE_BUSY) text += " (SQLITE_BUSY)";
  return Error{std::move(text), rc};
}

bool IsStoreLocked(const Error& e) {
  // Extended result codes keep the primary code in their low byte: 517 & 0xff is 5, SQLITE_BUSY.
  const int primary = e.code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool IsRowRefused(const Error& e) { return (e.code & 0xff) == SQLITE_CONSTRAINT; }

Error StoreLockedError(std::string_view cause) {
  return Error{"store locked: " + std::string(cause), SQLITE_BUSY};
}

Error NoRowsError() { return Error{"sql: no rows in result set"}; }

// Matches the exact text written by NoRowsError, so the two strings must change together.
bool IsNoRows(const Error& e) { return e.code == 0 && e.message == "sql: no rows in result set"; }

Result<Statement> Statement::Prepare(sqlite3* conn, std::string_view sql) {
  if (conn == nullptr) return Error{"sql: database is closed"};
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // Build the error before any further call on the connection, since sqlite3_errmsg describes
    // the most recent one.
    Error err = SQLiteError(conn, rc);
    sqlite3_finalize(stmt);
    return err;
  }
  return Statement(conn, stmt);
}

// The handle leaves the cache while in use, so two live statements with the same SQL never share
// one cursor or its bindings.
sqlite3_stmt* StatementCache::Take(std::string_view sql) {
  auto it = kept_.find(sql);
  if (it == kept_.end() || it->second.empty()) return nullptr;
  sqlite3_stmt* stmt = it->second.back();
  it->second.pop_back();
  --count_;
  return stmt;
}

void StatementCache::Give(std::string_view sql, sqlite3_stmt* stmt) {
  // Resetting ends the run and lets go of its read snapshot, but keeps the bindings, hence the
  // separate clear.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // count_ covers idle handles across all SQL texts, not those currently lent out.
  if (count_ >= kMaxKept) {
    sqlite3_finalize(stmt);
    return;
  }
  auto it = kept_.find(sql);
  if (it == kept_.end()) it = kept_.emplace(std::string(sql), std::vector<sqlite3_stmt*>{}).first;
  it->second.push_back(stmt);
  ++count_;
}

// Reaches idle handles only; a statement still in use has left kept_ and must be released on its
// own.
void StatementCache::Clear() {
  for (auto& [sql, stmts] : kept_) {
    for (sqlite3_stmt* stmt : stmts) sqlite3_finalize(stmt);
  }
  kept_.clear();
  count_ = 0;
}

Result<> Connection::Exec(std::string_view script) {
  if (handle == nullptr) return Error{"sql: database is closed"};
  std::string text(script);  // sqlite3_exec needs a terminated string
  // Statements before the failing one keep their effect unless the script or caller wrapped them
  // in a transaction.
  int rc = sqlite3_exec(handle, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return SQLiteError(handle, rc);
  return Ok();
}

int64_t Connection::LastInsertRowID() const {
  return handle != nullptr ? sqlite3_last_insert_rowid(handle) : 0;
}

int64_t Connection::Changes() const { return handle != nullptr ? sqlite3_changes64(handle) : 0; }

bool Connection::InTransaction() const {
  return handle != nullptr && sqlite3_get_autocommit(handle) == 0;
}

Result<Statement> Statement::Prepare(Connection& conn, std::string_view sql) {
  if (conn.handle == nullptr) return Error{"sql: database is closed"};
  sqlite3_stmt* stmt = conn.cache.Take(sql);
  if (stmt == nullptr) {
    int rc = sqlite3_prepare_v3(conn.handle, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      Error err = SQLiteError(conn.handle, rc);
      sqlite3_finalize(stmt);
      return err;
    }
    if (stmt == nullptr) return Statement(conn.handle, nullptr);  // empty text: nothing to keep
  }
  Statement s(conn.handle, stmt);
  s.cache_ = &conn.cache;
  // The statement needs its own copy of the text, because release() uses it as the cache key after
  // the caller's view may have gone.
  s.sql_ = std::string(sql);
  return s;
}

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (cache_ != nullptr) {
    cache_->Give(sql_, stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

// Nulling the source's stmt_ makes its later release() do nothing, so the handle is returned or
// finalised once.
Statement::Statement(Statement&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::exchange(other.cache_, nullptr)),
      sql_(std::move(other.sql_)),
      next_index_(other.next_index_),
      bind_rc_(other.bind_rc_),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // On self-assignment, release() would give away the very handle being kept.
  if (this != &other) {
    release();
    conn_ = std::exchange(other.conn_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::exchange(other.cache_, nullptr);
    sql_ = std::move(other.sql_);
    next_index_ = other.next_index_;
    bind_rc_ = other.bind_rc_;
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::noteBind(int rc) {
  // Only the first failure counts: if the second bind fails and the third succeeds, Step still
  // reports the second.
  if (rc == SQLITE_OK || bind_rc_ != SQLITE_OK) return;
  bind_rc_ = rc;
  bind_error_ = SQLiteError(conn_, rc);
}

Statement& Statement::Bind(std::string_view value) {
  // A null pointer would bind NULL: an empty text must stay an empty TEXT.
  const char* data = value.data() != nullptr ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text need not
  // outlive it.
  noteBind(
      sqlite3_bind_text64(stmt_, next_index_++, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::Bind(int64_t value) {
  noteBind(sqlite3_bind_int64(stmt_, next_index_++, value));
  return *this;
}

Statement& Statement::Bind(double value) {
  noteBind(sqlite3_bind_double(stmt_, next_index_++, value));
  return *this;
}

Statement& Statement::Bind(std::optional<int64_t> value) {
  return value ? Bind(*value) : BindNull();
}

Statement& Statement::Bind(std::optional<double> value) {
  return value ? Bind(*value) : BindNull();
}

Statement& Statement::BindNull() {
  noteBind(sqlite3_bind_null(stmt_, next_index_++));
  return *this;
}

Result<> Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row.ok()) return row.error();
    if (!*row) return Ok();
  }
}

Result<bool> Statement::Step() {
  if (bind_rc_ != SQLITE_OK) return bind_error_;
  if (stmt_ == nullptr) return false;  // empty statement text
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return SQLiteError(conn_, rc);
}

// Also forgets a recorded bind failure and restarts numbering at placeholder 1, so every value
// must be bound again before the next run.
void Statement::Reset() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  next_index_ = 1;
  bind_rc_ = SQLITE_OK;
  bind_error_ = Error{};
}

int64_t Statement::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::Text(int col) const {
  // Fetch the text before its length: the conversion to UTF-8 can change the byte count. Passing
  // the length keeps any embedded zero bytes.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (text == nullptr) return {};
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<int64_t> Statement::OptionalInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

std::optional<double> Statement::OptionalDouble(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Double(col);
}

std::optional<std::string> Statement::OptionalText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

// SQLite defines the column type only before a value is converted, so the Optional getters call
// this ahead of reading.
bool Statement::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

}  // namespace halvorin::db

// Statement: one prepared SQLite statement, bound left to right, finalised on destruction.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace halvorin::db {

// The error text SQLite failures carry: description, ": " and the connection's
// message when it differs, " (code)", and " (SQLITE_BUSY)" for code 5.
Error SQLiteError(sqlite3* conn, int rc);

// The kinds of write failure callers tell apart. "Store locked": another
// connection (another process, a backup) holds the write lock, or a wait for
// it was cut short; nothing was written and the same write may be tried again
// later. "Row refused": SQLite refused a row (a constraint).
bool IsStoreLocked(const Error& e);
bool IsRowRefused(const Error& e);
// A "store locked: ..." error with the code of SQLITE_BUSY.
Error StoreLockedError(std::string_view cause);
// "sql: no rows in result set": what a look-up that found nothing answers.
Error NoRowsError();
bool IsNoRows(const Error& e);

// StatementCache keeps finished statements of one connection for reuse, keyed
// by their SQL text: preparing a statement costs far more than running one.
// A statement is reset and its bindings cleared before it is kept, so a reused
// statement behaves exactly like a fresh one. Guarded by the connection's lock.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { Clear(); }

  // A kept statement for `sql`, or null; the caller owns it until Give.
  sqlite3_stmt* Take(std::string_view sql);
  // Keeps `stmt` for the next Take of `sql`, or finalises it when the cache is full.
  void Give(std::string_view sql, sqlite3_stmt* stmt);
  // Finalises every kept statement (before the connection closes).
  void Clear();

 private:
  static constexpr size_t kMaxKept = 128;
  // Looked up by string_view, so a lookup copies no SQL text.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>> kept_;
  size_t count_ = 0;
};

// Connection is one SQLite handle of a store with its statement cache. The
// handle is null once the store has closed it; everything then fails with
// "sql: database is closed". Guarded by the lock of whoever lends it out.
struct Connection {
  sqlite3* handle = nullptr;
  StatementCache cache;

  bool closed() const { return handle == nullptr; }
  // Runs statements without arguments, one after another, stopping at the
  // first failure.
  Result<> Exec(std::string_view script);
  // The row id of the last successful INSERT on this connection.
  int64_t LastInsertRowID() const;
  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  int64_t Changes() const;
  // True while an explicit transaction is open (SQLite may have rolled it back).
  bool InTransaction() const;
};

// Statement wraps one sqlite3_stmt. Not thread-safe: the caller holds the
// connection's lock for the statement's whole life.
class Statement {
 public:
  static Result<Statement> Prepare(sqlite3* conn, std::string_view sql);
  // Same, reusing a kept statement of `conn` when there is one; the statement
  // goes back to the cache when it is destroyed.
  static Result<Statement> Prepare(Connection& conn, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds the next "?" placeholder. Text stays TEXT (empty included), integers
  // are 64-bit INTEGER, doubles REAL, an absent optional NULL. A bind failure is
  // reported by the next Run or Step.
  Statement& Bind(std::string_view value);
  Statement& Bind(const char* value) { return Bind(std::string_view(value)); }
  Statement& Bind(const std::string& value) { return Bind(std::string_view(value)); }
  Statement& Bind(int64_t value);
  Statement& Bind(int value) { return Bind(static_cast<int64_t>(value)); }
  Statement& Bind(double value);
  Statement& Bind(std::optional<int64_t> value);
  Statement& Bind(std::optional<double> value);
  Statement& BindNull();

  // Steps until the statement is done (INSERT, UPDATE, rebuild commands).
  Result<> Run();
  // Steps once: true while a row is ready, false when done.
  Result<bool> Step();
  // Rewinds for another run with new bindings (batched writes).
  void Reset();

  int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;  // NULL reads as ""
  std::optional<int64_t> OptionalInt(int col) const;
  std::optional<double> OptionalDouble(int col) const;
  std::optional<std::string> OptionalText(int col) const;
  bool IsNull(int col) const;

 private:
  Statement(sqlite3* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  // Keeps the first bind failure with the connection's message of that moment
  // (a later successful bind clears the connection's error).
  void noteBind(int rc);

  void release();

  sqlite3* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* cache_ = nullptr;  // where stmt_ goes when done; null: finalise
  std::string sql_;                  // the cache key
  int next_index_ = 1;
  int bind_rc_ = SQLITE_OK;
  Error bind_error_;
};

}  // namespace halvorin::db

// Statement: one prepared SQLite statement, bound left to right, finalised on destruction.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace halvorin::db {

// The error text SQLite failures carry: description, ": " and the connection's
// message when it differs, " (code)", and " (SQLITE_BUSY)" for code 5.
Error SQLiteError(sqlite3* conn, int rc);

// Statement wraps one sqlite3_stmt. Not thread-safe: the caller holds the
// connection's lock for the statement's whole life.
class Statement {
 public:
  static Result<Statement> Prepare(sqlite3* conn, std::string_view sql);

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

  sqlite3* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int next_index_ = 1;
  int bind_rc_ = SQLITE_OK;
  Error bind_error_;
};

}  // namespace halvorin::db

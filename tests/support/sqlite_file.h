// Reading a database file directly, beside the service that has it open.
#pragma once

#include <sqlite3.h>

#include <string>

namespace halvorin::testing {

// The first column of the first row of `sql` on the file at `path`, opened
// read-only ("NULL" for a null, "" when the query fails or has no row).
inline std::string QueryScalar(const std::string& path, const std::string& sql) {
  sqlite3* conn = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        conn, sql.c_str(),
        [](void* o, int, char** v, char**) {
          *static_cast<std::string*>(o) = v[0] ? v[0] : "NULL";
          return 0;
        },
        &out, nullptr);
  }
  sqlite3_close(conn);
  return out;
}

}  // namespace halvorin::testing

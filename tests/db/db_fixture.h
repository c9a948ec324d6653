// Store test fixtures: a temporary directory, a fresh store in it, and a second
// raw connection for reading tables back.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/store.h"
#include "support/temp_dir.h"

namespace halvorin::db::testing {

using TempDir = halvorin::testing::TempDir;

// Every row of `sql` run on a separate connection to `path`, each value as text
// ("NULL" for NULL).
inline std::vector<std::vector<std::string>> QueryFile(const std::string& path,
                                                       const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(conn);
    sqlite3_close(conn);
    return rows;
  }
  auto collect = [](void* out, int n, char** values, char**) {
    auto& rs = *static_cast<std::vector<std::vector<std::string>>*>(out);
    rs.emplace_back();
    for (int i = 0; i < n; ++i) rs.back().push_back(values[i] ? values[i] : "NULL");
    return 0;
  };
  char* err = nullptr;
  if (sqlite3_exec(conn, sql.c_str(), collect, &rows, &err) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (err ? err : "?");
  }
  sqlite3_free(err);
  sqlite3_close(conn);
  return rows;
}

// A fresh store in its own temporary directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("test.db");
    auto opened = DB::New(path_);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db_ = std::move(*opened);
  }

  std::vector<std::vector<std::string>> Query(const std::string& sql) {
    return QueryFile(path_, sql);
  }
  // The one value of a one-row, one-column query.
  std::string Scalar(const std::string& sql) {
    auto rows = Query(sql);
    if (rows.size() != 1 || rows[0].size() != 1) {
      ADD_FAILURE() << sql << ": " << rows.size() << " rows";
      return {};
    }
    return rows[0][0];
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<DB> db_;
};

}  // namespace halvorin::db::testing

/*
 * Checks how the store opens, what schema it creates, how its errors read and how it shuts down,
 * together with the statement wrapper beneath it. Several opening tests create a database in a
 * temporary directory and then inspect it through the file system, the log or a query by path. The
 * statement tests use raw SQLite connections, where statements have to be finalised before their
 * connection can close. The last tests close the store, at rest or with threads mid-call, and pin
 * what calls return afterwards.
 */
#include "db/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "db/db_fixture.h"
#include "db/statement.h"
#include "log/log.h"
#include "support/log_lines.h"

namespace halvorin::db {
namespace {

using halvorin::testing::LogLines;
using testing::QueryFile;
using testing::StoreTest;
using testing::TempDir;

TEST(NewTest, CreatesMissingDirectoriesTheFileAndTheSchema) {
  TempDir dir;
  std::string path = dir.File("a/b/c/halvorin.db");
  // With this mask a directory created as 0777 ends up 0755, whatever mask the tests were started
  // with. The mask belongs to the whole process, so it is put back before the first ASSERT can
  // leave the test.
  mode_t old_mask = ::umask(022);
  LogLines logs;
  auto db = DB::New(path);
  ::umask(old_mask);
  ASSERT_TRUE(db.ok()) << db.error().message;

  struct stat st {};
  ASSERT_EQ(::stat(dir.File("a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_TRUE((*db)->IsEmpty());
  // WAL mode is recorded in the database file itself, so a query by path can see it.
  EXPECT_EQ(QueryFile(path, "PRAGMA journal_mode")[0][0], "wal");

  std::string line = logs.Text();
  EXPECT_NE(line.find("level=INFO"), std::string::npos) << line;
  EXPECT_NE(line.find("msg=\"database initialized\" path=" + path), std::string::npos) << line;
}

TEST(NewTest, SecondOpenKeepsRowsAndIdsContinue) {
  TempDir dir;
  std::string path = dir.File("x.db");
  {
    auto db = DB::New(path);
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE((*db)->InsertSelic("2024-01-01", 0.1, std::nullopt, std::nullopt).ok());
    ASSERT_TRUE((*db)->InsertSelic("2024-01-02", 0.2, std::nullopt, std::nullopt).ok());
    // Deletes the highest id on purpose. A plain SQLite rowid would continue from the largest one
    // left and hand out 2 again; the schema has to remember the highest id ever used, even across
    // a reopen.
    ASSERT_TRUE((*db)->Exec("DELETE FROM selic_history WHERE date = '2024-01-02'").ok());
  }
  auto db = DB::New(path);
  ASSERT_TRUE(db.ok()) << db.error().message;
  ASSERT_TRUE((*db)->InsertSelic("2024-01-03", 0.3, std::nullopt, std::nullopt).ok());
  auto rows = (*db)->ListSelic(-1, "", "");
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  // Rows come newest date first, so the row of 2024-01-03 precedes that of 2024-01-01.
  EXPECT_EQ((*rows)[0].ID, 3);  // id 2 is not handed out again
  EXPECT_EQ((*rows)[1].ID, 1);
  EXPECT_EQ((*rows)[1].DailyRate, 0.1);
}

TEST(NewTest, PathWithoutDirectoryUsesTheWorkingDirectory) {
  TempDir dir;
  auto old_cwd = std::filesystem::current_path();
  // The working directory is shared by the whole process, so it is restored before any ASSERT can
  // return early.
  std::filesystem::current_path(dir.path());
  auto db = DB::New("plain.db");
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(db.ok()) << db.error().message;
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.File("plain.db")));
}

TEST(NewTest, NamesThatLookLikeURIsArePlainFiles) {
  TempDir dir;
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Read as a URI, this would name odd.db and open it read-only. The test expects a file with the
  // whole string as its name, and a write that succeeds.
  auto db = DB::New("file:odd.db?mode=ro");
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(db.ok()) << db.error().message;
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.File("file:odd.db?mode=ro")));
  EXPECT_TRUE((*db)->InsertFX("2024-01-01", "USD/BRL", 5).ok());  // not opened read-only
}

TEST(NewTest, AnInMemoryDatabaseServesItsOwnWrites) {
  // SQLite gives each connection to :memory: a private database. A read sent to a second
  // connection would find neither the key nor the rate written here, so reads must use the
  // connection that wrote.
  for (const char* path : {":memory:", ""}) {
    auto db = DB::New(path);
    ASSERT_TRUE(db.ok()) << db.error().message;
    EXPECT_TRUE((*db)->IsMarketEmpty()) << '"' << path << '"';
    auto key = (*db)->CreateAPIKey("Ana", "ana@example.com", "gold");
    ASSERT_TRUE(key.ok()) << key.error().message;
    auto found = (*db)->GetAPIKey(key->Key);
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found->Plan, "gold") << '"' << path << '"';
    ASSERT_TRUE((*db)->InsertSelic("2024-01-02", 0.1, std::nullopt, std::nullopt).ok());
    EXPECT_FALSE((*db)->IsMarketEmpty());
  }
}

TEST(NewTest, Failures) {
  TempDir dir;
  // The temporary streams are destroyed at the end of their statements, so both files are flushed
  // and closed before the store opens them.
  std::ofstream(dir.File("regular")) << "x";
  std::ofstream(dir.File("notadb.db")) << std::string(4096, 'x');
  // The first two paths need a directory where a regular file stands. The other two get past
  // directory creation and fail only when the schema runs, because SQLite does not read a file's
  // header until the first statement needs it. Cases whose prefix stops at the colon leave the
  // rest of the message open.
  const struct {
    std::string path;
    std::string prefix;
  } cases[] = {
      {dir.File("regular/sub/x.db"), "create db dir: "},
      {dir.File("regular/x.db"), "create db dir: "},
      {dir.File("notadb.db"), "run schema: file is not a database (26)"},
      {dir.path(), "run schema: "},  // a directory
  };
  for (const auto& c : cases) {
    auto db = DB::New(c.path);
    ASSERT_FALSE(db.ok()) << c.path;
    EXPECT_EQ(db.error().message.rfind(c.prefix, 0), 0u) << c.path << ": " << db.error().message;
  }
}

TEST_F(StoreTest, IsEmptyFollowsCompaniesAndIsMarketEmptyFollowsSelic) {
  EXPECT_TRUE(db_->IsEmpty());
  EXPECT_TRUE(db_->IsMarketEmpty());
  ASSERT_TRUE(db_->InsertCDI("2024-01-01", 0.04, 11.0).ok());
  ASSERT_TRUE(db_->InsertIPCA("2024-01-01", 0.4, 4.5).ok());
  ASSERT_TRUE(db_->InsertFX("2024-01-01", "USD/BRL", 4.9).ok());
  // CDI, IPCA and FX rows do not count as market data here; only a Selic row changes the answer.
  EXPECT_TRUE(db_->IsMarketEmpty());
  ASSERT_TRUE(db_->InsertSelic("2024-01-01", 0.04, std::nullopt, std::nullopt).ok());
  EXPECT_FALSE(db_->IsMarketEmpty());
  EXPECT_TRUE(db_->IsEmpty());
  ASSERT_TRUE(db_->Exec("INSERT INTO companies (name, cnpj) VALUES ('A', '1')").ok());
  EXPECT_FALSE(db_->IsEmpty());
}

TEST_F(StoreTest, SchemaHasTheElevenTablesAndTheTradingCodes) {
  // The names are compared as exact sets, so a table added to the schema fails this test until it
  // is listed. Shadow tables such as companies_fts_data contain _fts_ and are skipped, while
  // companies_fts only ends in _fts and is kept and checked.
  std::set<std::string> names, webhook_tables;
  for (const auto& row : Query("SELECT name, sql FROM sqlite_master WHERE type = 'table'")) {
    const std::string& name = row[0];
    if (name.starts_with("sqlite_")) continue;
    if (name.find("_fts_") != std::string::npos) continue;  // FTS5 shadow tables
    if (name.starts_with("webhook_")) {  // the webhooks' own tables, beside the schema's
      webhook_tables.insert(name);
      continue;
    }
    names.insert(name);
    if (name.ends_with("_fts")) {
      EXPECT_NE(row[1].find("USING fts5("), std::string::npos) << row[1];
      // Ties the index's row numbers to the id column of the table it covers, which is how a match
      // leads back to its row.
      EXPECT_NE(row[1].find("content_rowid='id'"), std::string::npos) << row[1];
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"companies", "filings", "selic_history", "cdi_history",
                                          "ipca_history", "fx_rates", "companies_fts",
                                          "filings_fts", "api_keys", "usage_log", "usage_daily",
                                          // and the store's own records of its seedings and syncs
                                          "seed_state", "company_tickers", "sync_status"}));
  EXPECT_EQ(webhook_tables,
            (std::set<std::string>{"webhook_subscriptions", "webhook_events", "webhook_deliveries",
                                   "webhook_attempts", "webhook_watermarks"}));
  // Running the schema again (a second start) changes nothing.
  auto again = DB::New(path_);
  ASSERT_TRUE(again.ok()) << again.error().message;
}

TEST_F(StoreTest, SQLiteErrorsCarryDescriptionMessageAndExtendedCode) {
  ASSERT_TRUE(db_->Exec("INSERT INTO companies (name, cnpj) VALUES ('A', '1')").ok());
  // The text is built as description, message, then code in brackets. 2067 is the extended code
  // for a UNIQUE violation: the primary code 19 plus 8 * 256.
  auto dup = db_->Exec("INSERT INTO companies (name, cnpj) VALUES ('B', '1')");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message,
            "constraint failed: UNIQUE constraint failed: companies.cnpj (2067)");
  EXPECT_EQ(dup.error().code, 2067);

  auto match = db_->Exec("SELECT * FROM companies_fts WHERE companies_fts MATCH '\"petro'");
  ASSERT_FALSE(match.ok());
  EXPECT_EQ(match.error().message, "SQL logic error: unterminated string (1)");
  EXPECT_EQ(match.error().code, 1);
}

TEST(StatementTest, ErrorTextWhenDescriptionAndMessageAreEqual) {
  TempDir dir;
  std::string path = dir.File("s.db");
  sqlite3* holder = nullptr;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // Set by hand because this raw connection was not opened by the store.
  sqlite3_extended_result_codes(other, 1);

  // Binding past the last placeholder: SQLite's message is its description.
  {
    auto stmt = Statement::Prepare(other, "SELECT ?");
    ASSERT_TRUE(stmt.ok());
    // The second value has no placeholder. Bind returns no error of its own in the chain; the
    // failure comes out of Step. With description and message equal, the text is given once and
    // not as a repeated pair.
    auto row = stmt->Bind(int64_t{1}).Bind(int64_t{2}).Step();
    ASSERT_FALSE(row.ok());
    EXPECT_EQ(row.error().message, "column index out of range (25)");
  }
  // A write while another connection holds the write lock.
  ASSERT_EQ(sqlite3_exec(holder, "CREATE TABLE t (x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  {
    // Preparing succeeds because a reader may still load the schema beside an open write
    // transaction in the default journal mode. Running needs the write lock and, with no busy
    // timeout set on this connection, fails at once.
    auto stmt = Statement::Prepare(other, "INSERT INTO t VALUES (2)");
    ASSERT_TRUE(stmt.ok()) << stmt.error().message;
    auto run = stmt->Run();
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().message, "database is locked (5) (SQLITE_BUSY)");
    EXPECT_EQ(run.error().code, 5);
  }
  sqlite3_close(other);
  sqlite3_close(holder);
}

TEST(StatementTest, BindsEachValueWithItsStorageClass) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &conn), SQLITE_OK);
  {
    auto stmt = Statement::Prepare(conn,
                                   "SELECT typeof(?), typeof(?), typeof(?), typeof(?),"
                                   " typeof(?), typeof(?), ?");
    ASSERT_TRUE(stmt.ok());
    // SQLite binds a null text pointer as NULL, so the wrapper must treat this case apart for
    // typeof to give text.
    std::string_view null_data;  // empty, with a null data pointer
    // Six values are reported by typeof and the seventh is read back as it is. Its std::string is
    // a temporary that is gone before Step runs, so the statement cannot rely on the caller's
    // bytes staying alive.
    stmt->Bind("")
        .Bind(null_data)
        .Bind(int64_t{7})
        .Bind(2.5)
        .Bind(std::optional<double>())
        .Bind(std::optional<int64_t>(3))
        .Bind(std::string("text, kept"));
    auto row = stmt->Step();
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ(stmt->Text(0), "text");
    EXPECT_EQ(stmt->Text(1), "text");
    EXPECT_EQ(stmt->Text(2), "integer");
    EXPECT_EQ(stmt->Text(3), "real");
    EXPECT_EQ(stmt->Text(4), "null");
    EXPECT_EQ(stmt->Text(5), "integer");
    EXPECT_EQ(stmt->Text(6), "text, kept");
    *stmt = std::move(Statement::Prepare(conn, "SELECT 1").value());  // finalises the old one
  }
  // Every statement has been finalised, so the connection closes.
  EXPECT_EQ(sqlite3_close(conn), SQLITE_OK);
}

TEST_F(StoreTest, EveryOperationFailsAfterClose) {
  ASSERT_TRUE(db_->Close().ok());
  ASSERT_TRUE(db_->Close().ok());  // idempotent
  const std::string closed = "sql: database is closed";
  UsageEvent event{1, "/x", 200, 1, "127.0.0.1", std::chrono::system_clock::now()};
  // The calls run while this array is built, after both calls to Close.
  const std::pair<const char*, Result<>> results[] = {
      {"Exec", db_->Exec("SELECT 1")},
      {"InsertSelic", db_->InsertSelic("2024-01-01", 1, std::nullopt, std::nullopt)},
      {"InsertFX", db_->InsertFX("2024-01-01", "USD/BRL", 1)},
      {"IncrementUsage", db_->IncrementUsage(1, "/x", 200, 1, "127.0.0.1")},
      {"RecordUsage", db_->RecordUsage(std::span(&event, 1))},
  };
  for (const auto& [name, r] : results) {
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message, closed) << name;
  }
  EXPECT_FALSE(db_->ListSelic(10, "", "").ok());
  EXPECT_FALSE(db_->ListFX(10, "", "", "").ok());
  EXPECT_FALSE(db_->CurrentIPCA().ok());
  EXPECT_FALSE(db_->CurrentFX().ok());
  EXPECT_FALSE(db_->CreateAPIKey("n", "e", "free").ok());
  EXPECT_FALSE(db_->CreateAPIKeyWithValue("k", "n", "e", "free").ok());
  EXPECT_FALSE(db_->GetAPIKey("k").ok());
  // These calls have no error to give after Close: the store reads as empty and the usage totals
  // as zero. A caller cannot tell a closed store from an empty one by them.
  EXPECT_TRUE(db_->IsEmpty());
  EXPECT_TRUE(db_->IsMarketEmpty());
  auto stats = db_->GetUsageStats(1, "2000-01-01", "2999-12-31");
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->TotalRequests, 0);
}

TEST_F(StoreTest, CloseWhileOtherThreadsAreMidCall) {
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        // The thread number and the counter make each date unique, so no insert meets another's
        // row. The strings need not be real dates.
        std::string date = "2024-" + std::to_string(t) + "-" + std::to_string(i);
        auto ins = db_->InsertSelic(date, 1, std::nullopt, std::nullopt);
        auto list = db_->ListSelic(5, "", "");
        for (const Error* e :
             {ins.ok() ? nullptr : &ins.error(), list.ok() ? nullptr : &list.error()}) {
          // Counted in an atomic and checked once after the threads are joined. Success is fine on
          // either side of the race; the closed error is the one failure allowed.
          if (e != nullptr && e->message != "sql: database is closed") ++unexpected;
        }
        // A failed insert ends the thread, after both results have been looked at.
        if (!ins.ok()) return;
      }
    });
  }
  // Gives the threads time to be inside their loops, so that Close meets calls in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(db_->Close().ok());
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(unexpected, 0);
}

}  // namespace
}  // namespace halvorin::db

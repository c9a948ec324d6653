// The one write-transaction primitive: locked stores, refused rollbacks,
// bounded waits for the writer.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "db/connections.h"
#include "db/db_fixture.h"
#include "db/statement.h"

namespace halvorin::db {
namespace {

using testing::QueryFile;
using testing::StoreTest;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Refuses ROLLBACK statements: the way to make a rollback fail on purpose.
int refuseRollback(void*, int action, const char* arg, const char*, const char*, const char*) {
  // For a transaction action SQLite passes the operation's name as the first argument, so BEGIN
  // and COMMIT still go through and only the rollback is denied.
  if (action == SQLITE_TRANSACTION && arg != nullptr && std::strcmp(arg, "ROLLBACK") == 0) {
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

// Errors from preparing and from running are both returned, so a transaction body can pass them
// straight on to RunWrite.
Result<> insert(Connection& conn, int64_t x) {
  auto stmt = Statement::Prepare(conn, "INSERT INTO t (x) VALUES (?)");
  if (!stmt.ok()) return stmt.error();
  return stmt->Bind(x).Run();
}

// The body inserts a row and then fails, and the rollback that should undo it is refused. The
// caller must still get the body's own error, and the writer must come back usable.
TEST(WriteTransactionTest, AFailedRollbackNeverLeavesTheWriterInsideATransaction) {
  TempDir dir;
  const std::string path = dir.File("w.db");
  auto conns = Connections::Open(path, 1, "CREATE TABLE t (x INTEGER)");
  ASSERT_TRUE(conns.ok()) << conns.error().message;
  {
    Lease writer = (*conns)->Writer();
    // The authorizer belongs to this one SQLite handle, so a connection opened in its place does
    // not carry it.
    sqlite3_set_authorizer(writer->handle, refuseRollback, nullptr);
    auto failed = (*conns)->RunWrite(writer, Clock::now(), [](Connection& conn) -> Result<> {
      if (auto r = insert(conn, 1); !r.ok()) return r;
      return Error{"body failed"};
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "body failed");
    // The writer was opened anew: outside any transaction, and later writes commit.
    EXPECT_FALSE(writer->InTransaction());
    auto later =
        (*conns)->RunWrite(writer, Clock::now(), [](Connection& conn) { return insert(conn, 2); });
    ASSERT_TRUE(later.ok()) << later.error().message;
  }
  // Row 1 is absent although its ROLLBACK was refused: closing a connection discards its open
  // transaction. Row 2 shows that the later write was committed.
  EXPECT_EQ(QueryFile(path, "SELECT x FROM t"), (std::vector<std::vector<std::string>>{{"2"}}));
}

TEST(WriteTransactionTest, AnOutsideLockIsStoreLockedAndTheWaitEndsWithTheStore) {
  TempDir dir;
  const std::string path = dir.File("w.db");
  auto conns = Connections::Open(path, 1, "CREATE TABLE t (x INTEGER)");
  ASSERT_TRUE(conns.ok()) << conns.error().message;
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &outside), SQLITE_OK);
  // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until its first write,
  // and the writes below would succeed.
  ASSERT_EQ(sqlite3_exec(outside, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    Lease writer = (*conns)->Writer();
    // The deadline is a point in time, here 50 ms ahead, and the lock outlasts it.
    auto locked = (*conns)->RunWrite(writer, Clock::now() + std::chrono::milliseconds(50),
                                     [](Connection& conn) { return insert(conn, 1); });
    ASSERT_FALSE(locked.ok());
    EXPECT_TRUE(IsStoreLocked(locked.error())) << locked.error().message;
    EXPECT_TRUE(locked.error().message.starts_with("store locked: ")) << locked.error().message;
    EXPECT_FALSE(writer->InTransaction());
  }
  // A plain write waits out its busy wait, but closing the store cuts it short.
  std::thread closer([&] {
    // The pause lets the insert below start waiting before the store is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)(*conns)->Close();
  });
  {
    Lease writer = (*conns)->Writer();
    // The outside lock is held until after the join, so this insert cannot succeed; it can only
    // end with an error.
    auto cut = writer->Exec("INSERT INTO t (x) VALUES (3)");
    ASSERT_FALSE(cut.ok());
    EXPECT_TRUE(IsStoreLocked(cut.error())) << cut.error().message;
  }
  // The thread uses conns by reference, so it must end before the test returns.
  closer.join();
  sqlite3_exec(outside, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(outside);
}

// Registration's write: store locked after its wait, then fine once the lock is gone.
TEST_F(StoreTest, KeyCreationWaitsAtMostItsWaitForAnOutsideLock) {
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &outside), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(outside, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The wait is passed in per call, so the test need not sit through a longer one.
  auto locked = db_->CreateAPIKey("n", "e@example.org", "free", std::chrono::milliseconds(100));
  ASSERT_FALSE(locked.ok());
  EXPECT_TRUE(IsStoreLocked(locked.error())) << locked.error().message;
  // The operation's name is put before the lock error, and IsStoreLocked must still recognise the
  // error under that prefix.
  EXPECT_TRUE(locked.error().message.starts_with("create api key: store locked: "))
      << locked.error().message;
  // The usage writer does not wait at all: nothing is written, and it may try again.
  UsageEvent e{1, "/x", 200, 1, "ip", std::chrono::system_clock::now()};
  // The count stands for the same single request as the event and shares its time.
  UsageCount c{1, "2024-01-01", 1, e.When};
  auto usage = db_->WriteUsage(std::span(&e, 1), std::span(&c, 1));
  ASSERT_FALSE(usage.ok());
  EXPECT_TRUE(IsStoreLocked(usage.error())) << usage.error().message;
  // Nothing was written under this transaction, so ending it only frees the lock.
  ASSERT_EQ(sqlite3_exec(outside, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(outside);
  EXPECT_TRUE(db_->CreateAPIKey("n", "e@example.org", "free").ok());
  EXPECT_TRUE(db_->WriteUsage(std::span(&e, 1), std::span(&c, 1)).ok());
  // One row, not two: the refused attempt left nothing behind and the same event was written once
  // on the second try.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM usage_log"), "1");
}

}  // namespace
}  // namespace halvorin::db

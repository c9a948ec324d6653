// The online backup, the sync outcomes and the kept-answer counts.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "db/backup.h"
#include "db/db_fixture.h"

namespace halvorin::db::testing {
namespace {

// Any failure of stat counts as absent, not just a missing file.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Adds bulk data to the store fixture, so that a backup can be caught in the middle or damaged in
// a known place.
class BackupTest : public StoreTest {
 protected:
  // Some megabytes of companies, so the copy takes many small steps.
  void fill(int rows) {
    // One transaction around all the upserts commits them together instead of row by row.
    ASSERT_TRUE(db_->Exec("BEGIN").ok());
    for (int i = 0; i < rows; ++i) {
      Company c;
      // The 200 characters of padding give the file its size: 20000 rows hold over 4 MB of names
      // alone.
      c.Name = "Company " + std::to_string(i) + std::string(200, 'x');
      // These numbers are distinct and start with 1, while the writer thread below uses ones that
      // start with 9. No upsert hits an existing company, so each adds exactly one row and row
      // counts can be compared with write counts.
      c.CNPJ = std::to_string(1000000 + i);
      ASSERT_TRUE(db_->UpsertCompany(c).ok());
    }
    ASSERT_TRUE(db_->Exec("COMMIT").ok());
  }
};

TEST_F(BackupTest, CopiesTheSnapshotWhileTheStoreKeepsWriting) {
  fill(20000);
  const std::string before = Scalar("SELECT count(*) FROM companies");
  const std::string dest = dir_.File("copy.db");

  // A writer commits all through the copy: it must never wait for it, and the
  // copy must neither restart nor take in a half-made change.
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      Company c;
      c.Name = "Later " + std::to_string(i);
      c.CNPJ = "9" + std::to_string(i);
      ASSERT_TRUE(db_->UpsertCompany(c).ok());
      writes.fetch_add(1);
    }
  });
  int64_t steps_seen = 0;
  // -1 marks that no step has run yet. The first step replaces it with the writer's count so far,
  // so commits made before the copy began are not credited to it.
  int writes_at_start = -1;
  // Small steps with a pause between them stretch the copy out, giving the writer time to commit
  // while it runs.
  BackupOptions options{.pages_per_step = 16, .pause = std::chrono::milliseconds(1)};
  options.on_step = [&](int64_t, int64_t) {
    if (writes_at_start < 0) writes_at_start = writes.load();
    ++steps_seen;
  };
  auto report = Backup(path_, dest, options);
  // Must be read before the writer is stopped and joined, or commits made after the copy ended
  // would count too.
  const int writes_during = writes.load() - writes_at_start;
  // The writer loops until it sees this flag, so join() would never return if it came first.
  stop = true;
  writer.join();

  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_GT(report->steps, 10);
  EXPECT_EQ(steps_seen, report->steps);
  EXPECT_GT(writes_during, 0) << "the writer should have committed while the copy ran";
  const std::string copied = QueryFile(dest, "SELECT count(*) FROM companies")[0][0];
  // The snapshot may fall anywhere among the writer's commits, so only a range can be checked.
  // With 20000 rows before and 50 writes in all, 20000 to 20050 are valid.
  EXPECT_GE(std::stoll(copied), std::stoll(before));
  EXPECT_LE(std::stoll(copied), std::stoll(before) + writes.load());
  EXPECT_EQ(QueryFile(dest, "PRAGMA integrity_check")[0][0], "ok");
  // The journal mode is read from the copy itself: a database left in WAL mode would answer "wal".
  EXPECT_EQ(QueryFile(dest, "PRAGMA journal_mode")[0][0], "delete");
  EXPECT_FALSE(exists(dest + ".partial"));
}

// Each case must return an error and not a partial result: a missing source, a destination that is
// the source itself, a missing parent directory and an empty destination.
TEST_F(BackupTest, RefusesWhatCannotBeAWholeCopy) {
  fill(10);
  std::ofstream(dir_.File("old.db")) << "previous backup";
  // The directory has to exist for "sub/../test.db" to resolve to the database; comparing the path
  // strings alone would not notice that they are the same file.
  std::filesystem::create_directory(dir_.File("sub"));
  const struct {
    std::string source, dest, error;
  } cases[] = {
      {dir_.File("missing.db"), dir_.File("x.db"), "backup: source "},
      {path_, path_, "is the database"},
      {path_, dir_.path() + "/sub/../test.db", "is the database"},  // another spelling
      {path_, dir_.File("no/such/dir/x.db"), "backup: open destination"},
      {path_, "", "backup: no destination"},
  };
  for (const auto& c : cases) {
    auto r = Backup(c.source, c.dest);
    ASSERT_FALSE(r.ok()) << c.source << " -> " << c.dest;
    // The expected text is only a fragment, so the rest of the message, such as a path, may vary.
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM companies"), "10");  // the source is untouched
}

TEST_F(BackupTest, ACorruptSourceFailsTheCheckAndLeavesDestAsItWas) {
  fill(3000);
  // The store is closed and released first, so that no connection of its own is using the file
  // while it is overwritten.
  ASSERT_TRUE(db_->Close().ok());
  db_.reset();
  // Garbage over the middle of the file: b-tree pages the check walks.
  {
    // Opening for both input and output keeps the existing contents; output alone would truncate
    // the file and leave nothing to damage.
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(path_) / 2));
    const std::string junk(16384, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const std::string dest = dir_.File("old.db");
  std::ofstream(dest) << "previous backup";
  auto r = Backup(path_, dest);
  ASSERT_FALSE(r.ok());
  // A search limited to position 0 tests for a prefix. The rest is left open, as the message
  // depends on where the damage is noticed.
  EXPECT_EQ(r.error().message.rfind("backup: ", 0), 0u) << r.error().message;
  std::ifstream in(dest);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The earlier file must survive byte for byte, so a failed backup never costs the previous one.
  EXPECT_EQ(kept, "previous backup");
  EXPECT_FALSE(exists(dest + ".partial"));
}

// Totals build up per source, while the last-attempt fields are overwritten: bcb ends with one
// success, one failure and 40 + 0 rows, and its last attempt is the failure at 200.
TEST_F(StoreTest, SyncOutcomesAddUpAndKeepTheLastSuccess) {
  ASSERT_TRUE(db_->RecordSync({.source = "bcb",
                               .ok = true,
                               .error = "",
                               .started_at = 100,
                               .seconds = 2,
                               .rows = 40})
                  .ok());
  ASSERT_TRUE(db_->RecordSync({.source = "bcb",
                               .ok = false,
                               .error = "upstream 503",
                               .started_at = 200,
                               .seconds = 1,
                               .rows = 0})
                  .ok());
  ASSERT_TRUE(db_->RecordSync({.source = "cvm",
                               .ok = false,
                               .error = "timeout",
                               .started_at = 150,
                               .seconds = 9,
                               .rows = 0})
                  .ok());
  auto all = db_->SyncStatuses();
  ASSERT_TRUE(all.ok()) << all.error().message;
  ASSERT_EQ(all->size(), 2u);
  // Indexing relies on bcb being listed before cvm.
  const SyncStatus& bcb = (*all)[0];
  EXPECT_EQ(bcb.source, "bcb");
  EXPECT_EQ(bcb.successes, 1);
  EXPECT_EQ(bcb.failures, 1);
  EXPECT_EQ(bcb.rows_imported, 40);
  EXPECT_EQ(bcb.last_attempt_at, 200);
  EXPECT_FALSE(bcb.last_ok);
  EXPECT_EQ(bcb.last_error, "upstream 503");
  EXPECT_EQ(bcb.last_success_at, 100);  // the failure after it keeps it
  EXPECT_EQ(bcb.last_success_seconds, 2);
  const SyncStatus& cvm = (*all)[1];
  EXPECT_EQ(cvm.failures, 1);
  // A source that has never succeeded has no success time at all, rather than a zero.
  EXPECT_FALSE(cvm.last_success_at.has_value());

  // Kept across a restart.
  ASSERT_TRUE(db_->Close().ok());
  // A second store on the same path can know the outcomes only from the database file.
  auto again = DB::New(path_);
  ASSERT_TRUE(again.ok());
  auto reread = (*again)->SyncStatuses();
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ((*reread)[0].last_success_at, 100);
}

// The sample mark follows the last success: a failure keeps it, a sync from
// the source clears it.
TEST_F(StoreTest, SampleMarkFollowsTheLastSuccess) {
  // Uses EXPECT because ASSERT returns without a value and cannot be used in a lambda that returns
  // bool. The final expression repeats the checks, so a failed or empty read is not indexed.
  auto sampleOf = [&] {
    auto all = db_->SyncStatuses();
    EXPECT_TRUE(all.ok() && all->size() == 1u);
    return all.ok() && !all->empty() && (*all)[0].sample;
  };
  // The middle run fails with sample set to false, yet the mark must stay true. That separates
  // keeping the old mark from copying whatever the latest run says.
  const struct {
    bool ok, sample, marked;
  } runs[] = {{true, true, true}, {false, false, true}, {true, false, false}};
  double at = 100;
  for (const auto& run : runs) {
    ASSERT_TRUE(db_->RecordSync({.source = "cvm",
                                 .ok = run.ok,
                                 .error = run.ok ? "" : "timeout",
                                 .started_at = at++,
                                 .seconds = 1,
                                 .rows = 0,
                                 .sample = run.sample})
                    .ok());
    EXPECT_EQ(sampleOf(), run.marked) << "ok=" << run.ok << " sample=" << run.sample;
  }
}

TEST_F(StoreTest, KeptAnswersCountHitsAndMissesAndImportsCountRows) {
  // The counter is not read through the store and may already hold rows from elsewhere, so the
  // test compares against a starting value.
  const uint64_t imported = ImportedRows();
  ASSERT_TRUE(db_->InsertSelic("2024-01-02", 0.04, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(db_->InsertSelic("2024-01-02", 0.04, std::nullopt, std::nullopt).ok());  // ignored
  EXPECT_EQ(ImportedRows(), imported + 1);
  auto counts = [&](std::string_view kind) {
    for (const auto& k : db_->KeptAnswers()) {
      if (k.kind == kind) return std::make_pair(k.hits, k.misses);
    }
    // Records a failure and returns zeros, since the lambda has to return a pair.
    ADD_FAILURE() << "no kind " << kind;
    return std::make_pair(uint64_t{0}, uint64_t{0});
  };
  const auto [hits0, misses0] = counts("selic");
  // The same question three times: the first call is the one miss and fills the kept answer, and
  // the next two are hits. The earlier inserts come before the baseline, so nothing drops that
  // answer in between.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db_->ListSelic(10, "", "").ok());
  const auto [hits1, misses1] = counts("selic");
  EXPECT_EQ(misses1 - misses0, 1u);
  EXPECT_EQ(hits1 - hits0, 2u);
}

}  // namespace
}  // namespace halvorin::db::testing

// The store's connections under concurrency: readers beside the writer, a
// write lock held by another process, read-your-writes, and Close racing calls.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "db/db_fixture.h"
#include "db/store.h"

namespace halvorin::db {
namespace {

using std::chrono::system_clock;
using testing::StoreTest;
using testing::TempDir;

std::string day(int n) {  // day n after 2020-01-01, as YYYY-MM-DD
  using namespace std::chrono;
  year_month_day d{sys_days(year(2020) / 1 / 1) + days(n)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return buf;
}

// Another connection to the file, as another process (the sqlite3 tool) would have.
class OutsideConnection {
 public:
  explicit OutsideConnection(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &conn_), SQLITE_OK);
    sqlite3_busy_timeout(conn_, 5000);
  }
  ~OutsideConnection() { sqlite3_close(conn_); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }

 private:
  sqlite3* conn_ = nullptr;
};

// Readers on many threads while the writer commits usage batches and a market
// sync: no read fails, and each sees the rows before or after a commit, never
// a mix, and never older rows than it saw before.
TEST_F(StoreTest, ReadersSeeWholeCommitsWhileTheWriterWrites) {
  constexpr int kBaseDays = 100, kSyncDays = 300, kReaders = 8;
  for (int i = 0; i < kBaseDays; ++i) {
    ASSERT_TRUE(db_->InsertSelic(day(i), i, std::nullopt, std::nullopt).ok());
    ASSERT_TRUE(db_->InsertFX(day(i), "USD/BRL", i).ok());
  }
  auto key = db_->CreateAPIKey("load", "l@example.org", "platinum");
  ASSERT_TRUE(key.ok());
  Company c;
  c.Name = "Empresa";
  c.CNPJ = "1";
  c.Status = "ATIVO";
  ASSERT_TRUE(db_->UpsertCompany(c).ok());

  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::vector<std::string> problems(kReaders);
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      int last_newest = -1;
      int64_t last_count = -1;
      std::string& problem = problems[t];
      auto fail = [&](const std::string& what) {
        ++failures;
        if (problem.empty()) problem = what;
      };
      while (writing.load()) {
        auto selic = db_->ListSelic(30, "", "");
        if (!selic.ok()) {
          fail("ListSelic: " + selic.error().message);
          continue;
        }
        // 30 consecutive days ending at the newest, whose value is its index.
        if (selic->size() != 30) fail("ListSelic: " + std::to_string(selic->size()) + " rows");
        int newest = selic->empty() ? -1 : static_cast<int>((*selic)[0].DailyRate);
        for (size_t i = 0; i < selic->size(); ++i) {
          if ((*selic)[i].Date != day(newest - static_cast<int>(i)) ||
              (*selic)[i].DailyRate != newest - static_cast<double>(i)) {
            fail("ListSelic: torn at row " + std::to_string(i));
          }
        }
        if (newest < last_newest) fail("ListSelic went back in time");
        last_newest = newest;

        auto current = db_->CurrentSelic();
        if (!current.ok() || !*current || (*current)->DailyRate < newest) {
          fail("CurrentSelic older than the list read before it");
        }
        auto fx = db_->CurrentFX();
        if (!fx.ok() || fx->empty()) fail("CurrentFX failed or empty");

        auto k = db_->GetAPIKey(key->Key);
        if (!k.ok()) {
          fail("GetAPIKey: " + k.error().message);
        } else {
          if (k->RequestsToday != k->RequestsMonth) fail("key counters torn");
          if (k->RequestsToday < last_count) fail("key counters went back");
          last_count = k->RequestsToday;
        }
        auto companies = db_->ListCompanies(20, 0, "", "");
        if (!companies.ok() || companies->Total != 1) fail("ListCompanies");
        auto stats = db_->GetUsageStats(key->ID, "2000-01-01", "2999-12-31");
        if (!stats.ok()) fail("GetUsageStats");
      }
    });
  }

  constexpr int kBatches = 200, kBatchSize = 16;
  std::thread usage([&] {
    std::vector<UsageEvent> batch(kBatchSize, UsageEvent{key->ID, "/api/v1/market/selic", 200, 1,
                                                         "127.0.0.1", system_clock::now()});
    for (int i = 0; i < kBatches; ++i) EXPECT_TRUE(db_->RecordUsage(batch).ok());
  });
  for (int i = kBaseDays; i < kBaseDays + kSyncDays; ++i) {
    ASSERT_TRUE(db_->InsertSelic(day(i), i, std::nullopt, 11.25).ok());
    ASSERT_TRUE(db_->InsertFX(day(i), i % 2 ? "USD/BRL" : "EUR/BRL", i).ok());
  }
  usage.join();
  writing = false;
  for (auto& r : readers) r.join();
  for (const auto& p : problems) EXPECT_EQ(p, "");
  EXPECT_EQ(failures, 0);

  auto k = db_->GetAPIKey(key->Key);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->RequestsToday, kBatches * kBatchSize);
  EXPECT_EQ(Scalar("SELECT requests_today FROM api_keys WHERE id = " + std::to_string(key->ID)),
            std::to_string(kBatches * kBatchSize));
  auto current = db_->CurrentSelic();
  ASSERT_TRUE(current.ok() && *current);
  EXPECT_EQ((*current)->Date, day(kBaseDays + kSyncDays - 1));
}

// Each write is seen by the very next read, on whichever connection it runs.
TEST_F(StoreTest, ReadYourWritesManyTimesInARow) {
  auto other = db_->CreateAPIKey("other", "o@example.org", "gold");
  ASSERT_TRUE(other.ok());
  std::atomic<bool> busy{true};
  std::vector<std::thread> load;
  for (int t = 0; t < 4; ++t) {
    load.emplace_back([&] {
      std::vector<UsageEvent> one{
          UsageEvent{other->ID, "/x", 200, 1, "127.0.0.1", system_clock::now()}};
      while (busy.load()) {
        EXPECT_TRUE(db_->GetAPIKey(other->Key).ok());
        EXPECT_TRUE(db_->RecordUsage(one).ok());
        EXPECT_TRUE(db_->ListSelic(30, "", "").ok());
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    auto created = db_->CreateAPIKey("n" + std::to_string(i), "e@example.org", "free");
    ASSERT_TRUE(created.ok()) << created.error().message;
    auto found = db_->GetAPIKey(created->Key);
    ASSERT_TRUE(found.ok()) << i << ": " << found.error().message;
    EXPECT_EQ(found->ID, created->ID);
    EXPECT_EQ(found->RateLimit, 30);

    ASSERT_TRUE(db_->InsertSelic(day(i), i, std::nullopt, std::nullopt).ok());
    auto current = db_->CurrentSelic();
    ASSERT_TRUE(current.ok() && *current);
    EXPECT_EQ((*current)->Date, day(i));
    auto list = db_->ListSelic(1, "", "");
    ASSERT_TRUE(list.ok() && list->size() == 1);
    EXPECT_EQ((*list)[0].Date, day(i));
  }
  busy = false;
  for (auto& t : load) t.join();
}

// Reads run on their own connections while another process holds the write
// lock, and while the store's own writer waits for that lock.
TEST_F(StoreTest, ReadsGoOnWhileAnotherProcessHoldsTheWriteLock) {
  ASSERT_TRUE(db_->InsertSelic(day(0), 1, std::nullopt, std::nullopt).ok());
  auto key = db_->CreateAPIKey("n", "e@example.org", "gold");
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(db_->GetAPIKey(key->Key).ok());

  OutsideConnection outside(path_);
  outside.Exec("BEGIN EXCLUSIVE; INSERT INTO cdi_history (date, daily_rate) VALUES ('x', 1)");
  // The store's writer now waits on the busy timeout, holding the writer.
  std::atomic<bool> insert_done{false};
  std::thread writer([&] {
    EXPECT_TRUE(db_->InsertSelic(day(1), 2, std::nullopt, std::nullopt).ok());
    insert_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Long enough for the kept answers to be dropped for want of a look at the
  // busy writer: these reads then go to the readers.
  for (int i = 0; i < 80; ++i) {
    auto selic = db_->ListSelic(30, "", "");
    ASSERT_TRUE(selic.ok()) << selic.error().message;
    EXPECT_EQ(selic->size(), 1u);
    ASSERT_TRUE(db_->GetAPIKey(key->Key).ok());
    auto stats = db_->GetUsageStats(key->ID, "2000-01-01", "2999-12-31");
    ASSERT_TRUE(stats.ok());
    auto companies = db_->ListCompanies(10, 0, "", "");
    ASSERT_TRUE(companies.ok()) << companies.error().message;
    EXPECT_FALSE(db_->IsMarketEmpty());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(insert_done.load());  // all of the above ran while the lock was held
  outside.Exec("COMMIT");
  writer.join();
  auto selic = db_->ListSelic(30, "", "");
  ASSERT_TRUE(selic.ok());
  EXPECT_EQ(selic->size(), 2u);
  auto cdi = db_->ListCDI(30, "", "");
  ASSERT_TRUE(cdi.ok());
  EXPECT_EQ(cdi->size(), 1u);
}

TEST(PoolTest, OneReaderServesManyThreads) {
  TempDir dir;
  auto opened = DB::New(dir.File("one.db"), DBOptions{.readers = 1});
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  DB& db = **opened;
  ASSERT_TRUE(db.InsertSelic(day(0), 1, std::nullopt, std::nullopt).ok());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!db.ListCompanies(5, 0, "", "").ok() || db.IsMarketEmpty()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

// Calls racing Close from other threads fail with a clear error, or succeed
// when they came first; none uses a closed connection (the sanitizer build
// would tell).
TEST_F(StoreTest, CallsRacingCloseGetAClearErrorNeverACrash) {
  auto key = db_->CreateAPIKey("n", "e@example.org", "gold");
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(db_->InsertSelic(day(0), 1, std::nullopt, std::nullopt).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  auto check = [&](const auto& r) {
    if (!r.ok() && r.error().message != "sql: database is closed" &&
        r.error().message != "import stopped: store closing") {
      ++unexpected;
    }
    return r.ok();
  };
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      auto import = db_->NewImport();
      for (int i = 0; !stop.load(); ++i) {
        check(db_->ListSelic(30, "", ""));
        check(db_->CurrentFX());
        check(db_->GetAPIKey(key->Key));
        check(db_->ListCompanies(5, 0, "", ""));
        check(db_->SearchCompanies("x", 5));
        Filing f;
        f.ExternalID = std::to_string(t) + "-" + std::to_string(i);
        f.CNPJ = "1";
        f.Category = "c";
        f.DeliveryDate = "2024-01-01";
        check(import->UpsertFiling(f));
        if (t % 2 == 0)
          check(db_->InsertSelic(day(1 + t * 100000 + i), 1, std::nullopt, std::nullopt));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(db_->Close().ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(unexpected, 0);
  auto after = db_->GetAPIKey(key->Key);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message, "sql: database is closed");
  auto list = db_->ListSelic(30, "", "");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message, "sql: database is closed");
}

// Close leaves a checkpointed file: the WAL is gone and every row is in the file.
TEST_F(StoreTest, CloseCheckpointsTheLog) {
  ASSERT_TRUE(db_->InsertSelic(day(0), 1, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(db_->ListSelic(30, "", "").ok());  // a reader was used too
  ASSERT_TRUE(db_->Close().ok());
  EXPECT_FALSE(std::filesystem::exists(path_ + "-wal"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM selic_history"), "1");
}

}  // namespace
}  // namespace halvorin::db

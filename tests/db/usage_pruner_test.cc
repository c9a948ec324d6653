// The usage log keeps its retention period: older rows go in batches, newer
// ones and every counter stay.
#include "db/usage_pruner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "db/db_fixture.h"

namespace halvorin::db {
namespace {

using std::chrono::hours;
using testing::StoreTest;

class UsagePrunerTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    auto key = db_->CreateAPIKey("n", "e@example.org", "free");
    ASSERT_TRUE(key.ok());
    key_ = key->ID;
    // Old rows first, as time writes them, then rows of a far day, then one
    // request counted now (with its key and day counters).
    std::string values;
    auto add = [&](int n, const std::string& created_at) {
      for (int i = 0; i < n; ++i) {
        if (!values.empty()) values += ", ";
        values += "(" + std::to_string(key_) + ", '/api/v1/filings', 'GET', 200, 1, '" +
                  created_at + "')";
      }
    };
    add(3000, "2001-01-01 00:00:00");
    add(2500, "2001-06-30 23:59:59");
    add(10, "2999-01-01 00:00:00");
    ASSERT_TRUE(db_->Exec("INSERT INTO usage_log (api_key_id, endpoint, method, status_code,"
                          " response_time_ms, created_at) VALUES " +
                          values)
                    .ok());
    ASSERT_TRUE(db_->IncrementUsage(key_, "/api/v1/companies", 200, 2, "127.0.0.1").ok());
  }

  std::string Counters() {
    return Scalar("SELECT requests_today || ' ' || requests_month FROM api_keys") + " / " +
           Scalar("SELECT group_concat(date || '=' || requests) FROM usage_daily");
  }

  int64_t key_ = 0;
};

TEST_F(UsagePrunerTest, OldRowsGoInBatchesNewOnesAndCountersStay) {
  const std::string counters = Counters();
  auto batch = db_->PruneUsageLog("2001-03-01 00:00:00", UsagePruner::kBatchRows);
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(*batch, UsagePruner::kBatchRows);  // one batch at a time
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM usage_log"), std::to_string(5511 - 2000));

  UsagePruner off(*db_, std::chrono::nanoseconds(0));  // keeps every row
  EXPECT_EQ(off.PruneNow(), 0);

  UsagePruner pruner(*db_, hours(24), hours(1000));
  // Its own round at start may have run already; together they took every old row.
  int64_t now = pruner.PruneNow();
  EXPECT_LE(now, 3500);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM usage_log"), "11");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM usage_log WHERE created_at < '2999-01-01'"), "1");
  EXPECT_EQ(Counters(), counters);
  EXPECT_EQ(pruner.PruneNow(), 0);
}

TEST_F(UsagePrunerTest, TheTimerPrunesUntilStopped) {
  UsagePruner pruner(*db_, hours(24), std::chrono::milliseconds(10));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Scalar("SELECT COUNT(*) FROM usage_log") != "11" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM usage_log"), "11");
  // Rows that age later go on a later round.
  ASSERT_TRUE(db_->Exec("UPDATE usage_log SET created_at = '2002-01-01 00:00:00'"
                        " WHERE created_at >= '2999-01-01'")
                  .ok());
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Scalar("SELECT COUNT(*) FROM usage_log") != "1" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM usage_log"), "1");
  pruner.Stop();
  pruner.Stop();
}

}  // namespace
}  // namespace halvorin::db

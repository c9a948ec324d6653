/*
 * Runs the usage recorder against a real SQLite store under load, after stopping, with the store
 * closed, behind a foreign write lock and with a row the database refuses. Events go in through
 * Record and come out as rows in usage_log and as counters in usage_daily and api_keys, which the
 * tests read back with SQL. Those tables are read only after the recorder was stopped or
 * destroyed, since that is when it has written what it still held. Rows that were not stored are
 * found through the log, so stored and lost rows can be added up against the events sent.
 */
#include "api/usage_recorder.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/db_fixture.h"
#include "log/log.h"

namespace halvorin::api {
namespace {

class UsageRecorderTest : public db::testing::StoreTest {
 protected:
  // The leading 1 is the key's id. It matches the first key created in a fresh store, which is why
  // the tests that check counters create one key beforehand.
  static db::UsageEvent Event(std::string endpoint) {
    return db::UsageEvent{1, std::move(endpoint), 200,
                          3, "127.0.0.1",         std::chrono::system_clock::now()};
  }
};

TEST_F(UsageRecorderTest, EveryEventOfManyProducersIsWrittenOnce) {
  ASSERT_TRUE(db_->CreateAPIKeyWithValue("k", "n", "e", "gold").ok());
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 400;
  // The small batch size spreads the 8 * 400 = 3200 events over at least 400 batches, so batch
  // boundaries are well exercised.
  UsageRecorder recorder(*db_, {.max_batch = 8});
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&recorder, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        recorder.Record(Event("/e/" + std::to_string(p) + "/" + std::to_string(i)));
      }
    });
  }
  for (auto& t : producers) t.join();
  recorder.Stop();
  recorder.Stop();  // idempotent

  const std::string total = std::to_string(kProducers * kPerProducer);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM usage_log"), total);
  // Every event has its own endpoint, so a row written twice in place of a lost one would keep the
  // total right but lower this number.
  EXPECT_EQ(Scalar("SELECT COUNT(DISTINCT endpoint) FROM usage_log"), total);
  EXPECT_EQ(Scalar("SELECT SUM(requests) FROM usage_daily WHERE api_key_id = 1"), total);
  EXPECT_EQ(Scalar("SELECT requests_today || ' ' || requests_month FROM api_keys"),
            total + " " + total);
}

// ERROR "usage events lost" lines logged meanwhile, and the events they count.
class LostEvents {
 public:
  // Takes over the global log sink for the object's lifetime. The tests declare it before a
  // recorder that lives on the stack, so that recorder is destroyed first and its last lines are
  // still caught.
  LostEvents() {
    log::SetSink([this](std::string_view line) {
      if (line.find("level=ERROR msg=\"usage events lost\"") == std::string_view::npos) return;
      std::lock_guard<std::mutex> held(mu_);
      lines_.emplace_back(line);
      size_t at = line.find(" events=");
      // " events=" is eight characters long, so the number starts at at + 8, and stoul stops at
      // the first character that is not a digit: " events=50 " adds 50.
      if (at != std::string_view::npos) total_ += std::stoul(std::string(line.substr(at + 8)));
    });
  }
  // The sink holds a pointer to this object and must be removed before the object is gone.
  ~LostEvents() { log::SetSink(nullptr); }
  size_t Total() {
    std::lock_guard<std::mutex> held(mu_);
    return total_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> held(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  size_t total_ = 0;
};

TEST_F(UsageRecorderTest, StopWritesWhatIsQueuedAndCountsLaterEventsAsLost) {
  LostEvents lost;
  UsageRecorder recorder(*db_);
  // No key is created here, and the rows are still expected in usage_log.
  for (int i = 0; i < 100; ++i) recorder.Record(Event("/q/" + std::to_string(i)));
  recorder.Stop();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM usage_log"), "100");
  EXPECT_EQ(lost.Total(), 0u);
  recorder.Record(Event("/after-stop"));  // nobody writes it any more; it is not waited for
  EXPECT_EQ(lost.Total(), 1u);
}

TEST_F(UsageRecorderTest, AFailingStoreDoesNotStallTheRecorder) {
  LostEvents lost;
  std::vector<std::string> counters;
  // Held by a raw pointer so that the stalled case can leave it alive; a destructor run at the end
  // of the test could hang along with the stuck thread.
  auto* recorder =
      new UsageRecorder(*db_, {.max_batch = 2, .drain_time = std::chrono::milliseconds(300)});
  ASSERT_TRUE(db_->Close().ok());
  std::promise<void> done;
  std::thread producer([&] {
    for (int i = 0; i < 50; ++i) recorder->Record(Event("/closed"));
    recorder->Stop();  // returns after its drain time although nothing could be written
    done.set_value();
  });
  // Twenty seconds is far beyond the 300 ms drain time, so a slow machine is not mistaken for a
  // stall.
  if (done.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Stalled: leave the recorder and the store to the stuck thread.
    producer.detach();
    (void)db_.release();
    FAIL() << "the recorder stalled on a failing store";
  }
  producer.join();
  delete recorder;
  // Every row is accounted for, with the store's cause.
  EXPECT_EQ(lost.Total(), 50u);
  auto lines = lost.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("error=\"sql: database is closed\""), std::string::npos)
      << lines.front();
}

// Another process holds the write lock while requests go on: Record never
// waits, the counters come out exact once the lock is gone, and every row is
// either stored or reported lost (at most one line a second).
TEST_F(UsageRecorderTest, AnOutsideWriteLockLosesNoCountAndReportsDroppedRows) {
  ASSERT_TRUE(db_->CreateAPIKeyWithValue("k", "n", "e", "gold").ok());
  LostEvents lost;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, so the store cannot write from here until
  // the COMMIT below, though it can still read.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Room for some 40 rows.
  UsageRecorder recorder(*db_, {.queue_bytes = 40 * (sizeof(db::UsageEvent) + 64),
                                .max_batch = 16,
                                .linger = std::chrono::milliseconds(0)});
  constexpr int kEvents = 5000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kEvents; ++i) {
    recorder.Record(Event("/locked/" + std::to_string(i % 10)));
    // Pauses at events 0, 1000, 2000, 3000 and 4000, 1.5 seconds in all, so that losses are spread
    // over more than one second and the limit on log lines is really tested.
    if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // The lock is released before Stop, so the recorder can still write its pending counters and the
  // rows left in its queue.
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  recorder.Stop();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);

  const std::string total = std::to_string(kEvents);
  // The counters must reach 5000 although many rows were dropped, so a full queue may cost a row
  // but not its count.
  EXPECT_EQ(Scalar("SELECT requests_today || ' ' || requests_month FROM api_keys"),
            total + " " + total);
  EXPECT_EQ(Scalar("SELECT SUM(requests) FROM usage_daily"), total);
  const size_t stored = std::stoul(Scalar("SELECT COUNT(*) FROM usage_log"));
  EXPECT_GT(stored, 0u);
  EXPECT_LT(stored, static_cast<size_t>(kEvents));
  EXPECT_EQ(stored + lost.Total(), static_cast<size_t>(kEvents));
  auto lines = lost.Lines();
  // The duration is cut to whole seconds, and the 2 allows for that and for a line at either end:
  // a run of 2.7 seconds counts as 2 and permits 4 lines.
  EXPECT_LE(lines.size(), static_cast<size_t>(seconds.count()) + 2);
  for (const auto& line : lines) {
    // The cause must be the full queue. Waiting for the lock is not by itself a reason to give up
    // rows.
    EXPECT_NE(line.find("error=\"usage queue full"), std::string::npos) << line;
  }
}

// Only a row SQLite refuses is written alone, and only it is lost.
TEST_F(UsageRecorderTest, ARefusedRowIsLostAloneAndCounted) {
  ASSERT_TRUE(db_->CreateAPIKeyWithValue("k", "n", "e", "gold").ok());
  // The trigger makes SQLite abort the insert of one particular endpoint, which stands for a row
  // that fails however often it is tried.
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER refuse BEFORE INSERT ON usage_log"
                        " WHEN NEW.endpoint = '/bad' BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  LostEvents lost;
  {
    // The linger time lets the three events gather in one batch, with the bad row between two good
    // ones. Leaving the scope destroys the recorder, which writes what is left.
    UsageRecorder recorder(*db_, {.max_batch = 64, .linger = std::chrono::milliseconds(50)});
    for (const char* endpoint : {"/a", "/bad", "/c"}) recorder.Record(Event(endpoint));
  }
  EXPECT_EQ(Query("SELECT endpoint FROM usage_log ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"/a"}, {"/c"}}));
  // The refused row still counts as a request: three are counted, but two rows are stored.
  EXPECT_EQ(Scalar("SELECT requests_today FROM api_keys"), "3");
  EXPECT_EQ(Scalar("SELECT requests FROM usage_daily"), "3");
  EXPECT_EQ(lost.Total(), 1u);
  ASSERT_EQ(lost.Lines().size(), 1u);
  EXPECT_NE(lost.Lines()[0].find("refused"), std::string::npos) << lost.Lines()[0];
}

}  // namespace
}  // namespace halvorin::api

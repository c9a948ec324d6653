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
  static db::UsageEvent Event(std::string endpoint) {
    return db::UsageEvent{1, std::move(endpoint), 200,
                          3, "127.0.0.1",         std::chrono::system_clock::now()};
  }
};

TEST_F(UsageRecorderTest, ProducersWaitForRoomAndEveryEventIsWrittenOnce) {
  constexpr size_t kCapacity = 16;
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 400;
  // Producers wait for room (without a bound worth reaching here).
  UsageRecorder recorder(
      *db_, {.capacity = kCapacity, .max_batch = 8, .full_wait = std::chrono::minutes(5)});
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
  EXPECT_EQ(Scalar("SELECT COUNT(DISTINCT endpoint) FROM usage_log"), total);
  EXPECT_EQ(Scalar("SELECT SUM(requests) FROM usage_daily WHERE api_key_id = 1"), total);
  // However fast the producers ran, the queue never grew past its capacity.
  EXPECT_LE(recorder.HighWater(), kCapacity);
}

TEST_F(UsageRecorderTest, StopWritesWhatIsQueuedAndLaterEventsDirectly) {
  UsageRecorder recorder(*db_);
  for (int i = 0; i < 100; ++i) recorder.Record(Event("/q/" + std::to_string(i)));
  recorder.Stop();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM usage_log"), "100");
  recorder.Record(Event("/after-stop"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM usage_log WHERE endpoint = '/after-stop'"), "1");
}

// ERROR "usage events lost" lines logged meanwhile, and the events they count.
class LostEvents {
 public:
  LostEvents() {
    log::SetSink([this](std::string_view line) {
      if (line.find("level=ERROR msg=\"usage events lost\"") == std::string_view::npos) return;
      std::lock_guard<std::mutex> held(mu_);
      lines_.emplace_back(line);
      size_t at = line.find(" events=");
      if (at != std::string_view::npos) total_ += std::stoul(std::string(line.substr(at + 8)));
    });
  }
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

TEST_F(UsageRecorderTest, AFailingStoreDoesNotStallTheRecorder) {
  LostEvents lost;
  auto* recorder = new UsageRecorder(*db_, {.capacity = 4, .max_batch = 2});
  ASSERT_TRUE(db_->Close().ok());
  std::promise<void> done;
  std::thread producer([&] {
    for (int i = 0; i < 50; ++i) recorder->Record(Event("/closed"));
    recorder->Stop();  // returns although nothing could be written
    done.set_value();
  });
  if (done.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Stalled: leave the recorder and the store to the stuck thread.
    producer.detach();
    (void)db_.release();
    FAIL() << "the recorder stalled on a failing store";
  }
  producer.join();
  delete recorder;
  // Every event is accounted for, as refused by the store or dropped.
  EXPECT_EQ(lost.Total(), 50u);
  auto lines = lost.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("error="), std::string::npos) << lines.front();
}

TEST_F(UsageRecorderTest, AFullQueueDropsAfterItsWaitAndCountsTheLoss) {
  LostEvents lost;
  // Another connection holds the write lock, so the first batch waits for it
  // (the busy timeout) while the queue fills.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  UsageRecorder recorder(*db_, {.capacity = 8,
                                .max_batch = 4,
                                .linger = std::chrono::milliseconds(0),
                                .full_wait = std::chrono::milliseconds(5)});
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) recorder.Record(Event("/full/" + std::to_string(i)));
  // 100 calls, each waiting at most full_wait: none waited for the lock.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  recorder.Stop();

  const size_t stored = std::stoul(Scalar("SELECT COUNT(*) FROM usage_log"));
  EXPECT_GT(stored, 0u);
  EXPECT_LE(stored, 12u);  // the batch in flight and a full queue
  EXPECT_EQ(stored + lost.Total(), 100u);
  for (const auto& line : lost.Lines()) {
    EXPECT_NE(line.find("error=\"usage queue full\""), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace halvorin::api

#include "api/usage_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/db_fixture.h"

namespace halvorin::api {
namespace {

class UsageRecorderTest : public db::testing::StoreTest {
 protected:
  static db::UsageEvent Event(std::string endpoint) {
    return db::UsageEvent{1, std::move(endpoint), 200, 3, "127.0.0.1",
                          std::chrono::system_clock::now()};
  }
};

TEST_F(UsageRecorderTest, ProducersWaitForRoomAndEveryEventIsWrittenOnce) {
  constexpr size_t kCapacity = 16;
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 400;
  UsageRecorder recorder(*db_, {.capacity = kCapacity, .max_batch = 8});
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

TEST_F(UsageRecorderTest, AFailingStoreDoesNotStallTheRecorder) {
  UsageRecorder recorder(*db_, {.capacity = 4, .max_batch = 2});
  ASSERT_TRUE(db_->Close().ok());
  for (int i = 0; i < 50; ++i) recorder.Record(Event("/closed"));
  recorder.Stop();  // returns although nothing could be written
}

}  // namespace
}  // namespace halvorin::api

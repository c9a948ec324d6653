// Market answers are encoded once per read the store keeps: they must follow
// every write, the store's own and another process's.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/api_test_util.h"

namespace halvorin::api {
namespace {

class MarketAnswersTest : public db::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    handler_ = std::make_unique<Handler>(*db_);
    RegisterRoutes(router_, *handler_);
  }

  // The answer's body (without the plan middleware: no rate limit here).
  std::string Get(const std::string& target) {
    http::Response res = testing::Send(router_, "GET", target);
    EXPECT_EQ(res.status, 200) << target << ": " << res.body;
    return res.body;
  }

  std::unique_ptr<Handler> handler_;
  http::Router router_;
};

TEST_F(MarketAnswersTest, AnswersFollowWrites) {
  ASSERT_TRUE(db_->InsertSelic("2024-01-01", 1, 11, std::nullopt).ok());
  ASSERT_TRUE(db_->InsertCDI("2024-01-01", 2, std::nullopt).ok());
  ASSERT_TRUE(db_->InsertIPCA("2024-01-01", 3, std::nullopt).ok());
  ASSERT_TRUE(db_->InsertFX("2024-01-01", "USD/BRL", 5).ok());

  // Each answer, asked twice (the second from memory), then after a write.
  struct Case {
    std::string target;
    std::string before;  // a part of the first answer
    std::string after;   // a part of the answer after the writes below
  };
  const Case cases[] = {
      {"/api/v1/market/selic?limit=5", R"("total":1)", R"("date":"2024-01-02")"},
      {"/api/v1/market/selic/current", R"("daily_rate":1,)", R"("daily_rate":7,)"},
      {"/api/v1/market/cdi?limit=5", R"("total":1)", R"("total":2)"},
      {"/api/v1/market/cdi/current", R"("daily_rate":2})", R"("daily_rate":8})"},
      {"/api/v1/market/ipca?limit=5", R"("total":1)", R"("total":2)"},
      {"/api/v1/market/ipca/current", R"("monthly_rate":3})", R"("monthly_rate":9})"},
      {"/api/v1/market/fx?limit=5", R"("total":1)", R"("pair":"EUR/BRL")"},
      {"/api/v1/market/fx/current", R"("rate":5})", R"("pair":"EUR/BRL")"},
      {"/api/v1/market/overview", R"("daily_rate":1,)", R"("daily_rate":7,)"},
  };
  for (const Case& c : cases) {
    std::string first = Get(c.target);
    EXPECT_NE(first.find(c.before), std::string::npos) << c.target << ": " << first;
    EXPECT_EQ(Get(c.target), first) << c.target;
  }

  ASSERT_TRUE(db_->InsertSelic("2024-01-02", 7, 11, std::nullopt).ok());
  ASSERT_TRUE(db_->InsertCDI("2024-01-02", 8, std::nullopt).ok());
  ASSERT_TRUE(db_->InsertIPCA("2024-02-01", 9, std::nullopt).ok());
  ASSERT_TRUE(db_->InsertFX("2024-01-02", "EUR/BRL", 6).ok());
  for (const Case& c : cases) {
    std::string now = Get(c.target);
    EXPECT_NE(now.find(c.after), std::string::npos) << c.target << ": " << now;
  }
  EXPECT_NE(Get("/api/v1/market/overview").find(R"("pair":"EUR/BRL")"), std::string::npos);

  // Another process changes a row: the answers kept in memory go within a second.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(other, "UPDATE selic_history SET daily_rate = 4", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(other);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (const char* target : {"/api/v1/market/selic/current", "/api/v1/market/overview"}) {
    while (Get(target).find(R"("daily_rate":4,)") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(Get(target).find(R"("daily_rate":4,)"), std::string::npos) << target;
  }
}

}  // namespace
}  // namespace halvorin::api

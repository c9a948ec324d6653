// The key store, usage sink and bucket store behind the plan middleware and
// the routes: replaced, they are what requests use, and the SQLite file's own
// tables stay empty.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_util.h"
#include "api/bucket_store.h"
#include "db/key_store.h"

namespace halvorin::api {
namespace {

using testing::Header;

// Implements both interfaces, so one object can be plugged in as key store and usage sink, and the
// test can read back what was written.
class FakeKeys final : public db::KeyStore, public db::UsageSink {
 public:
  // Echoes the caller's name, email and plan but returns a fixed key, so "made" in a response
  // proves that it came from here.
  Result<db::APIKey> CreateAPIKey(std::string_view name, std::string_view email,
                                  std::string_view plan, std::chrono::milliseconds) override {
    db::APIKey k;
    k.ID = 77;
    k.Key = "made";
    k.Name = std::string(name);
    k.Email = std::string(email);
    k.Plan = std::string(plan);
    k.RateLimit = 30;
    return k;
  }
  Result<db::APIKey> CreateAPIKeyWithValue(std::string_view, std::string_view, std::string_view,
                                           std::string_view, std::chrono::milliseconds) override {
    return db::StoreLockedError("not here");
  }
  // Knows a single key; the no-rows error for others is what the middleware turns into a 401. The
  // record's Key differs from the value sent, which lets the test see which of the two names the
  // bucket.
  Result<db::APIKey> GetAPIKey(std::string_view key) override {
    if (key != "outside-key") return db::NoRowsError();
    db::APIKey k;
    k.ID = 42;
    k.Key = "digest";
    k.Plan = "gold";
    k.RateLimit = 500;
    return k;
  }
  Result<db::UsageStats> GetUsageStats(int64_t, std::string_view, std::string_view) override {
    db::UsageStats stats;
    stats.TotalRequests = 9;
    return stats;
  }
  // Copies the rows, since a span does not own its elements. Rows and request counts arrive
  // separately and are kept apart, so the test can check both.
  Result<> WriteUsage(std::span<const db::UsageEvent> batch,
                      std::span<const db::UsageCount> counts) override {
    std::lock_guard<std::mutex> held(mu);
    for (const auto& r : batch) rows.push_back(r);
    for (const auto& c : counts) requests += c.Requests;
    return Ok();
  }
  std::mutex mu;
  std::vector<db::UsageEvent> rows;
  int64_t requests = 0;
};

// Admits the first `admit` charges of any bucket, then refuses; counts them.
class CountingBuckets final : public BucketStore {
 public:
  // The counter goes up before the comparison, so charges 1 and 2 are admitted with 7 remaining
  // and charge 3 is refused with 0. It is shared by all keys.
  BucketDecision Charge(std::string key, int64_t rate,
                        std::chrono::steady_clock::time_point) override {
    std::lock_guard<std::mutex> held(mu);
    last_key = key;
    last_rate = rate;
    ++charges;
    return charges <= 2 ? BucketDecision{true, 7} : BucketDecision{false, 0};
  }
  void Sweep(std::chrono::steady_clock::time_point, std::chrono::seconds) override {}
  std::optional<TokenBucket> Bucket(std::string_view) const override { return std::nullopt; }
  size_t Count() const override { return 0; }
  std::mutex mu;
  std::string last_key;
  int64_t last_rate = 0;
  int charges = 0;
};

class SeamsTest : public db::testing::StoreTest {};

TEST_F(SeamsTest, RequestsUseTheStoresPluggedIn) {
  auto keys = std::make_shared<FakeKeys>();
  auto buckets = std::make_shared<CountingBuckets>();
  // The stores are replaced before the handler and the middleware are built on db_, and the plan
  // stage goes into the router before the routes.
  db_->UseKeyStore(keys, keys);
  Handler handler(*db_);
  auto plans = NewPlanMiddleware(*db_, {}, {}, buckets);
  http::Router router;
  router.Use(plans->Stage());
  RegisterRoutes(router, handler);
  const testing::Headers with_key{{"X-API-Key", "outside-key"}};

  auto ok = testing::Send(router, "GET", "/api/v1/market/selic", with_key);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Header(ok, "X-Plan"), "gold");
  EXPECT_EQ(Header(ok, "X-RateLimit-Limit"), "500");
  EXPECT_EQ(Header(ok, "X-RateLimit-Remaining"), "7");
  // The bucket is named after the key stored in the record, not after the header's "outside-key",
  // and it is charged at the record's own rate.
  EXPECT_EQ(buckets->last_key, "key:digest");
  EXPECT_EQ(buckets->last_rate, 500);
  EXPECT_EQ(testing::Send(router, "GET", "/api/v1/market/selic", with_key).status, 200);
  // The third charge, which the fake buckets refuse.
  auto refused = testing::Send(router, "GET", "/api/v1/market/selic", with_key);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(Header(refused, "Retry-After"), "1");
  EXPECT_EQ(testing::Send(router, "GET", "/api/v1/market/selic", {{"X-API-Key", "other"}}).status,
            401);

  // The buckets would refuse any further charge by now, so a 200 here and the 201 below show that
  // these two routes are not charged.
  auto usage = testing::Send(router, "GET", "/api/v1/plans/usage", with_key);
  EXPECT_EQ(usage.status, 200);
  EXPECT_NE(usage.body.find("\"total_requests\":9"), std::string::npos) << usage.body;
  auto made =
      testing::Send(router, "POST", "/api/v1/plans/register",
                    {{"Content-Type", "application/json"}}, R"({"name":"n","email":"e@x.io"})");
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_NE(made.body.find("\"api_key\":\"made\""), std::string::npos) << made.body;

  plans->Stop();  // the recorder writes what it holds into the sink
  // Only the two admitted market requests leave a row and a count. The refused one, the unknown
  // key, the usage query and the registration leave none. The fields are read without the mutex
  // because the recorder has already been stopped.
  EXPECT_EQ(keys->rows.size(), 2u);
  EXPECT_EQ(keys->requests, 2);
  for (const auto& row : keys->rows) EXPECT_EQ(row.KeyID, 42);
  // Nothing reached the file's own tables.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM api_keys"), "0");
  // The database behind db_ is a real one, so a write that bypassed the replaced stores would show
  // up here.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM usage_log"), "0");
}

}  // namespace
}  // namespace halvorin::api

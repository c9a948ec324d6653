/*
 * Checks the plan gate in two layers: first the token bucket and header arithmetic as plain
 * functions, then the whole stage in front of a router with canned routes and a real store. A
 * request passes through key lookup, the prefix gate and the bucket charge before its route runs,
 * and keyed requests are then queued for the usage log. Time comes from a clock the tests move by
 * hand, so refills, resets and latencies are exact. Stop has to come before any look at usage_log,
 * because it writes out the queue.
 */
#include "api/plan_middleware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_util.h"
#include "db/db_fixture.h"
#include "http/router.h"

namespace halvorin::api {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using testing::Header;
using testing::Headers;

// 2023-11-14T22:13:20.9Z: the fraction shows that Reset truncates.
constexpr int64_t kWallStartNs = 1'700'000'000'900'000'000;
// The same moment in whole seconds, the unit of the Reset header.
constexpr int64_t kWallStartSec = 1'700'000'000;

// Turns seconds into a point counted from the steady clock's epoch. Only differences between such
// points matter to the bucket.
steady_clock::time_point at(double secs) {
  return steady_clock::time_point(
      std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(secs)));
}

// Clocks the test moves by hand; the wall clock moves with the monotonic one.
struct FakeClock {
  // Both counters are atomic because the thread test reads the clocks from many requests at once.
  std::atomic<int64_t> mono_ns{1'000'000'000'000};
  std::atomic<int64_t> wall_ns{kWallStartNs};

  // Moves both clocks by the same amount, so a refill (monotonic) and a Reset header (wall) agree
  // about the time passed.
  void Advance(nanoseconds d) {
    mono_ns += d.count();
    wall_ns += d.count();
  }
  // The lambdas keep a pointer to this object, so it must outlive every PlanClock made from it and
  // must not be moved.
  PlanClock Clock() {
    return PlanClock{[this] { return steady_clock::time_point(nanoseconds(mono_ns.load())); },
                     [this] { return system_clock::time_point(nanoseconds(wall_ns.load())); }};
  }
};

// --- bucket arithmetic -------------------------------------------------------

TEST(ChargeBucketTest, BurstRefillCapAndFraction) {
  // A full bucket of 30 admits 30 requests at once, remaining 29 down to 0.
  TokenBucket b{30, at(0)};
  // All thirty charges happen at the same instant, so nothing is refilled between them.
  for (int64_t want = 29; want >= 0; --want) {
    auto d = ChargeBucket(b, 30, at(0));
    ASSERT_TRUE(d.admitted) << want;
    EXPECT_EQ(d.remaining, want);
  }
  auto refused = ChargeBucket(b, 30, at(0));
  EXPECT_FALSE(refused.admitted);
  EXPECT_EQ(refused.remaining, 0);

  // Half a token after one second: still refused, and the half is kept.
  refused = ChargeBucket(b, 30, at(1));
  // A limit of 30 per minute refills 30 / 60 = 0.5 tokens a second, and a request needs a whole
  // one.
  EXPECT_FALSE(refused.admitted);
  EXPECT_DOUBLE_EQ(b.tokens, 0.5);
  // The check time moves on a refusal too. If it stayed at 0, the next charge would credit the
  // first second again.
  EXPECT_EQ(b.last_check, at(1));
  // The second half arrives one second later.
  auto admitted = ChargeBucket(b, 30, at(2));
  // 0.5 kept plus 0.5 refilled makes exactly 1, which is enough; spending it leaves 0.
  EXPECT_TRUE(admitted.admitted);
  EXPECT_EQ(admitted.remaining, 0);

  // A long pause refills up to the limit, not beyond.
  admitted = ChargeBucket(b, 30, at(3600));
  // 3598 seconds would bring 1799 tokens. The cap holds the bucket at 30, and this request takes
  // one.
  EXPECT_TRUE(admitted.admitted);
  EXPECT_EQ(admitted.remaining, 29);
  EXPECT_DOUBLE_EQ(b.tokens, 29);
}

TEST(ChargeBucketTest, RemainingIsTruncatedAndLimitAppliesPerCall) {
  TokenBucket b{5.9, at(0)};
  auto d = ChargeBucket(b, 100, at(0));
  EXPECT_TRUE(d.admitted);
  EXPECT_EQ(d.remaining, 4);  // 4.9
  // Truncation affects only the reported number; the bucket keeps its fraction.
  EXPECT_DOUBLE_EQ(b.tokens, 4.9);

  // A bronze bucket refills 100/60 tokens per second.
  b = TokenBucket{0, at(0)};
  // Half a second brings 0.5 * 100 / 60 = 0.83 tokens, not yet enough.
  EXPECT_FALSE(ChargeBucket(b, 100, at(0.5)).admitted);
  EXPECT_NEAR(b.tokens, 0.5 * 100 / 60, 1e-9);
  // Another 0.2 s adds 0.33, so the bucket reaches about 1.17 and the request passes.
  EXPECT_TRUE(ChargeBucket(b, 100, at(0.7)).admitted);

  // A lowered stored limit caps a fuller bucket at the next request.
  b = TokenBucket{500, at(0)};
  // The cap applies even when no time has passed: 500 is cut to 10 and one token is spent.
  d = ChargeBucket(b, 10, at(0));
  EXPECT_TRUE(d.admitted);
  EXPECT_EQ(d.remaining, 9);
}

// The limit is both the refill rate and the cap, so even a day of waiting brings no token when it
// is zero or negative.
TEST(ChargeBucketTest, ZeroOrNegativeLimitRefusesEverything) {
  for (int64_t limit : {0, -1, -100}) {
    TokenBucket b{static_cast<double>(limit), at(0)};
    for (double t : {0.0, 1.0, 60.0, 86400.0}) {
      EXPECT_FALSE(ChargeBucket(b, limit, at(t)).admitted) << limit << " at " << t;
    }
  }
  // A huge limit does not overflow the remaining count.
  TokenBucket big{9.3e18, at(0)};
  // 9.3e18 is above the largest int64_t, about 9.22e18, and converting such a double to int64_t is
  // undefined in C++. The count has to be bounded before the conversion.
  EXPECT_TRUE(ChargeBucket(big, std::numeric_limits<int64_t>::max(), at(0)).admitted);
}

TEST(RateLimitHeadersTest, ResetAndRetryAfter) {
  const auto wall = system_clock::time_point(nanoseconds(kWallStartNs));
  // An admitted request reports a minute ahead: .9 + 60 is truncated to 60.
  EXPECT_EQ(AdmissionReset(wall), kWallStartSec + 60);
  // The wait is the time for one token, 60 / limit seconds, rounded three ways. For 7 it is 8.57
  // s: Reset truncates .9 + 8.57 to 9, the body text rounds to "8.6s", and the header rounds up to
  // 9. For 2000 the wait is 0.03 s, yet the header still says 1, so a client never retries after 0
  // seconds.
  const struct {
    int64_t limit;
    int64_t reset;  // seconds after kWallStartSec (the clock is at .9)
    const char* retry_after;
    const char* retry_after_header;  // whole seconds, rounded up
  } cases[] = {
      {30, 2, "2.0s", "2"},    // 2.9
      {100, 1, "0.6s", "1"},   // 1.5
      {500, 1, "0.1s", "1"},   // 1.02
      {2000, 0, "0.0s", "1"},  // 0.93
      {7, 9, "8.6s", "9"},     // 9.47
      {60, 1, "1.0s", "1"},    // exactly one second
      {0, 60, "60.0s", "60"},  // never refills: a minute ahead
      {-5, 60, "60.0s", "60"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RefusalReset(wall, c.limit), kWallStartSec + c.reset) << c.limit;
    EXPECT_EQ(RetryAfter(c.limit), c.retry_after) << c.limit;
    EXPECT_EQ(RetryAfterSeconds(c.limit), c.retry_after_header) << c.limit;
  }
}

// --- through the chain ---------------------------------------------------------

constexpr const char* kAnonIP = "10.0.0.1";

// Runs the plan stage alone in front of the routes, with no Recover or counting stage, on the
// fixture's store and the hand-moved clock.
class PlanChainTest : public db::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    // The stage gets its clocks here, so each later clock_.Advance changes what the next request
    // sees.
    plans_ = NewPlanMiddleware(*db_, clock_.Clock());
    router_.Use(plans_->Stage());
    auto ok = [](http::Context& c) { return c.JSON(200, R"({"ok":true})"); };
    for (const char* p : {"/health", "/api/v1/plans", "/api/v1/plans/usage", "/api/v1/market/selic",
                          "/api/v1/market/cdi", "/api/v1/companies",
                          "/api/v1/companies/:id/filings", "/api/v1/filings", "/api/v1/search"}) {
      router_.Get(p, ok);
    }
    // Answers 404 by itself for every id but 1, which differs from a path that has no route at
    // all.
    router_.Get("/api/v1/companies/:id", [](http::Context& c) {
      if (c.Param("id") == "1") return c.JSON(200, R"({"data":{}})");
      return c.JSON(404, R"({"error":"company not found"})");
    });
    router_.Get("/api/v1/market/broken", [](http::Context&) -> Result<> { return Error{"boom"}; });
    // Moves the clock inside the handler, so the request takes exactly 1234.9 ms by the
    // middleware's clock without any real waiting.
    router_.Get("/api/v1/market/slow", [this](http::Context& c) {
      clock_.Advance(std::chrono::microseconds(1'234'900));
      return c.JSON(200, "{}");
    });
  }
  // Some tests have already called Stop to get the queue written, so a second call must do no
  // harm.
  void TearDown() override { plans_->Stop(); }

  // Builds the request by hand because the client address matters: anonymous callers are charged
  // per address.
  http::Response Get(const std::string& target, Headers headers = {},
                     const std::string& ip = kAnonIP) {
    http::Request req;
    req.method = "GET";
    req.target = target;
    req.headers = std::move(headers);
    req.client_ip = ip;
    return router_.Handle(std::move(req));
  }
  http::Response GetWithKey(const std::string& target, const std::string& key,
                            const std::string& ip = kAnonIP) {
    return Get(target, {{"X-API-Key", key}}, ip);
  }
  // A new key value on `plan`, and its row id.
  std::string NewKey(const std::string& plan, int64_t* id = nullptr) {
    // Returns the key's value as a caller would send it; the row id lets a test change the stored
    // key with SQL.
    auto key = db_->CreateAPIKey("Test", "t@example.com", plan);
    EXPECT_TRUE(key.ok()) << key.error().message;
    if (id) *id = key->ID;
    return key->Key;
  }
  // Changes the key table directly. The tests do this before a key's first request, so they say
  // nothing about how soon a later change takes effect.
  void Exec(const std::string& sql) {
    auto r = db_->Exec(sql);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }

  // Declared before plans_, and so destroyed after it, because the middleware's clock functions
  // point into this object.
  FakeClock clock_;
  std::shared_ptr<PlanMiddleware> plans_;
  http::Router router_;
};

TEST_F(PlanChainTest, AnonymousCallerIsOnTheFreePlan) {
  auto res = Get("/api/v1/market/selic?limit=5");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Header(res, "X-Plan"), "free");
  EXPECT_EQ(Header(res, "X-RateLimit-Limit"), "30");
  EXPECT_EQ(Header(res, "X-RateLimit-Remaining"), "29");
  EXPECT_EQ(Header(res, "X-RateLimit-Reset"), std::to_string(kWallStartSec + 60));

  // The plan gate comes before the charge: a restricted path answers 403 without rate headers and
  // costs no token.
  res = Get("/api/v1/companies");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, R"({"current_plan":"free","error":"plan_restricted",)"
                      R"("message":"Your Free plan does not include access to this endpoint.",)"
                      R"("upgrade_url":"/pricing"})");
  EXPECT_EQ(Header(res, "Content-Type"), "application/json");
  for (const char* h :
       {"X-Plan", "X-RateLimit-Limit", "X-RateLimit-Remaining", "X-RateLimit-Reset"}) {
    EXPECT_EQ(Header(res, h), "<absent>") << h;
  }
  // Only the admitted request touched the bucket.
  EXPECT_DOUBLE_EQ(plans_->Bucket(kAnonIP)->tokens, 29);
}

TEST_F(PlanChainTest, ThirtyFirstRequestIsRefusedUntilATokenRefills) {
  // The clock stands still, so the thirty requests drain the bucket with no refill.
  for (int i = 29; i >= 0; --i) {
    auto res = Get("/api/v1/market/selic");
    ASSERT_EQ(res.status, 200) << i;
    EXPECT_EQ(Header(res, "X-RateLimit-Remaining"), std::to_string(i));
  }
  // One second brings half a token at 30 per minute, so the next request is still refused.
  clock_.Advance(milliseconds(1000));
  auto res = Get("/api/v1/market/selic");
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.body, R"({"error":"rate_limit_exceeded","limit":30,)"
                      R"("message":"Rate limit of 30 requests/minute exceeded for Free plan.",)"
                      R"("plan":"free","retry_after":"2.0s","upgrade_url":"/pricing"})");
  EXPECT_EQ(Header(res, "X-Plan"), "free");
  EXPECT_EQ(Header(res, "X-RateLimit-Limit"), "30");
  EXPECT_EQ(Header(res, "X-RateLimit-Remaining"), "0");
  EXPECT_EQ(Header(res, "X-RateLimit-Reset"), std::to_string(kWallStartSec + 1 + 2));  // 1.9 + 2
  EXPECT_EQ(Header(res, "Retry-After"), "2");

  // The refused request kept its half token: one more second completes it.
  clock_.Advance(milliseconds(1000));
  res = Get("/api/v1/market/selic");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Header(res, "X-RateLimit-Remaining"), "0");
  // The request above spent the completed token at this same instant, leaving nothing for this
  // one.
  EXPECT_EQ(Get("/api/v1/market/selic").status, 429);

  // Another address has its own full bucket.
  EXPECT_EQ(Header(Get("/api/v1/market/selic", {}, "10.0.0.2"), "X-RateLimit-Remaining"), "29");
}

TEST_F(PlanChainTest, PlansGateByPrefix) {
  std::string bronze = NewKey("bronze");
  auto res = GetWithKey("/api/v1/filings", bronze);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, R"({"current_plan":"bronze","error":"plan_restricted",)"
                      R"("message":"Your Bronze plan does not include access to this endpoint.",)"
                      R"("upgrade_url":"/pricing"})");
  // Allowed through the "/api/v1/companies" prefix. Remaining is 99 and not 98, so the 403 just
  // before was not charged.
  res = GetWithKey("/api/v1/companies/1/filings", bronze);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Header(res, "X-Plan"), "bronze");
  EXPECT_EQ(Header(res, "X-RateLimit-Limit"), "100");
  EXPECT_EQ(Header(res, "X-RateLimit-Remaining"), "99");

  std::string gold = NewKey("gold");
  // The unknown path under /api/v1 passes gold's prefix and is charged before routing fails, so
  // its 404 still carries the rate limit header.
  const struct {
    const char* path;
    int status;
  } gold_cases[] = {
      {"/api/v1/filings", 200},    {"/api/v1/companies", 200}, {"/api/v1/search", 200},
      {"/api/v1/market/cdi", 200}, {"/api/v1/nothing", 404},  // no route, but not gated
      {"/API/v1/filings", 403},                               // the prefix test is case-sensitive
  };
  for (const auto& c : gold_cases) {
    res = GetWithKey(c.path, gold);
    EXPECT_EQ(res.status, c.status) << c.path;
    if (c.status != 403) {
      EXPECT_EQ(Header(res, "X-RateLimit-Limit"), "500") << c.path;
    }
  }
}

TEST_F(PlanChainTest, UnusableKeysGet401OnGatedPathsOnly) {
  // Covers a deactivated, an expired and a non-existent key. All three get the same body, so the
  // answer does not tell which case applies.
  int64_t inactive_id = 0, expired_id = 0;
  std::string inactive = NewKey("gold", &inactive_id);
  std::string expired = NewKey("gold", &expired_id);
  std::string future = NewKey("gold");
  Exec("UPDATE api_keys SET active = 0 WHERE id = " + std::to_string(inactive_id));
  Exec("UPDATE api_keys SET expires_at = '2001-01-01 00:00:00' WHERE id = " +
       std::to_string(expired_id));
  const std::string k401 =
      R"({"error":"invalid API key",)"
      R"("message":"The provided API key is not valid or has been deactivated."})";
  for (const std::string& key : {std::string("no-such-key"), inactive, expired}) {
    auto res = GetWithKey("/api/v1/market/cdi", key);
    EXPECT_EQ(res.status, 401) << key;
    EXPECT_EQ(res.body, k401) << key;
    EXPECT_EQ(Header(res, "X-Plan"), "<absent>");
    EXPECT_EQ(Header(res, "X-RateLimit-Limit"), "<absent>");
    // On open paths a bad key is no reason to refuse. /api/v1/plansX has no route, but it shares
    // the open prefix, so it must not give 401 either.
    for (const char* open : {"/health", "/api/v1/plans", "/api/v1/plans/usage", "/api/v1/plansX"}) {
      res = GetWithKey(open, key);
      EXPECT_NE(res.status, 401) << open;
      EXPECT_EQ(Header(res, "X-Plan"), "free") << open;
      EXPECT_EQ(Header(res, "X-RateLimit-Limit"), "<absent>") << open;
    }
  }
  // The control case: a gold key made the same way and left unchanged is accepted.
  EXPECT_EQ(GetWithKey("/api/v1/market/cdi", future).status, 200);
}

TEST_F(PlanChainTest, KeyComesFromXAPIKeyOrExactBearerPrefix) {
  const std::string gold = NewKey("gold");
  // Keyed shows as plan gold, anonymous as plan free, and refused as 401 because a key was found
  // but is unknown.
  enum Outcome { kAnonymous, kKeyed, kRefused };
  // An empty X-API-Key falls through to Authorization, but a wrong one does not. With two blanks
  // after Bearer, the key read starts with a blank and matches nothing. "Bearer " with nothing
  // behind it counts as no key.
  const struct {
    std::string x_api_key;  // "-": header absent
    std::string authorization;
    Outcome want;
  } cases[] = {
      {"-", "Bearer " + gold, kKeyed},      {"-", "bearer " + gold, kAnonymous},
      {"-", "Basic " + gold, kAnonymous},   {"-", "Bearer ", kAnonymous},
      {"-", "Bearer  " + gold, kRefused},  // nothing is trimmed
      {"", "Bearer " + gold, kKeyed},       {"no-such-key", "Bearer " + gold, kRefused},
      {gold, "Bearer no-such-key", kKeyed},  // Authorization is not read
  };
  for (const auto& c : cases) {
    Headers h;
    // The dash tells a missing header from an empty one. The names are sent in lower case here, so
    // they must be matched without regard to case.
    if (c.x_api_key != "-") h.emplace_back("x-api-key", c.x_api_key);
    h.emplace_back("authorization", c.authorization);
    auto res = Get("/api/v1/market/selic", h);
    std::string label = "X-API-Key '" + c.x_api_key + "', Authorization '" + c.authorization + "'";
    switch (c.want) {
      case kAnonymous:
        EXPECT_EQ(res.status, 200) << label;
        EXPECT_EQ(Header(res, "X-Plan"), "free") << label;
        break;
      case kKeyed:
        EXPECT_EQ(res.status, 200) << label;
        EXPECT_EQ(Header(res, "X-Plan"), "gold") << label;
        break;
      case kRefused:
        EXPECT_EQ(res.status, 401) << label;
        break;
    }
  }
}

TEST_F(PlanChainTest, PublicPathsAreNeitherLimitedNorRecorded) {
  const std::string gold = NewKey("gold");
  // Forty rounds exceed the free limit of 30, so if these paths were charged to the address, some
  // request would answer 429.
  for (int i = 0; i < 40; ++i) {
    for (const char* p : {"/api/v1/plans", "/api/v1/plans/usage", "/health"}) {
      auto res = GetWithKey(p, gold);
      ASSERT_EQ(res.status, 200) << p << " #" << i;
      // The key is a valid gold key, yet the plan shown is free: public paths do not look it up.
      EXPECT_EQ(Header(res, "X-Plan"), "free");
      EXPECT_EQ(Header(res, "X-RateLimit-Remaining"), "<absent>");
    }
    ASSERT_EQ(Get("/api/v1/plans").status, 200);
  }
  // No bucket exists for the address at all, which is stronger than a full one.
  EXPECT_FALSE(plans_->Bucket(kAnonIP));

  // /health/ is not public: it passes the free plan's "/health" prefix and is charged.
  auto res = Get("/health/");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Header(res, "X-RateLimit-Remaining"), "29");

  // Written out first, so that a count of 0 means nothing was recorded and not that rows were
  // still queued.
  plans_->Stop();
  EXPECT_EQ(db::testing::QueryFile(path_, "SELECT COUNT(*) FROM usage_log")[0][0], "0");
}

// The plan id is not in the catalogue. Endpoints and the name in messages come from the free plan,
// while the id comes from the key and the limit from its row.
TEST_F(PlanChainTest, UnknownPlanIsGatedAsFreeButKeepsItsIdAndLimit) {
  int64_t id = 0;
  std::string key = NewKey("enterprise", &id);
  Exec("UPDATE api_keys SET rate_limit = 7 WHERE id = " + std::to_string(id));
  auto res = GetWithKey("/api/v1/companies", key);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, R"({"current_plan":"enterprise","error":"plan_restricted",)"
                      R"("message":"Your Free plan does not include access to this endpoint.",)"
                      R"("upgrade_url":"/pricing"})");
  // Seven requests pass, from 6 remaining down to 0, since the 403 above cost no token.
  for (int i = 6; i >= 0; --i) {
    res = GetWithKey("/api/v1/market/selic", key);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(Header(res, "X-Plan"), "enterprise");
    EXPECT_EQ(Header(res, "X-RateLimit-Limit"), "7");
  }
  res = GetWithKey("/api/v1/market/selic", key);
  EXPECT_EQ(res.status, 429);
  // 60 / 7 = 8.57 seconds for one token, shown as 8.6s.
  EXPECT_EQ(res.body, R"({"error":"rate_limit_exceeded","limit":7,)"
                      R"("message":"Rate limit of 7 requests/minute exceeded for Free plan.",)"
                      R"("plan":"enterprise","retry_after":"8.6s","upgrade_url":"/pricing"})");
  EXPECT_EQ(Header(res, "X-Plan"), "enterprise");
}

// Dividing a minute by a limit of 0 gives no finite wait, so a fixed 60 seconds stands in the body
// and in both headers.
TEST_F(PlanChainTest, ZeroStoredLimitRefusesWithFiniteValues) {
  int64_t id = 0;
  std::string key = NewKey("gold", &id);
  Exec("UPDATE api_keys SET rate_limit = 0 WHERE id = " + std::to_string(id));
  auto res = GetWithKey("/api/v1/market/selic", key);
  EXPECT_EQ(res.status, 429);
  EXPECT_NE(res.body.find(R"("limit":0,)"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find(R"("retry_after":"60.0s")"), std::string::npos) << res.body;
  EXPECT_EQ(Header(res, "X-RateLimit-Reset"), std::to_string(kWallStartSec + 60));
  EXPECT_EQ(Header(res, "Retry-After"), "60");
}

// 16 threads send 25 requests each, 400 in all. With no refill, 100 must pass and 300 must be
// refused; if reading and spending a token were not one step, more than 100 could get through.
TEST_F(PlanChainTest, ManyThreadsChargingOneBucketAdmitExactlyTheLimit) {
  std::string key = NewKey("bronze");  // 100 per minute; the clock stands still
  constexpr int kThreads = 16;
  constexpr int kEach = 25;
  // Any status but 200 and 429 lands in other, so an unexpected error cannot pass for a refusal.
  std::atomic<int> admitted{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        int status = GetWithKey("/api/v1/market/selic", key).status;
        (status == 200 ? admitted : status == 429 ? refused : other)++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 100);
  EXPECT_EQ(refused.load(), kThreads * kEach - 100);
  EXPECT_EQ(other.load(), 0);
  // A keyed bucket is named by the key's SHA-256 in hex behind "key:", so the name does not
  // contain the key itself.
  auto bucket = plans_->Bucket("key:" + db::SHA256Hex(key));
  ASSERT_TRUE(bucket);
  EXPECT_LT(bucket->tokens, 1);
}

TEST_F(PlanChainTest, AnonymousAndKeyedCallersOfOneAddressHaveSeparateBuckets) {
  std::string key = NewKey("free");
  EXPECT_EQ(Header(Get("/api/v1/market/selic"), "X-RateLimit-Remaining"), "29");
  EXPECT_EQ(Header(GetWithKey("/api/v1/market/selic", key), "X-RateLimit-Remaining"), "29");
  // The keyed request in between took nothing from the address's bucket: 29 goes to 28, not to 27.
  EXPECT_EQ(Header(Get("/api/v1/market/selic"), "X-RateLimit-Remaining"), "28");
  ASSERT_TRUE(plans_->Bucket(kAnonIP));
  ASSERT_TRUE(plans_->Bucket("key:" + db::SHA256Hex(key)));
}

TEST_F(PlanChainTest, SweepRemovesBucketsIdleMoreThanTenMinutes) {
  Get("/api/v1/market/selic", {}, "10.0.0.1");
  clock_.Advance(seconds(2));
  Get("/api/v1/market/selic", {}, "10.0.0.2");
  // The moment of the first request, two seconds before the clock's present time. The second
  // bucket was last used at t0 + 2.
  const auto t0 = steady_clock::time_point(nanoseconds(clock_.mono_ns.load())) - seconds(2);

  // Sweep takes the time as an argument, so buckets can be aged without moving the clock.
  plans_->Sweep(t0 + seconds(601));  // idle 601 s and 599 s
  EXPECT_FALSE(plans_->Bucket("10.0.0.1"));
  EXPECT_TRUE(plans_->Bucket("10.0.0.2"));
  plans_->Sweep(t0 + seconds(602));  // exactly 600 s stays
  EXPECT_TRUE(plans_->Bucket("10.0.0.2"));
  // One nanosecond beyond 600 s is enough: the comparison is strict.
  plans_->Sweep(t0 + seconds(602) + nanoseconds(1));
  EXPECT_FALSE(plans_->Bucket("10.0.0.2"));

  // A caller that comes back starts with a full bucket.
  EXPECT_EQ(Header(Get("/api/v1/market/selic", {}, "10.0.0.1"), "X-RateLimit-Remaining"), "29");
}

TEST_F(PlanChainTest, KeyedRequestsAreRecordedWithRawPathStatusAndIP) {
  int64_t id = 0;
  std::string gold = NewKey("gold", &id);
  std::string bronze = NewKey("bronze");
  const struct {
    std::string target;
    int status;  // as answered
  } requests[] = {
      {"/api/v1/market/selic/?limit=5", 200},  // path as sent, without the query
      {"/api/v1/companies/42", 404},           // the handler's own 404
      {"/api/v1/nothing", 404},                // no route: the error handler's 404
      {"/api/v1/market/broken", 500},          // an error without a status
      {"/api/v1/market/slow", 200},
  };
  for (const auto& r : requests) {
    // The address differs from the default one, so the log must take it from the request itself.
    EXPECT_EQ(GetWithKey(r.target, gold, "192.0.2.7").status, r.status) << r.target;
  }
  // Requests the gate turns away leave no row, while the 404 and 500 answers above do, because
  // they got past it.
  EXPECT_EQ(GetWithKey("/api/v1/filings", bronze).status, 403);  // refused: not recorded
  EXPECT_EQ(GetWithKey("/api/v1/market/cdi", "no-such-key").status, 401);
  EXPECT_EQ(Get("/api/v1/market/cdi").status, 200);  // anonymous: not recorded

  plans_->Stop();  // writes everything queued
  // The requests were sent one after another, so ordering by id must give them back in that order.
  auto rows = db::testing::QueryFile(
      path_, "SELECT api_key_id, endpoint, status_code, ip, method FROM usage_log ORDER BY id");
  const std::vector<std::vector<std::string>> want = {
      {std::to_string(id), "/api/v1/market/selic/", "200", "192.0.2.7", "GET"},
      {std::to_string(id), "/api/v1/companies/42", "404", "192.0.2.7", "GET"},
      {std::to_string(id), "/api/v1/nothing", "404", "192.0.2.7", "GET"},
      {std::to_string(id), "/api/v1/market/broken", "500", "192.0.2.7", "GET"},
      {std::to_string(id), "/api/v1/market/slow", "200", "192.0.2.7", "GET"},
  };
  // Comparing whole tables also shows that the 403, the 401 and the anonymous request added no
  // rows.
  EXPECT_EQ(rows, want);
  // Latency in whole milliseconds of the monotonic clock, truncated.
  EXPECT_EQ(db::testing::QueryFile(path_,
                                   "SELECT response_time_ms FROM usage_log"
                                   " WHERE endpoint = '/api/v1/market/slow'")[0][0],
            "1234");
  // The key's daily counter rises once per recorded request, whatever its status: five requests,
  // three of them errors.
  EXPECT_EQ(db::testing::QueryFile(path_, "SELECT requests_today FROM api_keys WHERE id = " +
                                              std::to_string(id))[0][0],
            "5");

  // After Stop nothing writes a recording any more, and the request does not
  // wait for the store: it is answered, and its usage reported lost.
  EXPECT_EQ(GetWithKey("/api/v1/market/cdi", gold).status, 200);
  // The count stays at 5, so the request made after Stop left no row.
  EXPECT_EQ(db::testing::QueryFile(path_, "SELECT COUNT(*) FROM usage_log")[0][0], "5");
}

}  // namespace
}  // namespace halvorin::api

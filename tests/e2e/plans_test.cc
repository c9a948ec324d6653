// Black-box tests of keys, plans and rate limits through the running service.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "db/store.h"
#include "support/http_client.h"
#include "support/service_process.h"

namespace halvorin::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers key(const std::string& value) { return {{"X-API-Key", value}}; }

// Keys of every plan, an unknown plan, and two that must be refused.
void seedKeys(const std::string& path) {
  // The ASSERT macros can only be used in a function returning void, so this helper reports
  // trouble as recorded test failures instead of returning a result.
  auto opened = db::DB::New(path);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  db::DB& store = **opened;
  // Each plan name yields its own key, so "gold" gives "gold-key". "enterprise" is the unknown
  // plan: the store accepts it, and GatesEachPlan checks how the service then treats it.
  for (const char* plan : {"free", "bronze", "gold", "enterprise"}) {
    ASSERT_TRUE(
        store.CreateAPIKeyWithValue(std::string(plan) + "-key", "T", "t@example.org", plan).ok());
  }
  ASSERT_TRUE(store.CreateAPIKeyWithValue("inactive-key", "T", "t@example.org", "gold").ok());
  ASSERT_TRUE(store.CreateAPIKeyWithValue("expired-key", "T", "t@example.org", "gold").ok());
  // Both keys start as ordinary gold keys and are then altered by SQL. The key column has to be
  // matched on the SHA-256 hex of the value, because the plain text would match no row. An UPDATE
  // that matches nothing still succeeds, so it is the 401 cases in GatesEachPlan that show these
  // changes took effect.
  ASSERT_TRUE(store
                  .Exec("UPDATE api_keys SET active = 0 WHERE key = '" +
                        db::SHA256Hex("inactive-key") +
                        "';"
                        "UPDATE api_keys SET expires_at = '2020-01-01 00:00:00' WHERE key = '" +
                        db::SHA256Hex("expired-key") + "'")
                  .ok());
  // The store is closed here, before SetUpTestSuite starts a service on the same file.
  ASSERT_TRUE(store.Close().ok());
}

// The tests of this fixture share one service and one database, and therefore its rate-limit
// buckets too. That is why they compare the limit header but not the remaining count, which
// depends on what ran before.
class PlansTest : public ::testing::Test {
 protected:
  // The order matters: the directory must exist before the path is built, and the keys must be in
  // the file before the service opens it. "platinum-test-key" is not among the seeded keys; it
  // reaches the service only through API_KEY.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    path_ = dir_->path() + "/plans.db";
    seedKeys(path_);
    svc_ = new ServiceProcess(Env{{"DATABASE_PATH", path_}, {"API_KEY", "platinum-test-key"}});
  }
  // The service goes first, since its database file lies in the directory.
  static void TearDownTestSuite() {
    delete svc_;
    delete dir_;
  }
  static HttpReply get(const std::string& target, const Headers& headers = {}) {
    return HttpRequest(svc_->Port(), "GET", target, headers);
  }
  static TempDir* dir_;
  static std::string path_;
  static ServiceProcess* svc_;
};
TempDir* PlansTest::dir_ = nullptr;
std::string PlansTest::path_;
ServiceProcess* PlansTest::svc_ = nullptr;

TEST_F(PlansTest, GatesEachPlan) {
  // An empty key means an anonymous request, and an empty limit means no limit header is expected.
  // The last two rows show that public paths ignore a bad key: "unknown-key" gets 401 on a market
  // path but 200 as "free" on /health.
  const struct {
    std::string key;
    std::string target;
    int status;
    std::string plan;  // X-Plan, "" when the answer carries none
    std::string limit;
  } cases[] = {
      {"", "/api/v1/market/selic", 200, "free", "30"},
      {"", "/api/v1/companies", 403, "", ""},
      {"free-key", "/api/v1/search?q=x", 403, "", ""},
      {"bronze-key", "/api/v1/market/overview", 200, "bronze", "100"},
      {"bronze-key", "/api/v1/filings", 403, "", ""},
      {"gold-key", "/api/v1/market/cdi", 200, "gold", "500"},
      {"platinum-test-key", "/api/v1/market/fx", 200, "platinum", "2000"},
      {"enterprise-key", "/api/v1/market/ipca", 200, "enterprise", "30"},
      {"enterprise-key", "/api/v1/companies", 403, "", ""},
      {"unknown-key", "/api/v1/market/cdi", 401, "", ""},
      {"inactive-key", "/api/v1/market/cdi", 401, "", ""},
      {"expired-key", "/api/v1/market/cdi", 401, "", ""},
      {"unknown-key", "/health", 200, "free", ""},
      {"unknown-key", "/api/v1/plans", 200, "free", ""},
  };
  for (const auto& c : cases) {
    // An anonymous case sends no key header at all; the case of a header that is present but empty
    // belongs to BearerRules.
    auto reply = get(c.target, c.key.empty() ? Headers{} : key(c.key));
    const std::string label = c.key + " " + c.target;
    EXPECT_EQ(reply.status, c.status) << label << " " << reply.body;
    EXPECT_EQ(reply.Header("X-Plan"), c.plan) << label;
    EXPECT_EQ(reply.Header("X-Ratelimit-Limit"), c.limit) << label;
    if (c.status == 401) {
      EXPECT_EQ(
          reply.body,
          R"({"error":"invalid API key","message":"The provided API key is not valid or has been deactivated."})");
    }
  }
  // An unknown plan keeps its own name in current_plan but is held to the free rules, so the
  // message speaks of the Free plan. This matches its limit of 30 in the table above.
  auto refused = get("/api/v1/companies", key("enterprise-key"));
  EXPECT_EQ(
      refused.body,
      R"({"current_plan":"enterprise","error":"plan_restricted","message":"Your Free plan does not include access to this endpoint.","upgrade_url":"/pricing"})");
}

TEST_F(PlansTest, BearerRules) {
  // An empty X-API-Key gives way to the Authorization header. The scheme must be exactly "Bearer"
  // with a capital B and be followed by a value; otherwise the caller counts as anonymous and gets
  // "free", not a 401.
  const struct {
    Headers headers;
    std::string plan;
  } cases[] = {
      {{{"Authorization", "Bearer gold-key"}}, "gold"},
      {{{"X-API-Key", ""}, {"Authorization", "Bearer gold-key"}}, "gold"},
      {{{"Authorization", "bearer gold-key"}}, "free"},
      {{{"Authorization", "Basic gold-key"}}, "free"},
      {{{"Authorization", "Bearer "}}, "free"},
  };
  for (const auto& c : cases) {
    auto reply = get("/api/v1/market/cdi/current", c.headers);
    EXPECT_EQ(reply.Header("X-Plan"), c.plan) << c.headers.back().second;
  }
  // A non-empty X-API-Key wins even when it is wrong: the valid bearer key beside it is not tried
  // as a fallback.
  auto both = get("/api/v1/market/cdi",
                  {{"X-API-Key", "unknown-key"}, {"Authorization", "Bearer gold-key"}});
  EXPECT_EQ(both.status, 401);
}

TEST_F(PlansTest, TestKeyIsSeededOnceAndNeverLogged) {
  EXPECT_EQ(svc_->Output().find("platinum-test-key"), std::string::npos);
  EXPECT_EQ(svc_->Output().find("failed to seed test API key"), std::string::npos);
}

// A fresh service per test below, so anonymous buckets start full.
TEST(PlansRateTest, AnonymousBurstThenRefusalThenRefill) {
  ServiceProcess svc;
  ASSERT_TRUE(svc.Running());
  // A full bucket holds 30, so the first reply leaves 29 and the thirtieth leaves 0. Tokens return
  // one every two seconds, so the loop counts on finishing before one comes back. The status check
  // is an ASSERT because the refusal below depends on exactly 30 requests having been spent.
  for (int i = 0; i < 30; ++i) {
    auto reply = HttpRequest(svc.Port(), "GET", "/api/v1/market/overview");
    ASSERT_EQ(reply.status, 200) << i;
    EXPECT_EQ(reply.Header("X-Ratelimit-Remaining"), std::to_string(29 - i));
  }
  auto refused = HttpRequest(svc.Port(), "GET", "/api/v1/market/overview");
  EXPECT_EQ(refused.status, 429);
  // The wait follows from the limit: 60 seconds / 30 requests = 2.0 seconds until the next token.
  EXPECT_EQ(
      refused.body,
      R"({"error":"rate_limit_exceeded","limit":30,"message":"Rate limit of 30 requests/minute exceeded for Free plan.","plan":"free","retry_after":"2.0s","upgrade_url":"/pricing"})");
  EXPECT_EQ(refused.Header("X-Ratelimit-Remaining"), "0");
  EXPECT_EQ(refused.Header("X-Ratelimit-Limit"), "30");
  EXPECT_EQ(refused.Header("X-Plan"), "free");
  // The header holds Unix seconds. The upper bound is the two-second wait plus one second for
  // rounding to whole seconds.
  int64_t reset = std::stoll(refused.Header("X-Ratelimit-Reset"));
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  EXPECT_GE(reset, now);
  EXPECT_LE(reset, now + 3);
  // Public paths and preflights are never charged.
  EXPECT_EQ(HttpRequest(svc.Port(), "GET", "/health").status, 200);
  EXPECT_EQ(HttpRequest(svc.Port(), "GET", "/api/v1/plans").status, 200);

  // Slightly more than the two seconds one token takes, so a single request passes again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(HttpRequest(svc.Port(), "GET", "/api/v1/market/overview").status, 200);
}

TEST(PlansRateTest, RegisteredKeyWorksAndItsUsageIsRecorded) {
  ServiceProcess svc;
  ASSERT_TRUE(svc.Running());
  auto registered = HttpRequest(svc.Port(), "POST", "/api/v1/plans/register",
                                {{"Content-Type", "application/json"}},
                                R"({"name":"Ana","email":"ana@example.org"})");
  ASSERT_EQ(registered.status, 201) << registered.body;
  EXPECT_EQ(registered.Header("X-Plan"), "free");
  auto body = boost::json::parse(registered.body);
  const std::string api_key(body.at("api_key").as_string());
  EXPECT_EQ(body.at("plan").as_string(), "free");
  EXPECT_EQ(body.at("rate_limit").as_int64(), 30);
  EXPECT_EQ(svc.Output().find(api_key), std::string::npos) << "a key value is never logged";

  // The same name and email register a second time and still get 201, so a repeated email is no
  // conflict. The form body also needs %40 decoded to "@".
  auto form = HttpRequest(svc.Port(), "POST", "/api/v1/plans/register",
                          {{"Content-Type", "application/x-www-form-urlencoded"}},
                          "name=Ana&email=ana%40example.org");
  EXPECT_EQ(form.status, 201);
  auto bad = HttpRequest(svc.Port(), "POST", "/api/v1/plans/register",
                         {{"Content-Type", "text/plain"}}, "name=Ana");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"invalid request body"})");
  EXPECT_EQ(HttpRequest(svc.Port(), "GET", "/api/v1/plans/register").status, 405);

  // Only the two requests carrying the key count towards its usage, the 404 included. The
  // anonymous one must not appear in the figures.
  EXPECT_EQ(HttpRequest(svc.Port(), "GET", "/api/v1/market/selic", key(api_key)).status, 200);
  EXPECT_EQ(HttpRequest(svc.Port(), "GET", "/api/v1/market/nothing", key(api_key)).status, 404);
  EXPECT_EQ(HttpRequest(svc.Port(), "GET", "/api/v1/market/selic").status, 200);  // anonymous

  // Recording is asynchronous: poll the usage endpoint.
  std::string usage;
  // Waits at least four seconds in all before giving up. The polls carry the same key, so the
  // exact total of 2 also shows that usage requests are not counted themselves. The text search
  // would accept 20 as well, hence the parsed comparison after the loop.
  for (int i = 0; i < 200; ++i) {
    usage = HttpRequest(svc.Port(), "GET", "/api/v1/plans/usage", key(api_key)).body;
    if (usage.find(R"("total_requests":2)") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto stats = boost::json::parse(usage);
  const auto& u = stats.at("usage");
  EXPECT_EQ(u.at("total_requests").as_int64(), 2) << usage;
  // Collected into a map so the comparison does not depend on the order in which the endpoints are
  // listed.
  std::map<std::string, int64_t> endpoints;
  for (const auto& e : u.at("top_endpoints").as_array()) {
    endpoints[std::string(e.at("endpoint").as_string())] = e.at("requests").as_int64();
  }
  EXPECT_EQ(endpoints, (std::map<std::string, int64_t>{{"/api/v1/market/nothing", 1},
                                                       {"/api/v1/market/selic", 1}}));

  EXPECT_EQ(HttpRequest(svc.Port(), "GET", "/api/v1/plans/usage").body,
            R"({"error":"API key required to view usage"})");
  EXPECT_EQ(HttpRequest(svc.Port(), "GET", "/api/v1/plans/usage", key("nope")).body,
            R"({"error":"invalid API key"})");
  EXPECT_EQ(svc.Stop(), 0);
}

TEST(PlansRateTest, RestartWithTheSameTestKeyKeepsOneKey) {
  TempDir dir;
  const std::string path = dir.path() + "/restart.db";
  // The first run stores the key in a new file and the second finds it already there, which must
  // not be logged as a seeding failure. Each service is stopped and destroyed before the next one
  // opens the file.
  for (int run = 0; run < 2; ++run) {
    ServiceProcess svc(Env{{"DATABASE_PATH", path}, {"API_KEY", "same-key"}});
    ASSERT_TRUE(svc.Running());
    auto reply = HttpRequest(svc.Port(), "GET", "/api/v1/market/cdi", key("same-key"));
    EXPECT_EQ(reply.Header("X-Ratelimit-Limit"), "2000");
    EXPECT_EQ(svc.Output().find("failed to seed test API key"), std::string::npos);
    EXPECT_EQ(svc.Stop(), 0);
  }
  auto opened = db::DB::New(path);
  ASSERT_TRUE(opened.ok());
  auto found = (*opened)->GetAPIKey("same-key");
  ASSERT_TRUE(found.ok());
  // ID 1 shows that the lookup still finds the row of the first run, not one inserted again by the
  // second.
  EXPECT_EQ(found->ID, 1);
  EXPECT_EQ(found->Plan, "platinum");
}

}  // namespace
}  // namespace halvorin::testing

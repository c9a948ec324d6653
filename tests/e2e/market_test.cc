// Black-box tests of the market endpoints and the first-start market seeding.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>

#include "db/store.h"
#include "support/fake_upstream.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/seeded_service.h"
#include "support/service_process.h"

namespace halvorin::testing {
namespace {

// The value has to match the API_KEY that Settings() passes to the service; change both together,
// or the keyed requests made through get() stop matching the configured key.
const std::vector<std::pair<std::string, std::string>> kKey = {{"X-API-Key", "market-test-key"}};

// Zero padding keeps text order equal to date order, which the range cases rely on: day(2, 9)
// gives "2024-02-09", which sorts after "2024-01-31". The result is 10 characters plus the
// terminator, within the 16-byte buffer.
std::string day(int month, int d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "2024-%02d-%02d", month, d);
  return buf;
}

// A store with 40 SELIC days (January 1 to February 9, 2024), a few CDI and
// IPCA rows and both FX pairs, whose newest dates differ.
void seedMarket(const std::string& path) {
  // The ASSERT macros return from the enclosing function, which is why this helper is void. A
  // failure here leaves seedMarket early but does not by itself stop its caller.
  auto opened = db::DB::New(path);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  db::DB& store = **opened;
  for (int i = 0; i < 40; ++i) {
    // Index 0 to 30 maps to January 1 to 31 and 31 to 39 to February 1 to 9: i = 31 gives day(2,
    // 1), i = 39 gives day(2, 9).
    std::string date = i < 31 ? day(1, i + 1) : day(2, i - 30);
    std::optional<double> target;
    // Even indexes carry a target rate, odd ones none. The newest day, February 9, has index 39,
    // so its own row has no target.
    if (i % 2 == 0) target = 11.75;
    ASSERT_TRUE(store.InsertSelic(date, 0.043739, std::nullopt, target).ok());
  }
  ASSERT_TRUE(store.InsertCDI("2024-01-02", 0.043739, 11.65).ok());
  // A rate of zero beside a missing annual rate: RecordsOmitAbsentOptionalsAndKeepZero needs this
  // row to tell a stored 0 from an absent value.
  ASSERT_TRUE(store.InsertCDI("2024-01-03", 0, std::nullopt).ok());
  ASSERT_TRUE(store.InsertIPCA("2024-01-01", 0.42, 4.51).ok());
  ASSERT_TRUE(store.InsertFX("2024-01-02", "USD/BRL", 4.8914).ok());
  ASSERT_TRUE(store.InsertFX("2024-01-03", "USD/BRL", 4.9197).ok());
  ASSERT_TRUE(store.InsertFX("2024-01-02", "EUR/BRL", 5.3641).ok());
  ASSERT_TRUE(store.Close().ok());
}

// The class names itself as the template argument, so the base can reach the static file name,
// Seed and Settings of the derived type. get() is static and uses svc_, so svc_ is static too and
// shared by the tests of this suite; they send read requests and count on the seeded rows staying
// as they are.
class MarketTest : public SeededServiceTest<MarketTest> {
 public:
  static constexpr const char* kDatabaseFile = "market.db";
  static void Seed(const std::string& path) { seedMarket(path); }
  static Env Settings() { return {{"API_KEY", "market-test-key"}}; }

 protected:
  static HttpReply get(const std::string& target) {
    return HttpRequest(svc_->Port(), "GET", target, kKey);
  }
};

// Searches for a part of the message that MarketEmptyTest expects in full. If the log wording
// changes, update both, because a missing text passes here.
TEST_F(MarketTest, SeededStoreIsNotSeededAgain) {
  EXPECT_EQ(svc_->Output().find("seeding BCB data"), std::string::npos) << svc_->Output();
}

TEST_F(MarketTest, HistoryLimitsAndBounds) {
  // Rows come newest first. Without a limit 30 are returned, so January's 31 days yield 30 until
  // limit=100 is given; -1 lifts the cap, while 0 and "abc" yield nothing. Bounds act as text:
  // "2024-01-01" sorts after "2024-01", so to=2024-01 matches no row, yet from=2024-02 admits the
  // 9 February days. Of two limits the first counts, and pair matching is case-sensitive.
  const struct {
    std::string target;
    int rows;
    std::string first_date;
  } cases[] = {
      {"/api/v1/market/selic", 30, "2024-02-09"},
      {"/api/v1/market/selic?limit=5", 5, "2024-02-09"},
      {"/api/v1/market/selic?limit=-1", 40, "2024-02-09"},
      {"/api/v1/market/selic?limit=abc", 0, ""},
      {"/api/v1/market/selic?limit=0", 0, ""},
      {"/api/v1/market/selic?from=2024-01-01&to=2024-01-31", 30, "2024-01-31"},
      {"/api/v1/market/selic?from=2024-01-01&to=2024-01-31&limit=100", 31, "2024-01-31"},
      {"/api/v1/market/selic?to=2024-01", 0, ""},
      {"/api/v1/market/selic?from=2024-02&limit=-1", 9, "2024-02-09"},
      {"/api/v1/market/selic?from=2024-02-01&to=2024-01-01", 0, ""},
      {"/api/v1/market/selic?limit=3&limit=7", 3, "2024-02-09"},
      {"/api/v1/market/cdi", 2, "2024-01-03"},
      {"/api/v1/market/ipca", 1, "2024-01-01"},
      {"/api/v1/market/fx", 3, "2024-01-03"},
      {"/api/v1/market/fx?pair=EUR/BRL", 1, "2024-01-02"},
      {"/api/v1/market/fx?pair=EUR%2FBRL", 1, "2024-01-02"},
      {"/api/v1/market/fx?pair=eur/brl", 0, ""},
  };
  for (const auto& c : cases) {
    auto reply = get(c.target);
    ASSERT_EQ(reply.status, 200) << c.target;
    EXPECT_EQ(reply.Header("Content-Type"), "application/json") << c.target;
    auto parsed = ParseJSON(reply.body);
    const auto& body = parsed.as_object();
    ASSERT_EQ(body.size(), 2u) << c.target << " " << reply.body;
    // The total is the number of rows returned, not of rows stored: limit=5 expects 5 although the
    // store holds 40.
    EXPECT_EQ(body.at("total").as_int64(), c.rows) << c.target;
    // An empty result has null for data, not an empty array, so the loop must move on before
    // as_array(), which would throw on null.
    if (c.rows == 0) {
      EXPECT_EQ(reply.body, R"({"data":null,"total":0})") << c.target;
      continue;
    }
    const auto& data = body.at("data").as_array();
    EXPECT_EQ(static_cast<int>(data.size()), c.rows) << c.target;
    EXPECT_EQ(data[0].at("date").as_string(), c.first_date) << c.target;
  }
}

TEST_F(MarketTest, RecordsOmitAbsentOptionalsAndKeepZero) {
  auto cdi = get("/api/v1/market/cdi");
  auto parsed = ParseJSON(cdi.body);
  // The id is read from the reply instead of being fixed. The January 2 row was inserted just
  // before the January 3 row, so its id is expected to be one lower.
  int64_t id = parsed.at("data").as_array()[0].at("id").as_int64();
  // Comparing the whole body also pins the field order, the zero daily_rate that stays in, and the
  // annual_rate left out of the January 3 record.
  EXPECT_EQ(cdi.body,
            R"({"data":[{"id":)" + std::to_string(id) +
                R"(,"date":"2024-01-03","daily_rate":0},{"id":)" + std::to_string(id - 1) +
                R"(,"date":"2024-01-02","daily_rate":0.043739,"annual_rate":11.65}],"total":2})");

  auto selic = get("/api/v1/market/selic/current");
  ASSERT_EQ(selic.status, 200);
  auto selic_parsed = ParseJSON(selic.body);
  const auto& record = selic_parsed.at("data").as_object();
  EXPECT_EQ(record.at("date").as_string(), "2024-02-09");
  EXPECT_FALSE(record.contains("annual_rate"));
  // First and last occurrence coincide, so the key cannot appear twice in the record.
  EXPECT_EQ(selic.body.find("\"target_rate\""), selic.body.rfind("\"target_rate\""));
}

TEST_F(MarketTest, LatestValuesAndOverview) {
  auto ipca = get("/api/v1/market/ipca/current");
  EXPECT_EQ(ipca.status, 200);
  // The match begins after the id, whose value is not fixed, and its closing brace pins
  // accumulated_12m as the last field.
  EXPECT_NE(ipca.body.find(R"("date":"2024-01-01","monthly_rate":0.42,"accumulated_12m":4.51})"),
            std::string::npos)
      << ipca.body;

  auto fx = get("/api/v1/market/fx/current");
  ASSERT_EQ(fx.status, 200);
  auto fx_parsed = ParseJSON(fx.body);
  const auto& fx_body = fx_parsed.as_object();
  EXPECT_FALSE(fx_body.contains("total"));
  // Keying by pair makes the check independent of row order. The expected dates differ, so picking
  // the rows of one newest date overall would lose EUR/BRL, whose last row is a day older.
  std::map<std::string, std::string> newest;
  for (const auto& row : fx_body.at("data").as_array()) {
    newest[std::string(row.at("pair").as_string())] = std::string(row.at("date").as_string());
  }
  EXPECT_EQ(newest, (std::map<std::string, std::string>{{"EUR/BRL", "2024-01-02"},
                                                        {"USD/BRL", "2024-01-03"}}));

  auto overview = get("/api/v1/market/overview");
  ASSERT_EQ(overview.status, 200);
  // Boost.JSON iterates an object in the order its keys were parsed, so this vector compares the
  // order of the keys in the reply as well as their names.
  std::vector<std::string> keys;
  auto overview_parsed = ParseJSON(overview.body);
  for (const auto& kv : overview_parsed.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cdi", "fx", "ipca", "selic"}));
  // rfind with position 0 can match at the very start alone, which makes it a prefix test. It also
  // fails if cdi is null.
  EXPECT_EQ(overview.body.rfind(R"({"cdi":{"id":)", 0), 0u) << overview.body;

  auto head = HttpRequest(svc_->Port(), "HEAD", "/api/v1/market/overview", kKey);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

// An empty store whose seeding fails still serves, with empty answers.
TEST(MarketEmptyTest, SeedingFailureLeavesEmptyAnswers) {
  ServiceProcess svc(Env{{"API_KEY", "k"}});
  ASSERT_TRUE(svc.Running()) << svc.Output();
  std::string out = svc.Output();
  EXPECT_NE(out.find("msg=\"database is empty, seeding BCB data...\""), std::string::npos) << out;
  // The expected text stops after "selic daily: ", leaving the underlying connection error
  // unpinned.
  EXPECT_NE(
      out.find("level=ERROR msg=\"failed to seed BCB data\" error=\"bcb errors: selic daily: "),
      std::string::npos)
      << out;
  const std::vector<std::pair<std::string, std::string>> key = {{"X-API-Key", "k"}};
  // With no rows, the single-record endpoints answer 404, whereas the lists, the current FX rates
  // and the overview answer 200 with nulls.
  const struct {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/v1/market/selic", 200, R"({"data":null,"total":0})"},
      {"/api/v1/market/fx", 200, R"({"data":null,"total":0})"},
      {"/api/v1/market/selic/current", 404, R"({"error":"no data"})"},
      {"/api/v1/market/cdi/current", 404, R"({"error":"no data"})"},
      {"/api/v1/market/ipca/current", 404, R"({"error":"no data"})"},
      {"/api/v1/market/fx/current", 200, R"({"data":null})"},
      {"/api/v1/market/overview", 200, R"({"cdi":null,"fx":null,"ipca":null,"selic":null})"},
  };
  for (const auto& c : cases) {
    auto reply = HttpRequest(svc.Port(), "GET", c.target, key);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
}

// Builds the upstream's reply, with day/month/year dates and decimal commas passed through as
// given. One point gives [{"data":"05/03/2024","valor":"11,25"}], no points give []. Nothing is
// escaped, so the inputs must not contain quotes or backslashes.
std::string series(const std::vector<std::pair<std::string, std::string>>& points) {
  std::string body = "[";
  for (const auto& [date, value] : points) {
    // The opening bracket alone has size 1, so a longer body means a point is already there and
    // needs a comma after it.
    if (body.size() > 1) body += ",";
    body += R"({"data":")" + date + R"(","valor":")" + value + R"("})";
  }
  return body + "]";
}

TEST(MarketSeedTest, FirstStartLoadsEverySeriesOnce) {
  // Declared before the services so that it outlives both; the second start needs it too, to show
  // that no request arrives.
  FakeUpstream sgs;
  auto route = [&](int code, const std::string& body) {
    sgs.Route("/dados/serie/bcdata.sgs." + std::to_string(code) + "/dados", 200, body);
  };
  // Two dates here but one in series 432 give two SELIC rows, of which just the newer has a target
  // rate.
  route(11, series({{"04/03/2024", "0,043739"}, {"05/03/2024", "0,043739"}}));
  route(432, series({{"05/03/2024", "11,25"}}));
  route(12, series({{"05/03/2024", "0,043739"}}));
  route(4389, series({{"05/03/2024", "11,15"}}));
  route(433, series({{"01/02/2024", "0,83"}}));
  route(13522, series({{"01/02/2024", "4,50"}}));
  route(1, series({{"05/03/2024", "4,9453"}}));
  route(21619, series({{"05/03/2024", "5,3789"}}));

  TempDir dir;
  const std::string path = dir.path() + "/seed.db";
  {
    ServiceProcess svc(
        Env{{"DATABASE_PATH", path}, {"BCB_BASE_URL", sgs.BaseURL()}, {"API_KEY", "k"}});
    ASSERT_TRUE(svc.Running()) << svc.Output();
    // Nothing waits for the sync here, so the check relies on this line being logged by the time
    // Running() returns true.
    EXPECT_NE(svc.Output().find("msg=\"BCB sync complete\""), std::string::npos) << svc.Output();
    EXPECT_EQ(svc.Output().find("failed to seed BCB data"), std::string::npos) << svc.Output();
    auto selic = HttpRequest(svc.Port(), "GET", "/api/v1/market/selic", {{"X-API-Key", "k"}});
    auto selic_parsed = boost::json::parse(selic.body);
    const auto& data = selic_parsed.at("data").as_array();
    ASSERT_EQ(data.size(), 2u) << selic.body;
    // "05/03/2024" must be read as 5 March, day first, and stored as 2024-03-05.
    EXPECT_EQ(data[0].at("date").as_string(), "2024-03-05");
    EXPECT_EQ(data[0].at("daily_rate").as_double(), 0.043739);
    EXPECT_EQ(data[0].at("target_rate").as_double(), 11.25);
    EXPECT_FALSE(data[1].as_object().contains("target_rate"));
    auto fx = HttpRequest(svc.Port(), "GET", "/api/v1/market/fx/current", {{"X-API-Key", "k"}});
    EXPECT_NE(fx.body.find("\"EUR/BRL\""), std::string::npos);
    EXPECT_NE(fx.body.find("\"USD/BRL\""), std::string::npos);
    // The first process has to end cleanly before the second opens the same database file.
    EXPECT_EQ(svc.Stop(), 0);
  }
  // Eight routes, one request apiece. The count is kept to compare after the second start, which
  // must add none.
  size_t requests = sgs.Targets().size();
  EXPECT_EQ(requests, 8u);
  {
    ServiceProcess svc(Env{{"DATABASE_PATH", path}, {"BCB_BASE_URL", sgs.BaseURL()}});
    ASSERT_TRUE(svc.Running());
    EXPECT_EQ(svc.Output().find("seeding BCB data"), std::string::npos);
    EXPECT_EQ(svc.Stop(), 0);
  }
  EXPECT_EQ(sgs.Targets().size(), requests);
}

}  // namespace
}  // namespace halvorin::testing

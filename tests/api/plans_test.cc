/*
 * Sends requests through the plan routes and checks status, headers and body text, then reads the
 * database file by SQL to see what registration stored. The endpoint tests share the fixture's
 * router_, db_, plans_ and path_, and their row counts rest on a store that holds no keys when a
 * test starts. Keys come either from db_->CreateAPIKey, which picks the plan, or from the register
 * route, which gives the free plan. Recorded usage is read after plans_->Stop(). The limiter tests
 * at the end need no fixture: they call the limiter directly with made-up times, so an hour passes
 * without waiting.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "api/docs.h"
#include "api/handler.h"
#include "api/plan_catalogue.h"
#include "api/plan_middleware.h"
#include "db/db_fixture.h"
#include "db/plans.h"
#include "http/router.h"

namespace halvorin::api {
namespace {

using testing::Header;
using testing::Headers;

// The local date `days_back` days before today, yyyy-mm-dd.
std::string localDate(int days_back) {
  // The day is subtracted in the broken-down date and mktime puts it back in range: on 5 March of
  // a common year, 30 days back gives tm_mday -25, which becomes 3 February. Subtracting 30 *
  // 86400 seconds instead could miss the day where the clocks change.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = 12;  // away from any daylight-saving jump
  tm.tm_mday -= days_back;
  // -1 makes mktime work out daylight saving for the target date instead of keeping today's flag.
  tm.tm_isdst = -1;
  std::time_t then = std::mktime(&tm);
  localtime_r(&then, &tm);
  // Ten characters and the terminating null fit in 16 bytes.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

class PlanEndpointsTest : public testing::RoutesTest {
 protected:
  http::Response Register(const std::string& content_type, const std::string& body,
                          std::string ip = "10.1.2.3", Headers h = {}) {
    // An empty content_type sends no such header at all, which is how the refusal test covers a
    // body of undeclared type.
    if (!content_type.empty()) h.emplace_back("Content-Type", content_type);
    return testing::Send(router_, "POST", "/api/v1/plans/register", h, body, std::move(ip));
  }
  // The api_key of a successful registration.
  std::string RegisteredKey(const http::Response& res) {
    // Check for status 201 before calling this: parse throws on a body that is not JSON, and at
    // throws when the member is missing.
    auto v = boost::json::parse(res.body);
    return std::string(v.at("api_key").as_string());
  }
};

TEST_F(PlanEndpointsTest, ListPlansIsFixedText) {
  const std::string want =
      R"j({"plans":[)j"
      R"j({"currency":"USD","features":["Market data (Selic, CDI, IPCA, FX)",)j"
      R"j("Market overview endpoint","No API key needed"],"id":"free","name":"Free","price":0,)j"
      R"j("rate_limit":30,"rate_limit_unit":"requests/minute",)j"
      R"j("restrictions":["No company data","No filing data","No search"]},)j"
      R"j({"billing":"monthly","currency":"USD","features":["All market data",)j"
      R"j("Company data \u0026 search","Full-text search","API key authentication"],)j"
      R"j("id":"bronze","name":"Bronze","price":29,"rate_limit":100,)j"
      R"j("rate_limit_unit":"requests/minute","restrictions":["No filing data","No bulk export"]},)j"
      R"j({"billing":"monthly","currency":"USD","features":["All market data",)j"
      R"j("Company data \u0026 search","Filing data","Full search","Historical data",)j"
      R"j("Bulk export"],"id":"gold","name":"Gold","price":99,"rate_limit":500,)j"
      R"j("rate_limit_unit":"requests/minute","restrictions":["No webhooks",)j"
      R"j("No priority support"]},)j"
      R"j({"billing":"monthly","currency":"USD","features":["All data access","Webhooks",)j"
      R"j("Priority support","Custom date ranges","Raw CSV export","2000 req/min"],)j"
      R"j("id":"platinum","name":"Platinum","price":299,"rate_limit":2000,)j"
      R"j("rate_limit_unit":"requests/minute","restrictions":[]}]})j";
  // The second round sends a valid platinum key to show that it changes nothing: the list still
  // answers as plan free and carries no limit header.
  auto key = db_->CreateAPIKey("P", "p@example.com", "platinum");
  ASSERT_TRUE(key.ok());
  for (const Headers& h : {Headers{}, Headers{{"X-API-Key", key->Key}}}) {
    for (int i = 0; i < 35; ++i) {  // more than the free burst: never limited
      auto res = Send("GET", "/api/v1/plans", h);
      ASSERT_EQ(res.status, 200);
      ASSERT_EQ(res.body, want);
      EXPECT_EQ(Header(res, "Content-Type"), "application/json");
      EXPECT_EQ(Header(res, "X-Plan"), "free");
      EXPECT_EQ(Header(res, "X-RateLimit-Limit"), "<absent>");
    }
  }
  // Parsed, the escape is a plain ampersand again; this is the second feature of the second plan,
  // bronze.
  EXPECT_EQ(boost::json::parse(want).at("plans").at(1).at("features").at(1).as_string(),
            "Company data & search");
}

// The store's plan table is the one home of the rate limits: the catalogue,
// the plan listing, the limit of callers without a key and a stored key's plan
// all give its numbers, and the pricing page and the OpenAPI document show them.
TEST_F(PlanEndpointsTest, RateLimitsComeFromTheStoresPlanTable) {
  // Equal sizes are asserted here and for the listing below because the loop uses one index for
  // both, which also fixes the listing's order to that of kPlans.
  ASSERT_EQ(Plans().size(), db::kPlans.size());
  const int64_t free_rate = db::planRateLimit(db::kFreePlan);
  EXPECT_EQ(PlanMiddleware::kAnonymousRateLimit, free_rate);
  // An id that differs in case, has a trailing space, is empty or is unknown falls back to the
  // free rate; it is neither corrected nor an error.
  for (std::string_view other : {"Gold", "GOLD", "gold ", "", "enterprise"}) {
    EXPECT_EQ(db::planRateLimit(other), free_rate) << '"' << other << '"';  // ids byte for byte
  }

  auto listing = boost::json::parse(Send("GET", "/api/v1/plans").body).at("plans").as_array();
  ASSERT_EQ(listing.size(), db::kPlans.size());
  const std::string pricing = Send("GET", "/pricing").body;
  const std::string_view openapi = kOpenAPIDocument;
  for (size_t i = 0; i < db::kPlans.size(); ++i) {
    const std::string_view id = db::kPlans[i].ID;
    const int64_t rate = db::kPlans[i].RateLimit;
    const PlanConfig* plan = FindPlan(id);
    // An assertion, not an expectation, since the next lines dereference plan.
    ASSERT_NE(plan, nullptr) << id;
    EXPECT_EQ(plan->RateLimit, rate) << id;
    EXPECT_EQ(listing[i].at("id").as_string(), id);
    EXPECT_EQ(listing[i].at("rate_limit").as_int64(), rate) << id;
    // A new key takes its rate from its plan id alone; no rate is passed in.
    auto key = db_->CreateAPIKey("R", "r@example.com", id);
    ASSERT_TRUE(key.ok()) << id;
    EXPECT_EQ(key->RateLimit, rate) << id;

    std::string shown = std::to_string(rate);  // the page writes 2,000
    // For 2000 the comma goes in at position 1, giving 2,000; 30, 100 and 500 stay as they are.
    // One comma is enough below a million.
    if (shown.size() > 3) shown.insert(shown.size() - 3, ",");
    // The opening tag is part of the search text so that a short rate such as 30 cannot match the
    // tail of a longer number.
    EXPECT_NE(pricing.find("<div class=\"rate\">" + shown + " requests/minute</div>"),
              std::string::npos)
        << id;
    EXPECT_NE(pricing.find("<td>" + shown + "/min</td>"), std::string::npos) << id;
    EXPECT_NE(openapi.find("| " + plan->Name + " | "), std::string_view::npos) << id;
    // The document writes the rate without a comma, so this uses the number itself and not shown.
    EXPECT_NE(openapi.find(" | " + std::to_string(rate) + " requests/minute | "),
              std::string_view::npos)
        << id;
  }
}

TEST_F(PlanEndpointsTest, PlanUsageChecksTheKeyItself) {
  auto key = db_->CreateAPIKey("U", "u@example.com", "bronze");
  ASSERT_TRUE(key.ok());
  // The two 401 texts tell a key that was not given from one that is unknown. The scheme name is
  // matched by case: "bearer" with a valid key counts as no key, while "Bearer" is accepted.
  const struct {
    Headers headers;
    int status;
    std::string body;  // "" = not checked
  } cases[] = {
      {{}, 401, R"({"error":"API key required to view usage"})"},
      {{{"Authorization", "bearer " + key->Key}},
       401,
       R"({"error":"API key required to view usage"})"},
      {{{"X-API-Key", "no-such-key"}}, 401, R"({"error":"invalid API key"})"},
      {{{"Authorization", "Bearer " + key->Key}}, 200, ""},
      {{{"X-API-Key", key->Key}}, 200, ""},
  };
  for (const auto& c : cases) {
    auto res = Send("GET", "/api/v1/plans/usage", c.headers);
    std::string label =
        c.headers.empty() ? "no key" : c.headers[0].first + ": " + c.headers[0].second;
    EXPECT_EQ(res.status, c.status) << label;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body) << label;
    }
    // X-Plan says free even when the bronze key is accepted, so this header must not be read as
    // the plan of the key.
    EXPECT_EQ(Header(res, "X-Plan"), "free") << label;
  }
}

TEST_F(PlanEndpointsTest, PlanUsagePeriodDefaultsAndEcho) {
  auto key = db_->CreateAPIKey("U", "u@example.com", "free");
  ASSERT_TRUE(key.ok());
  Headers h{{"X-API-Key", key->Key}};
  // A given period is echoed as sent. A key without recorded requests gets zero totals and null,
  // not empty arrays, for the two lists.
  auto res = Send("GET", "/api/v1/plans/usage?from=2024-01-01&to=2024-12-31", h);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"period":{"from":"2024-01-01","to":"2024-12-31"},"plan":"free","rate_limit":30,)"
            R"("requests_month":0,"requests_today":0,)"
            R"("usage":{"total_requests":0,"daily_breakdown":null,"top_endpoints":null}})");

  // Each bound has its own default: 30 days back for from, today for to. An empty value counts as
  // absent. The default for from does not follow a given to, so ?to=2024-05-06 yields a from that
  // lies later than to.
  const struct {
    std::string query;
    std::string from, to;
  } cases[] = {
      {"?from=2024-02-03", "2024-02-03", localDate(0)},
      {"", localDate(30), localDate(0)},
      {"?from=&to=", localDate(30), localDate(0)},
      {"?to=2024-05-06", localDate(30), "2024-05-06"},
      {"?from=yesterday&from=2020-01-01", "yesterday", localDate(0)},  // first occurrence, unparsed
      {"?from=a%20b", "a b", localDate(0)},
  };
  for (const auto& c : cases) {
    res = Send("GET", "/api/v1/plans/usage" + c.query, h);
    ASSERT_EQ(res.status, 200) << c.query;
    auto period = boost::json::parse(res.body).at("period");
    EXPECT_EQ(period.at("from").as_string(), c.from) << c.query;
    EXPECT_EQ(period.at("to").as_string(), c.to) << c.query;
  }
}

TEST_F(PlanEndpointsTest, PlanUsageReportsRecordedRequests) {
  auto key = db_->CreateAPIKey("U", "u@example.com", "gold");
  ASSERT_TRUE(key.ok());
  Headers h{{"X-API-Key", key->Key}};
  EXPECT_EQ(Send("GET", "/api/v1/market/selic", h).status, 200);
  EXPECT_EQ(Send("GET", "/api/v1/market/selic", h).status, 200);
  // This must stay between the market calls and the usage request; otherwise the totals could be
  // read before both recordings are in the store. The routes still answer afterwards.
  plans_->Stop();  // the recordings are written

  // The wide period takes in today whatever the clock says, so the totals do not depend on the
  // default range.
  auto res = Send("GET", "/api/v1/plans/usage?from=2000-01-01&to=2999-12-31", h);
  ASSERT_EQ(res.status, 200);
  auto v = boost::json::parse(res.body);
  EXPECT_EQ(v.at("requests_today").as_int64(), 2);
  EXPECT_EQ(v.at("requests_month").as_int64(), 2);
  const auto& usage = v.at("usage");
  EXPECT_EQ(usage.at("total_requests").as_int64(), 2);
  EXPECT_EQ(usage.at("daily_breakdown").at(0).at("date").as_string(), localDate(0));
  EXPECT_EQ(usage.at("daily_breakdown").at(0).at("requests").as_int64(), 2);
  EXPECT_EQ(usage.at("top_endpoints").at(0).at("endpoint").as_string(), "/api/v1/market/selic");
  // Searching the raw text pins the member order, which the parsed value would not show. It stops
  // before the latency because that number differs from run to run.
  EXPECT_NE(res.body.find(R"({"endpoint":"/api/v1/market/selic","requests":2,"avg_latency_ms":)"),
            std::string::npos)
      << res.body;
}

TEST_F(PlanEndpointsTest, RegisterAcceptsEveryBodyKind) {
  const struct {
    std::string content_type;
    std::string body;
  } cases[] = {
      {"application/json", R"({"name":"Ana","email":"ana@example.com"})"},
      {"Application/JSON; charset=utf-8", R"({"Name":"Ana","EMAIL":"ana@example.com","x":1})"},
      {"application/x-www-form-urlencoded", "name=Ana+Maria&email=ana%40example.com"},
      {"multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nAna\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\nana@example.com\r\n"
       "--XyZ--\r\n"},
      {"application/xml", "<user><Name>Ana</Name><Email>ana@example.com</Email></user>"},
      {"text/xml; charset=UTF-8",
       "<?xml version=\"1.0\"?><r><name>Ana &amp; Bo</name><email>a@b.c</email></r>"},
  };
  std::vector<std::string> keys;
  int caller = 0;
  for (const auto& c : cases) {
    // Each from an address of its own: one address may register five keys an hour.
    auto res = Register(c.content_type, c.body, "10.0.0." + std::to_string(++caller));
    ASSERT_EQ(res.status, 201) << c.content_type << ": " << res.body;
    auto v = boost::json::parse(res.body);
    EXPECT_EQ(v.at("message").as_string(), "API key created successfully");
    EXPECT_EQ(v.at("plan").as_string(), "free");
    EXPECT_EQ(v.at("rate_limit").as_int64(), 30);
    EXPECT_EQ(v.at("note").as_string(),
              "Store your API key securely. Include it in requests as X-API-Key header.");
    EXPECT_EQ(res.body.rfind(R"({"api_key":")", 0), 0u) << res.body;  // keys in byte order
    keys.push_back(RegisteredKey(res));

    // The new key works at once, through the middleware and on the usage endpoint.
    auto market = Send("GET", "/api/v1/market/selic", {{"X-API-Key", keys.back()}});
    EXPECT_EQ(market.status, 200) << c.content_type;
    auto usage = Send("GET", "/api/v1/plans/usage", {{"X-API-Key", keys.back()}});
    EXPECT_EQ(usage.status, 200) << c.content_type;
  }
  // The same name and e-mail registered again get a different key each time.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  // Ordering by id lines the rows up with the cases: row 2 is the form body, where + became a
  // space, and row 5 the XML body with &amp;.
  auto names = db::testing::QueryFile(path_, "SELECT name, email FROM api_keys ORDER BY id");
  ASSERT_EQ(names.size(), std::size(cases));
  EXPECT_EQ(names[2], (std::vector<std::string>{"Ana Maria", "ana@example.com"}));
  EXPECT_EQ(names[5], (std::vector<std::string>{"Ana & Bo", "a@b.c"}));
}

TEST_F(PlanEndpointsTest, RegisterRefusesBadBodies) {
  const std::string invalid = R"({"error":"invalid request body"})";
  const std::string required = R"({"error":"name and email are required"})";
  // A body of the wrong type or shape is invalid, while a well-formed one that lacks a value is
  // told what is required. A null name counts as lacking, but a number for email is invalid. The
  // Content-Type decides how a body is read: a correct form body sent as text/plain is refused.
  const struct {
    std::string content_type;
    std::string body;
    std::string want;
  } cases[] = {
      {"text/plain", "name=Ana&email=a@b.c", invalid},
      {"", R"({"name":"Ana","email":"a@b.c"})", invalid},
      {"application/json", R"({"name":"Ana","email":)", invalid},
      {"application/json", R"(["Ana","a@b.c"])", invalid},
      {"application/json", R"({"name":"Ana","email":42})", invalid},
      {"application/xml",
       "<!DOCTYPE r [<!ENTITY e \"x\">]><r><Name>&e;</Name><Email>a@b.c</Email></r>", invalid},
      {"application/xml", "<r><Name>&e;</Name><Email>a@b.c</Email></r>", invalid},
      {"application/json", R"({"name":"Ana"})", required},
      {"application/json", R"({"name":"Ana","email":""})", required},
      {"application/json", R"({"name":null,"email":"a@b.c"})", required},
      {"application/x-www-form-urlencoded", "email=a%40b.c", required},
  };
  for (const auto& c : cases) {
    // All eleven come from one address and still get 400, never 429, because a refused body uses
    // up no place.
    auto res = Register(c.content_type, c.body);
    EXPECT_EQ(res.status, 400) << c.content_type << ": " << c.body;
    EXPECT_EQ(res.body, c.want) << c.content_type << ": " << c.body;
  }
  EXPECT_EQ(db::testing::QueryFile(path_, "SELECT COUNT(*) FROM api_keys")[0][0], "0");
}

TEST_F(PlanEndpointsTest, RegisterTrimsValuesAndBoundsTheirLength) {
  const std::string required = R"({"error":"name and email are required"})";
  const std::string long_name = R"({"error":"name must be at most 200 characters"})";
  const std::string long_email = R"({"error":"email must be at most 254 characters"})";
  std::string accented_200;  // 200 characters, 400 bytes
  // The letter takes two bytes in UTF-8, so a limit counted in bytes would refuse this name at
  // half the allowed length.
  for (int i = 0; i < 200; ++i) accented_200 += "\u00e3";
  // 242 letters and the 12 characters of @example.com make 254, the longest e-mail accepted.
  const std::string email_254 = std::string(242, 'a') + "@example.com";
  // Both limits are tried on either side: 200 characters pass and 201 fail, in plain and in
  // accented letters, and 254 pass where one more leading letter makes 255 and fails. Values of
  // blanks alone, tabs and line ends included, count as missing.
  const struct {
    std::string body;
    int status;
    std::string want;  // the body of a refusal
  } cases[] = {
      {R"({"name":"   ","email":"a@b.c"})", 400, required},
      {R"({"name":"Ana","email":" \t\r\n"})", 400, required},
      {R"({"name":")" + std::string(201, 'x') + R"(","email":"a@b.c"})", 400, long_name},
      {R"({"name":")" + accented_200 + "\u00e3" + R"(","email":"a@b.c"})", 400, long_name},
      {R"({"name":"Ana","email":"a)" + email_254 + R"("})", 400, long_email},
      {R"({"name":")" + accented_200 + R"(","email":")" + email_254 + R"("})", 201, ""},
      // Spaces around a value are not counted, nor stored.
      {R"({"name":"  Ana Maria  ","email":" ana@example.com "})", 201, ""},
  };
  int caller = 0;
  for (const auto& c : cases) {
    auto res = Register("application/json", c.body, "10.0.1." + std::to_string(++caller));
    EXPECT_EQ(res.status, c.status) << c.body.substr(0, 80);
    if (c.status != 201) {
      EXPECT_EQ(res.body, c.want) << c.body.substr(0, 80);
    }
  }
  auto rows = db::testing::QueryFile(path_, "SELECT name, email FROM api_keys ORDER BY id");
  // Two of the seven bodies are accepted, so row 0 is the name of full length and row 1 the
  // trimmed one.
  ASSERT_EQ(rows.size(), 2u);
  // All 400 bytes are stored; the name is not cut.
  EXPECT_EQ(rows[0][0].size(), 400u);
  EXPECT_EQ(rows[1], (std::vector<std::string>{"Ana Maria", "ana@example.com"}));
}

// No address is passed except near the end, so the refused body, the five successes and the 429
// all concern the same window.
TEST_F(PlanEndpointsTest, RegisterAllowsFiveKeysPerAddressAnHour) {
  const std::string body = R"({"name":"Ana","email":"a@b.c"})";
  // Refused bodies take no place in the window.
  EXPECT_EQ(Register("application/json", R"({"name":" ","email":"a@b.c"})").status, 400);
  for (int i = 0; i < 5; ++i) {
    auto res = Register("application/json", body);
    ASSERT_EQ(res.status, 201) << i;
    EXPECT_EQ(Header(res, "X-RateLimit-Limit"), "5");
    // The count includes the request being answered: the first success reports 4 left, the fifth
    // 0.
    EXPECT_EQ(Header(res, "X-RateLimit-Remaining"), std::to_string(4 - i));
  }
  // Read just before the refusal so that X-RateLimit-Reset, a time in Unix seconds, can be
  // compared with now plus the wait. The two seconds of tolerance allow for the clock moving on
  // between the readings.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto refused = Register("application/json", body);
  ASSERT_EQ(refused.status, 429);
  const int64_t retry = std::stoll(Header(refused, "Retry-After"));
  // The wait runs until the first of the five keys is an hour old. That key was made moments ago,
  // so the wait is at most 3600 seconds, with just under ten allowed for the test's own running
  // time.
  EXPECT_GT(retry, 3590);
  EXPECT_LE(retry, 3600);
  EXPECT_EQ(Header(refused, "X-Plan"), "free");
  EXPECT_EQ(Header(refused, "X-RateLimit-Limit"), "5");
  EXPECT_EQ(Header(refused, "X-RateLimit-Remaining"), "0");
  EXPECT_NEAR(std::stoll(Header(refused, "X-RateLimit-Reset")), now + retry, 2);
  auto v = boost::json::parse(refused.body);
  EXPECT_EQ(v.at("error").as_string(), "rate_limit_exceeded");
  EXPECT_EQ(v.at("limit").as_int64(), 5);
  EXPECT_EQ(v.at("retry_after").as_string(), std::to_string(retry) + "s");

  // Another address has a window of its own.
  EXPECT_EQ(Register("application/json", body, "10.9.9.9").status, 201);
  // Five keys from the first address and one from the other; neither refusal left a row.
  EXPECT_EQ(db::testing::QueryFile(path_, "SELECT COUNT(*) FROM api_keys")[0][0], "6");
}

TEST(RegistrationLimiterTest, WindowSlidesAndReleasedPlacesReturn) {
  using Clock = RegistrationLimiter::Clock;
  // With two places the window can be followed by hand: a takes them at minutes 0 and 10 and is
  // refused at 20. The place of minute 0 is free at exactly minute 60, and the refused try at 20
  // took none, so the request at 60 is admitted. At 61 the places of 10 and 60 fill the window
  // again.
  RegistrationLimiter limiter(2);
  const Clock::time_point t0{};
  EXPECT_TRUE(limiter.Acquire("a", t0).admitted);
  auto second = limiter.Acquire("a", t0 + std::chrono::minutes(10));
  EXPECT_TRUE(second.admitted);
  EXPECT_EQ(second.remaining, 0);
  auto third = limiter.Acquire("a", t0 + std::chrono::minutes(20));
  EXPECT_FALSE(third.admitted);
  EXPECT_EQ(third.reset_after, 40 * 60);  // when the first leaves the window
  EXPECT_TRUE(limiter.Acquire("b", t0 + std::chrono::minutes(20)).admitted);
  // An hour after the first, its place is free again.
  EXPECT_TRUE(limiter.Acquire("a", t0 + std::chrono::minutes(60)).admitted);
  EXPECT_FALSE(limiter.Acquire("a", t0 + std::chrono::minutes(61)).admitted);
  // A registration that could not be stored gives its place back.
  limiter.Release("a", t0 + std::chrono::minutes(60));
  EXPECT_TRUE(limiter.Acquire("a", t0 + std::chrono::minutes(62)).admitted);

  // A limit of 0 turns the limiter off; it does not refuse everyone.
  RegistrationLimiter off(0);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(off.Acquire("a", t0).admitted);
}

TEST(RegistrationLimiterTest, SettingIsACountOrTheDefault) {
  // Text that is not a whole number of zero or more gives 5. "0" is a valid setting and is kept,
  // which means no limit, so it must not be taken for a missing value.
  const struct {
    const char* text;
    int64_t want;
  } cases[] = {{"5", 5}, {"0", 0}, {"120", 120}, {"-1", 5}, {"ten", 5}, {"1.5", 5}};
  for (const auto& c : cases) EXPECT_EQ(RegisterRateLimitFromSetting(c.text), c.want) << c.text;
}

TEST_F(PlanEndpointsTest, BrowserFormGetsAPageOfItsOwn) {
  // The Accept header makes the difference: the same form body is answered with JSON when
  // text/html is not asked for.
  const Headers browser = {{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}};
  // The Host header is sent because the page builds its sample curl command from it, port
  // included.
  auto res = Register("application/x-www-form-urlencoded", "name=Ana&email=ana%40example.com",
                      "10.1.2.3", {{"Accept", browser[0].second}, {"Host", "api.example:8080"}});
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(Header(res, "Content-Type"), "text/html");
  // The match holds iterators into res.body, so res must stay alive and unchanged until the key
  // has been copied out.
  std::smatch shown;
  ASSERT_TRUE(
      std::regex_search(res.body, shown, std::regex("<code id=\"api-key\">([0-9a-f-]{36})</code>")))
      << res.body;
  const std::string key = shown[1];
  EXPECT_NE(res.body.find("curl -H 'X-API-Key: " + key +
                          "' http://api.example:8080/api/v1/market/overview"),
            std::string::npos);
  // The key shown is the key stored.
  EXPECT_EQ(Send("GET", "/api/v1/plans/usage", {{"X-API-Key", key}}).status, 200);
  EXPECT_NE(res.body.find("href=\"/docs\""), std::string::npos);
  EXPECT_EQ(res.body.find("<script"), std::string::npos);

  // A refusal is a page too; a host that is markup is written as text.
  auto refused =
      Register("application/x-www-form-urlencoded", "name=+&email=a%40b.c", "10.1.2.3", browser);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Header(refused, "Content-Type"), "text/html");
  EXPECT_NE(refused.body.find("name and email are required"), std::string::npos);
  auto odd = Register("application/x-www-form-urlencoded", "name=B&email=b%40b.c", "10.1.2.4",
                      {{"Accept", "text/html"}, {"Host", "<b>x</b>"}});
  EXPECT_EQ(odd.status, 201);
  EXPECT_EQ(odd.body.find("<b>x</b>"), std::string::npos);
}

TEST_F(PlanEndpointsTest, RegisterReportsAStoreFailure) {
  // The body below is valid, so the request gets past the checks and fails at the insert. The
  // client is told in general terms, without the database's own error text.
  ASSERT_TRUE(db_->Close().ok());
  auto res = Register("application/json", R"({"name":"Ana","email":"a@b.c"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error":"failed to create API key"})");
}

}  // namespace
}  // namespace halvorin::api

// Black-box tests of what a newcomer meets first: the demo start from the
// sample files, the public home page, icon and robots file, the "Try it out"
// examples of the document on the demo data, and the caller's address behind
// a trusted proxy.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

#include "db/db_fixture.h"
#include "support/http_client.h"
#include "support/openapi.h"
#include "support/service_process.h"

namespace halvorin::testing {
namespace {

namespace json = boost::json;

class DemoStartTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new ServiceProcess(Env{{"DEMO_DATA", HALVORIN_TESTDATA}, {"API_KEY", "demo-platinum"}});
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  static unsigned short port() { return svc_->Port(); }
  static ServiceProcess* svc_;
};
ServiceProcess* DemoStartTest::svc_ = nullptr;

TEST_F(DemoStartTest, SeedsFromTheSampleFilesAndSaysSo) {
  ASSERT_TRUE(svc_->Running()) << svc_->Output();
  const std::string out = svc_->Output();
  EXPECT_NE(out.find("demo mode: serving sample data"), std::string::npos) << out;
  EXPECT_EQ(out.find("level=ERROR"), std::string::npos) << out;  // nothing was downloaded
  auto overview = json::parse(HttpRequest(port(), "GET", "/api/v1/market/overview").body);
  for (const char* series : {"selic", "cdi", "ipca"}) {
    EXPECT_TRUE(overview.at(series).is_object()) << series;
  }
  EXPECT_EQ(overview.at("fx").as_array().size(), 2u);
  const auto counts = db::testing::QueryFile(
      svc_->DatabasePath(),
      "SELECT (SELECT COUNT(*) FROM companies), (SELECT COUNT(*) FROM filings),"
      " (SELECT COUNT(*) FROM filings WHERE company_id IS NOT NULL),"
      " (SELECT group_concat(source || ':' || sample) FROM sync_status)");
  EXPECT_GT(std::stoi(counts[0][0]), 200);
  EXPECT_EQ(counts[0][1], "200");
  EXPECT_NE(counts[0][2], "0");  // filings linked to the sample companies
  EXPECT_EQ(counts[0][3], "bcb:1,cvm:1");
  // No scheduled syncs in demo mode: the sample loads make it ready.
  auto ready = HttpRequest(port(), "GET", "/health/ready");
  EXPECT_EQ(ready.status, 200) << ready.body;
}

TEST_F(DemoStartTest, HomeIconAndRobotsArePublicAndUncharged) {
  // Four times the anonymous 30 per minute: none of them touches the bucket.
  for (int i = 0; i < 40; ++i) {
    for (const char* path : {"/", "/favicon.ico", "/robots.txt"}) {
      auto reply = HttpRequest(port(), "GET", path);
      ASSERT_EQ(reply.status, 200) << path << " #" << i;
      EXPECT_TRUE(reply.Header("X-Ratelimit-Limit").empty()) << path;
    }
  }
  auto market = HttpRequest(port(), "GET", "/api/v1/market/selic/current");
  EXPECT_EQ(market.status, 200);
  EXPECT_GE(std::stoi(market.Header("X-Ratelimit-Remaining")), 25);

  auto home = HttpRequest(port(), "GET", "/");
  EXPECT_EQ(home.Header("Content-Type"), "text/html");
  for (const char* text :
       {"id=\"series-selic\"", "id=\"series-cdi\"", "id=\"series-ipca\"", "id=\"series-usd-brl\"",
        "id=\"series-eur-brl\"", "<svg class=\"chart\"", "href=\"/docs\"", "href=\"/pricing\"",
        "href=\"/health\"", "(sample data)"}) {
    EXPECT_NE(home.body.find(text), std::string::npos) << text;
  }
  for (const char* text : {"<script", "http://", "https://"}) {
    EXPECT_EQ(home.body.find(text), std::string::npos) << text;
  }
  auto icon = HttpRequest(port(), "GET", "/favicon.ico");
  EXPECT_EQ(icon.Header("Content-Type"), "image/x-icon");
  EXPECT_EQ(icon.body.substr(0, 4), std::string("\0\0\1\0", 4));  // an ICO file
  auto robots = HttpRequest(port(), "GET", "/robots.txt");
  EXPECT_NE(robots.body.find("Disallow: /api/"), std::string::npos);
}

// Every GET operation of the data as "Try it out" sends it (path and query parameters
// with an example filled in, the others left out) answers 200 with rows.
TEST_F(DemoStartTest, TryItOutExamplesFindData) {
  std::string error;
  auto parsed = ParseYAML(HttpRequest(port(), "GET", "/docs/openapi.yaml").body, &error);
  ASSERT_TRUE(parsed) << error;
  const OpenAPIDocument doc(std::move(*parsed));
  size_t tried = 0;
  for (const auto& [path, item] : doc.root().at("paths").as_object()) {
    if (!std::string_view(path).starts_with("/api/v1/")) continue;
    // A key's webhook subscriptions are its own, not data: a fresh key has none.
    if (std::string_view(path).starts_with("/api/v1/webhooks")) continue;
    const auto* op = item.as_object().if_contains("get");
    if (op == nullptr) continue;
    std::string target(path);
    std::string query;
    if (const auto* params = op->as_object().if_contains("parameters")) {
      for (const auto& ref : params->as_array()) {
        const json::object& p = doc.Resolve(ref)->as_object();
        const auto* example = p.if_contains("example");
        if (example == nullptr) continue;
        std::string value =
            example->is_string() ? std::string(example->as_string()) : json::serialize(*example);
        for (size_t at; (at = value.find(' ')) != std::string::npos;) value.replace(at, 1, "%20");
        const std::string name(p.at("name").as_string());
        if (p.at("in") == "path") {
          target.replace(target.find("{" + name + "}"), name.size() + 2, value);
        } else {
          query += (query.empty() ? "?" : "&") + name + "=" + value;
        }
      }
    }
    auto reply = HttpRequest(port(), "GET", target + query, {{"X-API-Key", "demo-platinum"}});
    ++tried;
    ASSERT_EQ(reply.status, 200) << target << query << ": " << reply.body;
    for (const char* empty : {"\"data\":null", "\"data\":[]", "\"total\":0"}) {
      EXPECT_EQ(reply.body.find(empty), std::string::npos) << target << query << ": " << reply.body;
    }
  }
  EXPECT_GE(tried, 18u);
}

TEST(TrustedProxyTest, ForwardedAddressIsTheCaller) {
  ServiceProcess svc(Env{{"TRUSTED_PROXIES", "127.0.0.1, 10.0.0.0/8"},
                         {"API_KEY", "proxy-platinum"},
                         {"NO_COLOR", "1"}});
  ASSERT_TRUE(svc.Running()) << svc.Output();
  auto from = [&](const std::string& forwarded, const std::string& path = "/api/v1/market/cdi") {
    return HttpRequest(svc.Port(), "GET", path, {{"X-Forwarded-For", forwarded}});
  };
  // Each forwarded caller has a bucket of its own; a forged entry on the left
  // and the proxies' own hops on the right change nothing.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(from("203.0.113.1").status, 200) << i;
  EXPECT_EQ(from("203.0.113.1").status, 429);
  EXPECT_EQ(from("198.51.100.9, 203.0.113.1, 10.0.0.7").status, 429);
  auto other = from("203.0.113.2");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.Header("X-Ratelimit-Remaining"), "29");

  auto keyed = HttpRequest(svc.Port(), "GET", "/api/v1/market/ipca",
                           {{"X-API-Key", "proxy-platinum"}, {"X-Forwarded-For", "203.0.113.3"}});
  EXPECT_EQ(keyed.status, 200);
  ASSERT_TRUE(svc.WaitForOutput("| 203.0.113.3 | GET | /api/v1/market/ipca |")) << svc.Output();
  EXPECT_EQ(svc.Stop(), 0);  // the usage events are written at shutdown
  EXPECT_EQ(
      db::testing::QueryFile(svc.DatabasePath(),
                             "SELECT ip FROM usage_log WHERE endpoint = '/api/v1/market/ipca'"),
      (std::vector<std::vector<std::string>>{{"203.0.113.3"}}));
}

TEST(TrustedProxyTest, WithoutTheSettingTheHeaderIsIgnored) {
  ServiceProcess svc;
  ASSERT_TRUE(svc.Running()) << svc.Output();
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(HttpRequest(svc.Port(), "GET", "/api/v1/market/cdi",
                          {{"X-Forwarded-For", "203.0.113." + std::to_string(i)}})
                  .status,
              200);
  }
  // Thirty different forwarded addresses, one caller: the bucket is empty.
  EXPECT_EQ(HttpRequest(svc.Port(), "GET", "/api/v1/market/cdi", {{"X-Forwarded-For", "192.0.2.1"}})
                .status,
            429);
}

}  // namespace
}  // namespace halvorin::testing

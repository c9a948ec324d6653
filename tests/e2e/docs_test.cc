// Black-box tests of the documentation routes and the pricing page, and of
// the access layer's answers against the document the service publishes.
#include <gtest/gtest.h>

#include <string>

#include "api/docs.h"
#include "support/http_client.h"
#include "support/openapi.h"
#include "support/service_process.h"

namespace halvorin::testing {
namespace {

// Only the text of this address matters: the tests look for it inside the page and do not load
// anything from it.
constexpr const char* kAssets = "http://127.0.0.1:9/ui";

// Each route is asked with GET and then HEAD. HEAD has to give the same status and headers as GET,
// Content-Length of the full body included, but no body.
TEST(DocsRoutesTest, ServeTheDocumentAndThePageWithHead) {
  ServiceProcess svc(Env{{"SWAGGER_UI_URL", kAssets}});
  ASSERT_TRUE(svc.Running()) << svc.Output();

  auto yaml = HttpRequest(svc.Port(), "GET", "/docs/openapi.yaml");
  EXPECT_EQ(yaml.status, 200);
  EXPECT_EQ(yaml.Header("Content-Type"), "application/yaml");
  // The served bytes are compared with the constant built into the program, so any rewriting on
  // the way out would show.
  EXPECT_EQ(yaml.body, api::kOpenAPIDocument);
  auto yaml_head = HttpRequest(svc.Port(), "HEAD", "/docs/openapi.yaml");
  EXPECT_EQ(yaml_head.status, 200);
  EXPECT_EQ(yaml_head.Header("Content-Length"), std::to_string(api::kOpenAPIDocument.size()));
  EXPECT_EQ(yaml_head.body, "");

  // Upper case and a trailing slash lead to the same page, answered with 200.
  for (const char* target : {"/docs", "/DOCS/", "/Docs"}) {
    auto page = HttpRequest(svc.Port(), "GET", target);
    EXPECT_EQ(page.status, 200) << target;
    EXPECT_EQ(page.Header("Content-Type"), "text/html") << target;
    EXPECT_EQ(page.body, api::DocsPage(kAssets)) << target;
  }
  // The base address is joined to the asset path with one slash, so the configured value carries
  // none at its end.
  EXPECT_NE(api::DocsPage(kAssets).find(
                "href=\"http://127.0.0.1:9/ui/swagger-ui-dist@5/swagger-ui.css\""),
            std::string::npos);
  auto page_head = HttpRequest(svc.Port(), "HEAD", "/docs");
  EXPECT_EQ(page_head.status, 200);
  EXPECT_EQ(page_head.Header("Content-Type"), "text/html");
  EXPECT_EQ(page_head.body, "");

  auto pricing = HttpRequest(svc.Port(), "GET", "/pricing");
  EXPECT_EQ(pricing.status, 200);
  EXPECT_EQ(pricing.Header("Content-Type"), "text/html");
  // The pricing page passes through the plan layer and is marked with a plan even without a key;
  // the documentation routes are answered before it.
  EXPECT_EQ(pricing.Header("X-Plan"), "free");
  EXPECT_NE(pricing.body.find("<title>Halvorin API - Pricing</title>"), std::string::npos);
  auto pricing_head = HttpRequest(svc.Port(), "HEAD", "/pricing");
  EXPECT_EQ(pricing_head.status, 200);
  EXPECT_EQ(pricing_head.Header("Content-Length"), std::to_string(pricing.body.size()));
  EXPECT_EQ(pricing_head.body, "");
}

// The key is one that API routes refuse with 401. The loop sends 40 rounds of three requests, 120
// in all, against a burst of 30. The single API call at the end then reports 29, which is 30 less
// itself, so none of the 120 used up the allowance.
TEST(DocsRoutesTest, NeverAuthenticatedGatedOrLimited) {
  ServiceProcess svc;
  ASSERT_TRUE(svc.Running()) << svc.Output();
  const std::vector<std::pair<std::string, std::string>> unknown_key = {
      {"X-API-Key", "no-such-key"}};
  for (int i = 0; i < 40; ++i) {  // beyond the free burst of 30
    for (const char* target : {"/docs", "/docs/openapi.yaml"}) {
      auto reply = HttpRequest(svc.Port(), "GET", target, unknown_key);
      ASSERT_EQ(reply.status, 200) << target;
      EXPECT_EQ(reply.Header("X-Plan"), "") << target;  // answered before the plan middleware
      EXPECT_EQ(reply.Header("X-Ratelimit-Limit"), "") << target;
    }
    // An unknown key does not lead to 401 here: the page falls back to the free plan and carries
    // no limit headers.
    auto pricing = HttpRequest(svc.Port(), "GET", "/pricing", unknown_key);
    ASSERT_EQ(pricing.status, 200);
    EXPECT_EQ(pricing.Header("X-Plan"), "free");
    EXPECT_EQ(pricing.Header("X-Ratelimit-Limit"), "");
  }
  // None of it was charged to the address.
  EXPECT_EQ(HttpRequest(svc.Port(), "GET", "/api/v1/market/selic").Header("X-Ratelimit-Remaining"),
            "29");
}

// The answers of the running service, headers as they go out on the wire,
// against the document it serves.
TEST(DocsRoutesTest, AccessLayerAnswersAreTheDocumentedOnes) {
  ServiceProcess svc;
  ASSERT_TRUE(svc.Running()) << svc.Output();
  std::string error;
  auto parsed = ParseYAML(HttpRequest(svc.Port(), "GET", "/docs/openapi.yaml").body, &error);
  // The parser returns something empty on failure and puts the reason in error. Stopping here
  // matters because the next line dereferences the result.
  ASSERT_TRUE(parsed) << error;
  // The parsed tree is moved into the document, so parsed must not be read after this line.
  const OpenAPIDocument doc(std::move(*parsed));

  // Reports every mismatch as a separate non-fatal failure, so one run shows them all. The header
  // lookup is passed as a function that reads from the reply being checked. With compare_shape
  // false the body's shape is not compared, which suits answers whose data is null.
  auto check = [&](const char* method, const char* path, const HttpReply& reply,
                   bool compare_shape = true, const std::set<std::string>& tolerated = {}) {
    for (const auto& problem : doc.CheckAnswer(
             method, path, reply.status, reply.Header("Content-Type"), reply.body,
             [&](std::string_view name) { return reply.Header(name); }, compare_shape, tolerated)) {
      ADD_FAILURE() << problem;
    }
  };
  auto health = HttpRequest(svc.Port(), "GET", "/health");
  EXPECT_EQ(health.status, 200);
  check("get", "/health", health);

  // A key that does not exist gives 401, while sending no key, as in the next request, counts as
  // the free plan and gives 403 on an endpoint outside that plan.
  auto unauthorized =
      HttpRequest(svc.Port(), "GET", "/api/v1/market/ipca", {{"X-API-Key", "nope"}});
  EXPECT_EQ(unauthorized.status, 401);
  check("get", "/api/v1/market/ipca", unauthorized);

  auto forbidden = HttpRequest(svc.Port(), "GET", "/api/v1/filings/recent");
  EXPECT_EQ(forbidden.status, 403);
  check("get", "/api/v1/filings/recent", forbidden);

  HttpReply limited;
  // Forty tries are enough to pass the burst of 30. The loop ends at the first 429, and that reply
  // stays in limited for the checks below.
  for (int i = 0; i < 40 && limited.status != 429; ++i) {
    limited = HttpRequest(svc.Port(), "GET", "/api/v1/market/selic");
    // An empty store answers null data: schema and headers only.
    if (limited.status == 200) check("get", "/api/v1/market/selic", limited, false);
  }
  ASSERT_EQ(limited.status, 429);
  EXPECT_EQ(limited.Header("X-Ratelimit-Remaining"), "0");
  check("get", "/api/v1/market/selic", limited);
}

}  // namespace
}  // namespace halvorin::testing

/*
 * Pins the plan catalogue and the prefix test that decides which paths a plan may call. The first
 * test compares every plan's name, endpoints and features with a fixed table through FindPlan; the
 * second feeds the endpoint lists of those plans to isEndpointAllowed. The two depend on each
 * other: a change to an endpoint list can change the answers expected in the second table.
 */
#include "api/plan_catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvorin::api {
namespace {

using Strings = std::vector<std::string>;

// The rate limits are checked against the store's plan table in plans_test.cc.
TEST(PlansTest, HoldsExactlyTheFourPlans) {
  // Endpoints and features are compared as vectors, so their order counts as well as their
  // content.
  const struct {
    std::string id;
    std::string name;
    Strings endpoints;
    Strings features;
  } want[] = {
      {"bronze",
       "Bronze",
       {"/health", "/api/v1/market", "/api/v1/companies", "/api/v1/search", "/api/v1/plans",
        "/docs", "/pricing"},
       {"market_data", "companies", "search"}},
      {"free",
       "Free",
       {"/health", "/api/v1/market", "/api/v1/plans", "/docs", "/pricing"},
       {"market_data"}},
      {"gold",
       "Gold",
       {"/api/v1", "/health", "/docs", "/pricing"},
       {"market_data", "companies", "search", "filings", "historical", "bulk"}},
      {"platinum",
       "Platinum",
       {"/api/v1", "/health", "/docs", "/pricing"},
       {"market_data", "companies", "search", "filings", "historical", "bulk", "webhooks",
        "csv_export", "priority"}},
  };
  // The loop below looks up only the plans in the table; the size check is what catches an extra
  // one.
  ASSERT_EQ(Plans().size(), std::size(want));
  for (const auto& w : want) {
    const PlanConfig* p = FindPlan(w.id);
    ASSERT_NE(p, nullptr) << w.id;
    EXPECT_EQ(p->Name, w.name) << w.id;
    EXPECT_EQ(p->Endpoints, w.endpoints) << w.id;
    EXPECT_EQ(p->Features, w.features) << w.id;
  }
  // Lookup is by exact id: "Gold" is a display name, and "free " has a trailing blank.
  for (const char* missing : {"enterprise", "Gold", "", "free "}) {
    EXPECT_EQ(FindPlan(missing), nullptr) << '"' << missing << '"';
  }
}

TEST(IsEndpointAllowedTest, PlainByteForBytePrefixTest) {
  // A path passes when it starts with one of the plan's entries. Bronze may call
  // /api/v1/companies/7/filings through "/api/v1/companies" though /api/v1/filings is closed to
  // it, and "/api/v" fails for gold because it is shorter than "/api/v1".
  const struct {
    std::string path;
    bool free, bronze, gold;  // platinum's list equals gold's
  } cases[] = {
      {"/api/v1/market/selic", true, true, true},
      {"/api/v1/market/fx/current", true, true, true},
      {"/api/v1/marketing", true, true, true},  // no segment boundary
      {"/api/v1/filings", false, false, true},
      {"/api/v1/companies/7/filings", false, true, true},
      {"/api/v1/companies/search", false, true, true},
      {"/api/v1/search", false, true, true},
      {"/api/v1/nothing", false, false, true},
      {"/Api/v1/market/selic", false, false, false},  // case-sensitive
      {"/api/v1/market%2Fselic", true, true, true},   // no decoding
      {"/health", true, true, true},
      {"/health/", true, true, true},
      {"/healthz", true, true, true},
      {"/docs/anything/below", true, true, true},
      {"/pricing", true, true, true},
      {"/api/v1", false, false, true},
      {"/api/v", false, false, false},
      {"/", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isEndpointAllowed(c.path, FindPlan("free")->Endpoints), c.free) << c.path;
    EXPECT_EQ(isEndpointAllowed(c.path, FindPlan("bronze")->Endpoints), c.bronze) << c.path;
    EXPECT_EQ(isEndpointAllowed(c.path, FindPlan("gold")->Endpoints), c.gold) << c.path;
    EXPECT_EQ(isEndpointAllowed(c.path, FindPlan("platinum")->Endpoints), c.gold) << c.path;
    // An empty list allows nothing; it does not mean "no restriction".
    EXPECT_FALSE(isEndpointAllowed(c.path, {})) << c.path;
  }
}

}  // namespace
}  // namespace halvorin::api

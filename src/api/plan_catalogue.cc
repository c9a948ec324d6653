// The plan catalogue: fixed at build time, read-only at run time. The rate
// limits come from the store's plan table (db/plans.h).
#include "api/plan_catalogue.h"

#include "db/plans.h"

namespace halvorin::api {

const std::map<std::string, PlanConfig, std::less<>>& Plans() {
  static const std::map<std::string, PlanConfig, std::less<>> plans = {
      {"free",
       {"Free",
        db::planRateLimit("free"),
        {"/health", "/api/v1/market", "/api/v1/plans", "/docs", "/pricing"},
        {"market_data"}}},
      {"bronze",
       {"Bronze",
        db::planRateLimit("bronze"),
        {"/health", "/api/v1/market", "/api/v1/companies", "/api/v1/search", "/api/v1/plans",
         "/docs", "/pricing"},
        {"market_data", "companies", "search"}}},
      {"gold",
       {"Gold",
        db::planRateLimit("gold"),
        {"/api/v1", "/health", "/docs", "/pricing"},
        {"market_data", "companies", "search", "filings", "historical", "bulk"}}},
      {"platinum",
       {"Platinum",
        db::planRateLimit("platinum"),
        {"/api/v1", "/health", "/docs", "/pricing"},
        {"market_data", "companies", "search", "filings", "historical", "bulk", "webhooks",
         "csv_export", "priority"}}},
  };
  return plans;
}

const PlanConfig* FindPlan(std::string_view plan) {
  const auto& plans = Plans();
  auto it = plans.find(plan);
  return it == plans.end() ? nullptr : &it->second;
}

bool isEndpointAllowed(std::string_view path, const std::vector<std::string>& endpoints) {
  for (const auto& prefix : endpoints) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

std::string_view RequiredFeature(std::string_view path) {
  constexpr std::string_view kWebhooks = "/api/v1/webhooks";
  if (path.size() < kWebhooks.size()) return {};
  for (size_t i = 0; i < kWebhooks.size(); ++i) {
    char c = path[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWebhooks[i]) return {};
  }
  if (path.size() > kWebhooks.size() && path[kWebhooks.size()] != '/') return {};
  return "webhooks";
}

bool HasFeature(const PlanConfig& plan, std::string_view feature) {
  for (const auto& f : plan.Features) {
    if (f == feature) return true;
  }
  return false;
}

}  // namespace halvorin::api

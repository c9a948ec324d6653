// The plan table: every fact about the four plans (id, name, rate, price, the
// path prefixes and features the plan admits, the paths a feature gates and
// the refusals' texts, the plan listing's texts and the pricing page's card
// texts). The store reads the rates; the catalogue, the plan listing, the rate
// limiter, the plan gate and the pricing page are all made from it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvorin::db {

// One line of a plan's card on the pricing page: included (✓) or not (✗).
struct PlanCardLine {
  std::string_view Text;  // plain text; the page escapes it
  bool Included = true;
};

struct Plan {
  std::string_view ID;
  std::string_view Name;
  int64_t RateLimit = 0;  // requests per minute
  int64_t Price = 0;      // US dollars per month
  // Path prefixes the plan admits (compared byte for byte) and the feature
  // ids it includes ("csv_export" and "bulk" gate the exports, "webhooks" the
  // paths of kFeatureGates).
  std::span<const std::string_view> Endpoints;
  std::span<const std::string_view> Features;
  // The plan listing's "billing" value ("" leaves the field out), "features"
  // ("{rate}" stands for the rate limit) and "restrictions".
  std::string_view Billing;
  std::span<const std::string_view> ListingFeatures;
  std::span<const std::string_view> Restrictions;
  // The pricing page's card: the line under the price and the feature lines.
  std::string_view CardBilling;
  std::span<const PlanCardLine> CardLines;
};

namespace plan_lists {
inline constexpr std::string_view kFreeEndpoints[] = {"/health", "/api/v1/market", "/api/v1/plans",
                                                      "/docs", "/pricing"};
inline constexpr std::string_view kBronzeEndpoints[] = {
    "/health",       "/api/v1/market", "/api/v1/companies", "/api/v1/search",
    "/api/v1/plans", "/docs",          "/pricing"};
inline constexpr std::string_view kAllEndpoints[] = {"/api/v1", "/health", "/docs", "/pricing"};

inline constexpr std::string_view kFreeFeatures[] = {"market_data"};
inline constexpr std::string_view kBronzeFeatures[] = {"market_data", "companies", "search"};
inline constexpr std::string_view kGoldFeatures[] = {"market_data", "companies",  "search",
                                                     "filings",     "historical", "bulk"};
inline constexpr std::string_view kPlatinumFeatures[] = {"market_data", "companies",  "search",
                                                         "filings",     "historical", "bulk",
                                                         "webhooks",    "csv_export", "priority"};

inline constexpr std::string_view kFreeListing[] = {
    "Market data (Selic, CDI, IPCA, FX)", "Market overview endpoint", "No API key needed"};
inline constexpr std::string_view kBronzeListing[] = {"All market data", "Company data & search",
                                                      "Full-text search", "API key authentication"};
inline constexpr std::string_view kGoldListing[] = {"All market data", "Company data & search",
                                                    "Filing data",     "Full search",
                                                    "Historical data", "Bulk export"};
inline constexpr std::string_view kPlatinumListing[] = {"All data access",  "Webhooks",
                                                        "Priority support", "Custom date ranges",
                                                        "Raw CSV export",   "{rate} req/min"};

inline constexpr std::string_view kFreeRestrictions[] = {"No company data", "No filing data",
                                                         "No search"};
inline constexpr std::string_view kBronzeRestrictions[] = {"No filing data", "No bulk export"};
inline constexpr std::string_view kGoldRestrictions[] = {"No webhooks", "No priority support"};

inline constexpr PlanCardLine kFreeCard[] = {
    {"Selic, CDI, IPCA rates"}, {"FX rates (USD/BRL, EUR/BRL)"}, {"Market overview"},
    {"Company data", false},    {"Filing data", false},          {"Search", false}};
inline constexpr PlanCardLine kBronzeCard[] = {{"All market data"},      {"Company data"},
                                               {"Company search (FTS)"}, {"API key auth"},
                                               {"Filing data", false},   {"Bulk export", false}};
inline constexpr PlanCardLine kGoldCard[] = {{"All market data"}, {"Company data & search"},
                                             {"Filing data"},     {"Historical data"},
                                             {"Bulk export"},     {"Webhooks", false}};
inline constexpr PlanCardLine kPlatinumCard[] = {{"Everything in Gold"}, {"Webhooks"},
                                                 {"Priority support"},   {"Custom date ranges"},
                                                 {"Raw CSV export"},     {"Dedicated capacity"}};
}  // namespace plan_lists

// The four plans, cheapest first.
inline constexpr std::array<Plan, 4> kPlans = {{
    {"free", "Free", 30, 0, plan_lists::kFreeEndpoints, plan_lists::kFreeFeatures, "",
     plan_lists::kFreeListing, plan_lists::kFreeRestrictions, "Free forever",
     plan_lists::kFreeCard},
    {"bronze", "Bronze", 100, 29, plan_lists::kBronzeEndpoints, plan_lists::kBronzeFeatures,
     "monthly", plan_lists::kBronzeListing, plan_lists::kBronzeRestrictions, "Billed monthly",
     plan_lists::kBronzeCard},
    {"gold", "Gold", 500, 99, plan_lists::kAllEndpoints, plan_lists::kGoldFeatures, "monthly",
     plan_lists::kGoldListing, plan_lists::kGoldRestrictions, "Billed monthly",
     plan_lists::kGoldCard},
    {"platinum",
     "Platinum",
     2000,
     299,
     plan_lists::kAllEndpoints,
     plan_lists::kPlatinumFeatures,
     "monthly",
     plan_lists::kPlatinumListing,
     {},
     "Billed monthly",
     plan_lists::kPlatinumCard},
}};

// The plan of a caller without a key, and of a key whose plan is not in the table.
inline constexpr std::string_view kFreePlan = "free";

// The table's entry for a plan id, compared byte for byte; nullptr outside it.
constexpr const Plan* findPlan(std::string_view id) {
  for (const Plan& p : kPlans) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

// A feature some paths need beyond the plan's path prefixes: a path equal to
// Prefix or under it ("Prefix/..."), ASCII case aside, needs Feature; a plan
// without it is told it does not include What.
struct FeatureGate {
  std::string_view Prefix;
  std::string_view Feature;
  std::string_view What;
};
inline constexpr FeatureGate kFeatureGates[] = {{"/api/v1/webhooks", "webhooks", "webhooks"}};

// What a plan whose prefixes do not admit a path is told it does not include.
inline constexpr std::string_view kEndpointWhat = "access to this endpoint";
// What the exports name when the plan lacks "bulk" or "csv_export".
inline constexpr std::string_view kBulkWhat = "bulk export";
inline constexpr std::string_view kCSVWhat = "CSV export";

// A refusal's message: "Your <Plan> plan does not include <what>."
inline std::string planLacksMessage(std::string_view plan_name, std::string_view what) {
  std::string out = "Your ";
  out += plan_name;
  out += " plan does not include ";
  out += what;
  out += '.';
  return out;
}

// Requests per minute for a plan id; an id outside the table gets the free plan's.
constexpr int64_t planRateLimit(std::string_view plan) {
  int64_t free = 0;
  for (const Plan& p : kPlans) {
    if (p.ID == plan) return p.RateLimit;
    if (p.ID == kFreePlan) free = p.RateLimit;
  }
  return free;
}

}  // namespace halvorin::db

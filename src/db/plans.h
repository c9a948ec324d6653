// The plan ids and their rate limits: the one table that the store, the plan
// catalogue, the plan listing and the rate limiter all read.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace halvorin::db {

struct PlanRate {
  std::string_view ID;
  int64_t RateLimit = 0;  // requests per minute
};

// The four plans, cheapest first.
inline constexpr std::array<PlanRate, 4> kPlanRates = {{
    {"free", 30},
    {"bronze", 100},
    {"gold", 500},
    {"platinum", 2000},
}};

// The plan of a caller without a key, and of a key whose plan is not in the table.
inline constexpr std::string_view kFreePlan = "free";

// Requests per minute for a plan id, compared byte for byte; an id outside the
// table gets the free plan's.
constexpr int64_t planRateLimit(std::string_view plan) {
  int64_t free = 0;
  for (const PlanRate& p : kPlanRates) {
    if (p.ID == plan) return p.RateLimit;
    if (p.ID == kFreePlan) free = p.RateLimit;
  }
  return free;
}

}  // namespace halvorin::db

// The built-in plan catalogue and the path-prefix test that gates requests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::api {

// One access plan: display name, published rate, admitted path prefixes and
// feature labels (only the paths RequiredFeature names are gated on one).
struct PlanConfig {
  std::string Name;
  int64_t RateLimit = 0;  // requests per minute
  std::vector<std::string> Endpoints;
  std::vector<std::string> Features;
};

// The four plans by id ("free", "bronze", "gold", "platinum"). Built on first
// use and never changed afterwards, so any thread may read it without locking.
const std::map<std::string, PlanConfig, std::less<>>& Plans();

// The catalogue entry for `plan`, or nullptr when the id is not one of the four
// (ids are compared byte for byte).
const PlanConfig* FindPlan(std::string_view plan);

// True when `path` begins, byte for byte, with one of `endpoints`. No case
// folding, decoding or segment rule: "/api/v1/market" admits /api/v1/marketing.
// An empty list admits nothing.
bool isEndpointAllowed(std::string_view path, const std::vector<std::string>& endpoints);

// The feature label a path needs beyond its plan's prefixes, or "" when none:
// "webhooks" for /api/v1/webhooks and below, compared without regard to case
// as the routes are.
std::string_view RequiredFeature(std::string_view path);

// Whether `plan` lists the feature label `feature`.
bool HasFeature(const PlanConfig& plan, std::string_view feature);

}  // namespace halvorin::api

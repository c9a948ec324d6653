// The plan catalogue: made from the store's plan table (db/plans.h) on first
// use, read-only afterwards.
#include "api/plan_catalogue.h"

#include "db/plans.h"

namespace halvorin::api {

const std::map<std::string, PlanConfig, std::less<>>& Plans() {
  // The lambda fills the map once; threads that arrive during this first call wait for it, as C++
  // guarantees for a function-local static.
  static const std::map<std::string, PlanConfig, std::less<>> plans = [] {
    std::map<std::string, PlanConfig, std::less<>> out;
    for (const db::Plan& p : db::kPlans) {
      out.emplace(std::string(p.ID),
                  PlanConfig{std::string(p.Name), p.RateLimit,
                             std::vector<std::string>(p.Endpoints.begin(), p.Endpoints.end()),
                             std::vector<std::string>(p.Features.begin(), p.Features.end())});
    }
    return out;
  }();
  return plans;
}

const PlanConfig* FindPlan(std::string_view plan) {
  const auto& plans = Plans();
  // The std::less<> comparator lets find take the string_view directly, without building a
  // std::string for each request.
  auto it = plans.find(plan);
  // The pointer refers into the static map, which is never modified, so callers may keep it
  // without copying the entry.
  return it == plans.end() ? nullptr : &it->second;
}

bool isEndpointAllowed(std::string_view path, const std::vector<std::string>& endpoints) {
  for (const auto& prefix : endpoints) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

std::string_view RequiredFeature(std::string_view path) {
  for (const db::FeatureGate& g : db::kFeatureGates) {
    const std::string_view prefix = g.Prefix;
    if (path.size() < prefix.size()) continue;
    bool same = true;
    for (size_t i = 0; i < prefix.size() && same; ++i) {
      char c = path[i];
      // Only the path is folded, and only its ASCII letters, so a gate's prefix has to be written
      // in lower case to match.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == prefix[i];
    }
    // A match must end at a segment border: /api/v1/webhooks/5 is gated, /api/v1/webhooksx goes on
    // to the next gate.
    if (!same || (path.size() > prefix.size() && path[prefix.size()] != '/')) continue;
    return g.Feature;
  }
  return {};
}

bool HasFeature(const PlanConfig& plan, std::string_view feature) {
  for (const auto& f : plan.Features) {
    if (f == feature) return true;
  }
  return false;
}

}  // namespace halvorin::api

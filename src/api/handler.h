// Handler: the route handlers, one method each, over the one store handle.
#pragma once

#include <chrono>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/registration_limit.h"
#include "api/search_gate.h"
#include "base/result.h"
#include "db/store.h"
#include "http/context.h"
#include "http/router.h"

namespace halvorin::api {

// Handler holds the store, the search budget and the registration window; it
// is shared by every request thread.
class Handler {
 public:
  explicit Handler(db::DB& db, SearchSettings search = {},
                   int64_t register_per_hour = kDefaultRegisterRateLimit)
      : db_(db),
        search_(search),
        search_gate_(search.concurrency, search.waiting),
        registrations_(register_per_hour) {}

  // How long registration waits for the store before it answers 503.
  std::chrono::milliseconds write_wait = db::kWriteWait;

  Result<> Health(http::Context& c);

  // Market series (market.cc).
  Result<> ListSelic(http::Context& c);
  Result<> CurrentSelic(http::Context& c);
  Result<> ListCDI(http::Context& c);
  Result<> CurrentCDI(http::Context& c);
  Result<> ListIPCA(http::Context& c);
  Result<> CurrentIPCA(http::Context& c);
  Result<> ListFX(http::Context& c);
  Result<> CurrentFX(http::Context& c);
  Result<> MarketOverview(http::Context& c);

  // Companies (companies.cc) and filings (filings.cc).
  Result<> ListCompanies(http::Context& c);
  Result<> GetCompany(http::Context& c);
  Result<> GetCompanyByTicker(http::Context& c);
  Result<> CompanyFilings(http::Context& c);
  Result<> ListFilings(http::Context& c);
  Result<> RecentFilings(http::Context& c);
  Result<> GetFiling(http::Context& c);

  // Full-text search (search.cc).
  Result<> SearchCompanies(http::Context& c);
  Result<> SearchFilings(http::Context& c);
  Result<> GlobalSearch(http::Context& c);

  // Whole tables as NDJSON or CSV, streamed (export.cc).
  Result<> ExportCompanies(http::Context& c);
  Result<> ExportFilings(http::Context& c);
  Result<> ExportSelic(http::Context& c);
  Result<> ExportCDI(http::Context& c);
  Result<> ExportIPCA(http::Context& c);
  Result<> ExportFX(http::Context& c);

  // Plans (plans.cc).
  Result<> ListPlans(http::Context& c);
  Result<> PlanUsage(http::Context& c);
  Result<> RegisterPlan(http::Context& c);

  // Webhook subscriptions (webhooks.cc).
  Result<> CreateWebhook(http::Context& c);
  Result<> ListWebhooks(http::Context& c);
  Result<> DeleteWebhook(http::Context& c);
  Result<> WebhookDeliveries(http::Context& c);

  // The pricing page (pricing.cc).
  Result<> PricingPage(http::Context& c);

 private:
  // Runs search(deadline) with a turn at the gate and answers for it
  // (search.cc, the only user).
  template <typename Search>
  Result<> budgeted(http::Context& c, std::string_view query, Search search);
  // Reads the token of `tables` (db::DB::ReadToken): a streamed answer's validator.
  std::function<std::optional<std::string>()> tokenOf(db::ScanTables tables) {
    return [this, tables] { return db_.ReadToken(tables); };
  }

  db::DB& db_;
  const SearchSettings search_;
  SearchGate search_gate_;
  RegistrationLimiter registrations_;
};

// Registers /health, /pricing and every /api/v1 route, in matching order.
void RegisterRoutes(http::Router& router, Handler& handler);

// Rows per page of the company and filing lists when the request names no limit.
inline constexpr int64_t kDefaultPageLimit = 20;

// Integer query parameter: absent or empty gives `fallback`; text that is not a
// base-10 integer (optional sign) gives 0; out of range gives the nearest limit.
int64_t QueryInt(const http::Context& c, std::string_view key, int64_t fallback);

// The ":id" parameter as a signed 64-bit integer (optional sign), nullopt otherwise.
std::optional<int64_t> ParseID(std::string_view text);

// {"error": message}
std::string ErrorObject(std::string_view message);

}  // namespace halvorin::api

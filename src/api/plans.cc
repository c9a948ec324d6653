// The plan endpoints: the plan list, a key's usage and free-key registration.
#include <chrono>
#include <cstdio>
#include <ctime>

#include "api/handler.h"
#include "api/pages.h"
#include "api/plan_catalogue.h"
#include "api/plan_middleware.h"
#include "base/utf8.h"
#include "db/plans.h"
#include "http/body.h"
#include "json/writer.h"
#include "log/log.h"

namespace halvorin::api {

namespace {

// The plan listing, every value from the plan table.
std::string encodePlanList() {
  json::Writer w(2048);
  w.BeginObject().Key("plans").BeginArray();
  for (const db::Plan& p : db::kPlans) {
    w.BeginObject();
    if (!p.Billing.empty()) w.Field("billing", p.Billing);
    w.Field("currency", "USD");
    w.Key("features").BeginArray();
    for (std::string_view f : p.ListingFeatures) {
      std::string text(f);
      if (size_t at = text.find("{rate}"); at != std::string::npos) {
        text.replace(at, 6, std::to_string(p.RateLimit));
      }
      w.String(text);
    }
    w.EndArray();
    w.Field("id", p.ID).Field("name", p.Name).Field("price", p.Price);
    w.Field("rate_limit", p.RateLimit).Field("rate_limit_unit", "requests/minute");
    w.Key("restrictions").BeginArray();  // [] when empty, never null
    for (std::string_view r : p.Restrictions) w.String(r);
    w.EndArray();
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

// A local calendar date `days_back` days before today, as yyyy-mm-dd.
std::string localDate(int days_back) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  using namespace std::chrono;
  year_month_day today{year(local.tm_year + 1900), month(static_cast<unsigned>(local.tm_mon + 1)),
                       day(static_cast<unsigned>(local.tm_mday))};
  year_month_day then{sys_days(today) - days(days_back)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(then.year()),
                static_cast<unsigned>(then.month()), static_cast<unsigned>(then.day()));
  return buf;
}

// The usage statistics record, fields in declared order, empty lists as null.
void encodeUsage(json::Writer& w, const db::UsageStats& s) {
  w.BeginObject().Field("total_requests", s.TotalRequests).Key("daily_breakdown");
  if (s.DailyBreakdown.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& d : s.DailyBreakdown) {
      w.BeginObject().Field("date", d.Date).Field("requests", d.Requests).EndObject();
    }
    w.EndArray();
  }
  w.Key("top_endpoints");
  if (s.TopEndpoints.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : s.TopEndpoints) {
      w.BeginObject()
          .Field("endpoint", e.Endpoint)
          .Field("requests", e.Requests)
          .Field("avg_latency_ms", e.AvgLatencyMs)
          .EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

// Longest name and e-mail address a key is registered with, in characters
// (an address cannot be longer than 254).
constexpr size_t kMaxNameLength = 200;
constexpr size_t kMaxEmailLength = 254;

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A browser's form asks for a page; API clients (Accept absent, */* or JSON)
// get JSON.
bool wantsPage(const http::Context& c) {
  return c.Header("Accept").find("text/html") != std::string_view::npos;
}

// X-RateLimit-* of the registration window (Reset in Unix seconds).
void setWindowHeaders(http::Context& c, const RegistrationLimiter::Decision& d) {
  if (d.limit == 0) return;  // no limit
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  c.SetHeader("X-RateLimit-Limit", std::to_string(d.limit));
  c.SetHeader("X-RateLimit-Remaining", std::to_string(d.remaining));
  c.SetHeader("X-RateLimit-Reset", std::to_string(now + d.reset_after));
}

std::string registrationsExceededBody(const RegistrationLimiter::Decision& d) {
  json::Writer w(256);
  w.BeginObject()
      .Field("error", "rate_limit_exceeded")
      .Field("limit", d.limit)
      .Field("message", "Registration limit of " + std::to_string(d.limit) +
                            " API keys per hour exceeded for this address.")
      .Field("retry_after", std::to_string(d.reset_after) + "s")
      .EndObject();
  return w.Take();
}

}  // namespace

Result<> Handler::ListPlans(http::Context& c) {
  static const std::string body = encodePlanList();
  return c.JSON(200, body);
}

Result<> Handler::PlanUsage(http::Context& c) {
  // One caller's figures, changing with every request: never kept by caches.
  c.SetHeader("Cache-Control", "no-store");
  // This path is public to the plan middleware, so the key is checked here.
  std::string_view api_key = RequestAPIKey(c);
  if (api_key.empty()) return c.JSON(401, ErrorObject("API key required to view usage"));
  auto key = db_.Keys().GetAPIKey(api_key);
  if (!key.ok()) return c.JSON(401, ErrorObject("invalid API key"));

  // Query values are passed on as received; the store compares them as text.
  std::string from = c.QueryOr("from", "");
  if (from.empty()) from = localDate(30);
  std::string to = c.QueryOr("to", "");
  if (to.empty()) to = localDate(0);

  auto stats = db_.Keys().GetUsageStats(key->ID, from, to);
  if (!stats.ok()) return c.JSON(500, ErrorObject(stats.error().message));

  json::Writer w(512);
  w.BeginObject();
  w.Key("period").BeginObject().Field("from", from).Field("to", to).EndObject();
  w.Field("plan", key->Plan)
      .Field("rate_limit", key->RateLimit)
      .Field("requests_month", key->RequestsMonth)
      .Field("requests_today", key->RequestsToday);
  w.Key("usage");
  encodeUsage(w, *stats);
  w.EndObject();
  return c.JSON(200, w.Take());
}

Result<> Handler::RegisterPlan(http::Context& c) {
  const bool page = wantsPage(c);
  auto refuse = [&](int status, std::string_view message) {
    if (page) return c.Send(status, "text/html", RegistrationErrorPage(message));
    return c.JSON(status, ErrorObject(message));
  };
  static constexpr std::string_view kFields[] = {"name", "email"};
  auto fields = http::DecodeBody(c.Header("Content-Type"), c.Body(), kFields);
  if (!fields.ok()) return refuse(400, "invalid request body");
  // Spaces around a value are not part of it; one of only spaces is missing.
  const std::string name(trimmed((*fields)[0]));
  const std::string email(trimmed((*fields)[1]));
  if (name.empty() || email.empty()) return refuse(400, "name and email are required");
  if (CountCodePoints(name) > kMaxNameLength) {
    return refuse(400, "name must be at most 200 characters");
  }
  if (CountCodePoints(email) > kMaxEmailLength) {
    return refuse(400, "email must be at most 254 characters");
  }

  // Every key brings a bucket of its own: the window keeps one address from
  // minting keys to get around the anonymous limit.
  const auto taken = RegistrationLimiter::Clock::now();
  const auto window = registrations_.Acquire(c.ClientIP(), taken);
  setWindowHeaders(c, window);
  if (!window.admitted) {
    c.SetHeader("Retry-After", std::to_string(window.reset_after));
    if (page) {
      return c.Send(
          429, "text/html",
          RegistrationErrorPage("Too many keys were registered from your address. Try "
                                "again in " +
                                std::to_string((window.reset_after + 59) / 60) + " minutes."));
    }
    return c.JSON(429, registrationsExceededBody(window));
  }

  auto key = db_.Keys().CreateAPIKey(name, email, db::kFreePlan, write_wait);
  if (!key.ok()) {
    registrations_.Release(c.ClientIP(), taken);
    log::Error("failed to create API key", {{"error", key.error()}});
    if (db::IsStoreLocked(key.error())) {
      c.SetHeader("Retry-After", "1");
      return refuse(503, "store busy, try again");
    }
    return refuse(500, "failed to create API key");
  }
  if (page) {
    return c.Send(201, "text/html",
                  RegisteredPage(key->Key, key->Plan, key->RateLimit, c.Header("Host")));
  }

  json::Writer w(256);
  w.BeginObject()
      .Field("api_key", key->Key)
      .Field("message", "API key created successfully")
      .Field("note", "Store your API key securely. Include it in requests as X-API-Key header.")
      .Field("plan", key->Plan)
      .Field("rate_limit", key->RateLimit)
      .EndObject();
  return c.JSON(201, w.Take());
}

}  // namespace halvorin::api

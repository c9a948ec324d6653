// The route table, in matching order.
#include "api/handler.h"

namespace halvorin::api {

namespace {

// Binds a Handler method as a route handler.
http::HandlerFunc bind(Handler& h, Result<> (Handler::*method)(http::Context&)) {
  return [&h, method](http::Context& c) { return (h.*method)(c); };
}

}  // namespace

void RegisterRoutes(http::Router& r, Handler& h) {
  r.Get("/health", bind(h, &Handler::Health));
  r.Get("/pricing", bind(h, &Handler::PricingPage));

  auto v1 = r.Prefix("/api/v1");
  v1.Get("/plans", bind(h, &Handler::ListPlans));
  v1.Get("/plans/usage", bind(h, &Handler::PlanUsage));
  // Creating a key waits for the store's write lock: off the I/O threads.
  v1.Post("/plans/register", bind(h, &Handler::RegisterPlan), http::Exec::kWorker);

  // "search", "by-ticker" and "recent" before ":id", which would take them for an id.
  // Searches may run up to their time limit, and a filing list asked for
  // whole reads the table: they run on the worker pool, so they never hold up
  // the other connections of an I/O thread.
  v1.Get("/companies", bind(h, &Handler::ListCompanies));
  v1.Get("/companies/search", bind(h, &Handler::SearchCompanies), http::Exec::kWorker);
  v1.Get("/companies/by-ticker/:code", bind(h, &Handler::GetCompanyByTicker));
  v1.Get("/companies/:id", bind(h, &Handler::GetCompany));
  v1.Get("/companies/:id/filings", bind(h, &Handler::CompanyFilings), http::Exec::kWorker);
  v1.Get("/filings", bind(h, &Handler::ListFilings), http::Exec::kWorker);
  v1.Get("/filings/search", bind(h, &Handler::SearchFilings), http::Exec::kWorker);
  v1.Get("/filings/recent", bind(h, &Handler::RecentFilings), http::Exec::kWorker);
  v1.Get("/filings/:id", bind(h, &Handler::GetFiling));

  v1.Get("/market/selic", bind(h, &Handler::ListSelic));
  v1.Get("/market/selic/current", bind(h, &Handler::CurrentSelic));
  v1.Get("/market/cdi", bind(h, &Handler::ListCDI));
  v1.Get("/market/cdi/current", bind(h, &Handler::CurrentCDI));
  v1.Get("/market/ipca", bind(h, &Handler::ListIPCA));
  v1.Get("/market/ipca/current", bind(h, &Handler::CurrentIPCA));
  v1.Get("/market/fx", bind(h, &Handler::ListFX));
  v1.Get("/market/fx/current", bind(h, &Handler::CurrentFX));
  v1.Get("/market/overview", bind(h, &Handler::MarketOverview));

  v1.Get("/search", bind(h, &Handler::GlobalSearch), http::Exec::kWorker);

  // Whole tables, written as they are read on the server's stream threads.
  v1.Get("/export/companies", bind(h, &Handler::ExportCompanies));
  v1.Get("/export/filings", bind(h, &Handler::ExportFilings));
  v1.Get("/export/selic", bind(h, &Handler::ExportSelic));
  v1.Get("/export/cdi", bind(h, &Handler::ExportCDI));
  v1.Get("/export/ipca", bind(h, &Handler::ExportIPCA));
  v1.Get("/export/fx", bind(h, &Handler::ExportFX));

  // Creating a subscription resolves its host and writes: off the I/O threads.
  v1.Post("/webhooks", bind(h, &Handler::CreateWebhook), http::Exec::kWorker);
  v1.Get("/webhooks", bind(h, &Handler::ListWebhooks));
  r.Add("DELETE", "/api/v1/webhooks/:id", bind(h, &Handler::DeleteWebhook), http::Exec::kWorker);
  v1.Get("/webhooks/:id/deliveries", bind(h, &Handler::WebhookDeliveries));
}

}  // namespace halvorin::api

// Server assembly: the stages in the order each request meets them.
#include "api/server.h"

#include "api/docs.h"
#include "api/plan_middleware.h"

namespace halvorin::api {

std::unique_ptr<Service> NewServer(const config::Config& cfg, db::DB& db) {
  auto service = std::make_unique<Service>();
  service->server = std::make_unique<http::Server>(http::ServerOptions{.app_name = "Halvorin API"});
  http::Router& router = service->server->router();

  router.Use(http::Recover());
  service->access_log = std::make_unique<http::AccessLog>();
  router.Use(service->access_log->Stage());
  router.Use(http::CORS());
  RegisterSwagger(router, cfg.SwaggerUIURL);

  service->plans = NewPlanMiddleware(db);
  router.Use(service->plans->Stage());

  service->handler = std::make_unique<Handler>(db);
  RegisterRoutes(router, *service->handler);
  return service;
}

void Service::Drain() {
  if (plans) plans->Stop();
}

Service::~Service() { Drain(); }

}  // namespace halvorin::api

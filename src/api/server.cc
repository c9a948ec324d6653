// Server assembly: the stages in the order each request meets them.
#include "api/server.h"

#include <chrono>
#include <string>

#include "api/docs.h"
#include "api/plan_middleware.h"
#include "http/representation.h"
#include "log/log.h"

namespace halvorin::api {

std::unique_ptr<Service> NewServer(const config::Config& cfg, db::DB& db) {
  auto service = std::make_unique<Service>();
  service->db = &db;
  http::ServerOptions options{.app_name = "Halvorin API"};
  options.header_timeout =
      config::DurationSetting("HTTP_HEADER_TIMEOUT", cfg.HTTPHeaderTimeout, http::kHeaderTimeout);
  options.body_timeout =
      config::DurationSetting("HTTP_BODY_TIMEOUT", cfg.HTTPBodyTimeout, http::kBodyTimeout);
  options.idle_timeout =
      config::DurationSetting("HTTP_IDLE_TIMEOUT", cfg.HTTPIdleTimeout, http::kIdleTimeout);
  options.shutdown_grace =
      config::DurationSetting("HTTP_SHUTDOWN_GRACE", cfg.HTTPShutdownGrace, http::kShutdownGrace);
  options.write_timeout =
      config::DurationSetting("HTTP_WRITE_TIMEOUT", cfg.HTTPWriteTimeout, http::kWriteTimeout);
  service->access_log = std::make_unique<http::AccessLog>();
  options.on_write_timeout = [log = service->access_log.get()](const http::WriteTimeout& t) {
    log->Line(t.status, t.elapsed, t.client_ip, t.method, t.path,
              "write timeout: closed after " + std::to_string(t.bytes_written) + " bytes");
  };
  service->server = std::make_unique<http::Server>(std::move(options));
  http::Router& router = service->server->router();

  router.Use(http::Recover());
  router.Use(service->access_log->Stage());
  router.Use(http::CORS());
  // Validators outside compression: an answer's ETag names the bytes sent.
  router.Use(http::Validators());
  router.Use(http::Compression());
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

Result<> Service::Close() {
  if (closed_) return Ok();
  closed_ = true;
  // No request may record usage or read the store once it is closed.
  if (server) server->Shutdown();
  Drain();
  return db ? db->Close() : Ok();
}

Service::~Service() { Drain(); }

}  // namespace halvorin::api

// Server assembly: the stages in the order each request meets them.
#include "api/server.h"

#include <chrono>
#include <string>

#include "api/docs.h"
#include "api/pages.h"
#include "api/plan_middleware.h"
#include "api/redis_buckets.h"
#include "base/parse.h"
#include "log/log.h"

namespace halvorin::api {

std::shared_ptr<BucketStore> BucketStoreFrom(const config::Config& cfg) {
  if (cfg.BucketsRedisURL.empty()) return nullptr;
  auto options = RedisBucketStore::ParseURL(cfg.BucketsRedisURL);
  if (!options) {
    log::Error("invalid BUCKETS_REDIS_URL, token buckets kept on this node");
    return nullptr;
  }
  int64_t nodes = 1;
  if (auto parsed = ParseSignedInt(cfg.ClusterNodes); parsed && *parsed >= 1) {
    nodes = *parsed;
  } else {
    log::Warn("invalid CLUSTER_NODES, using the default",
              {{"setting", "CLUSTER_NODES"}, {"value", cfg.ClusterNodes}, {"default", 1}});
  }
  options->nodes = nodes;
  return std::make_shared<RedisBucketStore>(*options);
}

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
  const unsigned workers = options.workers;
  service->server = std::make_unique<http::Server>(std::move(options));
  http::Router& router = service->server->router();
  std::vector<std::string> rejected;
  router.SetTrustedProxies(http::TrustedProxies::Parse(cfg.TrustedProxies, &rejected));
  for (const std::string& entry : rejected) {
    log::Warn("invalid TRUSTED_PROXIES entry, ignored", {{"entry", entry}});
  }

  // Recovery runs inside the access log, and again inside the plan stage, so
  // an exception in a handler still gets its access line and its usage row.
  service->access_log = std::make_unique<http::AccessLog>();
  router.Use(service->access_log->Stage());
  router.Use(http::Recover());
  router.Use(http::CORS());
  RegisterSwagger(router, cfg.SwaggerUIURL);
  RegisterHome(router, db);

  UsageRecorder::Options usage;
  usage.queue_bytes = static_cast<size_t>(
      config::ByteSetting("USAGE_QUEUE_BYTES", cfg.UsageQueueBytes, usage.queue_bytes));
  service->plans = NewPlanMiddleware(db, {}, usage, BucketStoreFrom(cfg));
  router.Use(service->plans->Stage());
  router.Use(http::Recover());

  service->handler = std::make_unique<Handler>(db, SearchSettingsFrom(cfg, workers),
                                               RegisterRateLimitFromSetting(cfg.RegisterRateLimit));
  service->handler->write_wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      config::DurationSetting("WRITE_WAIT", cfg.WriteWait, db::kWriteWait));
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

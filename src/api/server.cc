// Server assembly: the stages in the order each request meets them.
#include "api/server.h"

#include <chrono>
#include <string>

#include "api/docs.h"
#include "api/pages.h"
#include "api/plan_middleware.h"
#include "api/readiness.h"
#include "base/version.h"
#include "http/representation.h"
#include "api/redis_buckets.h"
#include "base/parse.h"
#include "log/log.h"

namespace halvorin::api {

// Assembles the service from its configuration and takes it down again. NewServer turns settings
// into server options, installs the stages and routes in the order requests meet them, and leaves
// the metrics listener built but not started. The stages, callbacks and collectors hold plain
// pointers and references into Service, so its members must outlive the server and the listener.
// Close stops whatever can still produce work before it drains the usage rows and closes the
// store.
std::shared_ptr<BucketStore> BucketStoreFrom(const config::Config& cfg) {
  if (cfg.BucketsRedisURL.empty()) return nullptr;
  auto options = RedisBucketStore::ParseURL(cfg.BucketsRedisURL);
  if (!options) {
    // The line names the setting without its value; a Redis URL can carry a password.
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

std::unique_ptr<Service> NewServer(const config::Config& cfg, db::DB& db,
                                   std::chrono::nanoseconds sync_interval) {
  auto service = std::make_unique<Service>();
  service->db = &db;
  http::ServerOptions options{.app_name = "Halvorin API v" + std::string(kVersion)};
  options.header_timeout =
      config::DurationSetting("HTTP_HEADER_TIMEOUT", cfg.HTTPHeaderTimeout, http::kHeaderTimeout);
  options.body_timeout =
      config::DurationSetting("HTTP_BODY_TIMEOUT", cfg.HTTPBodyTimeout, http::kBodyTimeout);
  options.body_total_timeout = config::DurationSetting(
      "HTTP_BODY_TOTAL_TIMEOUT", cfg.HTTPBodyTotalTimeout, http::kBodyTotalTimeout);
  options.body_memory = static_cast<size_t>(
      config::ByteSetting("HTTP_BODY_MEMORY", cfg.HTTPBodyMemory, http::kBodyMemory));
  options.idle_timeout =
      config::DurationSetting("HTTP_IDLE_TIMEOUT", cfg.HTTPIdleTimeout, http::kIdleTimeout);
  options.shutdown_grace =
      config::DurationSetting("HTTP_SHUTDOWN_GRACE", cfg.HTTPShutdownGrace, http::kShutdownGrace);
  options.write_timeout =
      config::DurationSetting("HTTP_WRITE_TIMEOUT", cfg.HTTPWriteTimeout, http::kWriteTimeout);
  // Made before the server: the server's own answers (to requests it could not
  // read) and the answers it gave up writing get their lines too.
  service->access_log = std::make_unique<http::AccessLog>();
  // The callbacks keep a raw pointer to the access log. It stays valid because Service declares
  // access_log before server, and members are destroyed in reverse order.
  options.on_transport_answer = [access_log =
                                     service->access_log.get()](const http::TransportRecord& r) {
    access_log->Line(r.status, r.latency, r.client_ip, r.method, r.path, r.text);
  };
  options.on_write_timeout = [log = service->access_log.get()](const http::WriteTimeout& t) {
    log->Line(t.status, t.elapsed, t.client_ip, t.method, t.path,
              "write timeout: closed after " + std::to_string(t.bytes_written) + " bytes");
  };
  // Copied out now because the next line moves `options` away; the search settings further down
  // still need the count.
  const unsigned workers = options.workers;
  service->server = std::make_unique<http::Server>(std::move(options));
  http::Router& router = service->server->router();
  std::vector<std::string> rejected;
  router.SetTrustedProxies(http::TrustedProxies::Parse(cfg.TrustedProxies, &rejected));
  for (const std::string& entry : rejected) {
    log::Warn("invalid TRUSTED_PROXIES entry, ignored", {{"entry", entry}});
  }

  const bool metrics_on = !cfg.MetricsAddr.empty();
  if (metrics_on) {
    // First, so that it sees every answer, the errors Recover makes included.
    service->request_metrics = std::make_unique<RequestMetrics>(router);
    // Stages run in the order they are added here, so moving a Use call changes what the stages
    // around it see.
    router.Use(service->request_metrics->Stage());
  }
  // Recovery runs inside the access log, and again inside the plan stage, so
  // an exception in a handler still gets its access line and its usage row.
  router.Use(service->access_log->Stage());
  router.Use(http::Recover());
  router.Use(http::CORS());
  // Validators outside compression: an answer's ETag names the bytes sent.
  router.Use(http::Validators());
  router.Use(http::Compression());
  RegisterSwagger(router, cfg.SwaggerUIURL);
  router.Get("/health/ready", Readiness(db, sync_interval));  // never limited, like the docs
  RegisterHome(router, db);

  UsageRecorder::Options usage;
  // The default built into Options serves as the fallback, so an unusable setting leaves
  // queue_bytes as it was.
  usage.queue_bytes = static_cast<size_t>(
      config::ByteSetting("USAGE_QUEUE_BYTES", cfg.UsageQueueBytes, usage.queue_bytes));
  // A null bucket store is a normal argument here: it means the buckets live in this process.
  service->plans = NewPlanMiddleware(db, {}, usage, BucketStoreFrom(cfg));
  router.Use(service->plans->Stage());
  router.Use(http::Recover());

  service->handler = std::make_unique<Handler>(db, SearchSettingsFrom(cfg, workers),
                                               RegisterRateLimitFromSetting(cfg.RegisterRateLimit));
  // The cast drops fractions of a millisecond: a wait of 1500 microseconds becomes 1 ms, and one
  // below a millisecond becomes 0.
  service->handler->write_wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      config::DurationSetting("WRITE_WAIT", cfg.WriteWait, db::kWriteWait));
  // Each bound route captures the handler by reference, so the handler must not be replaced or
  // freed while the server can still dispatch requests.
  RegisterRoutes(router, *service->handler);

  if (metrics_on) {
    // Seal comes after the last route has been registered; add new routes above this point.
    service->request_metrics->Seal();
    auto registry = std::make_shared<metrics::Registry>();
    // The collectors get borrowed pointers, which is why both Close and the destructor end the
    // listener before anything it reads.
    AddServiceCollectors(*registry, MetricsSources{.requests = service->request_metrics.get(),
                                                   .server = service->server.get(),
                                                   .plans = service->plans.get(),
                                                   .db = &db,
                                                   .database_path = cfg.DatabasePath});
    service->metrics_listener = std::make_unique<MetricsListener>(cfg.MetricsAddr, registry);
  }
  return service;
}

Result<> Service::StartMetrics() { return metrics_listener ? metrics_listener->Start() : Ok(); }

// Both Close and the destructor come through here, so plans->Stop() has to tolerate a second call.
// `plans` is null in a Service that was not fully built.
void Service::Drain() {
  if (plans) plans->Stop();
}

// closed_ is set before the work starts, so a repeated call returns Ok even if the first one
// returned the store's error.
Result<> Service::Close() {
  if (closed_) return Ok();
  closed_ = true;
  // No request or scrape may record usage or read the store once it is closed.
  if (metrics_listener) metrics_listener->Stop();
  if (server) server->Shutdown();
  Drain();
  return db ? db->Close() : Ok();
}

// The store is borrowed and stays open here; only Close closes it. The explicit steps run before
// the members are destroyed, while everything the listener and the plan stage refer to still
// exists.
Service::~Service() {
  metrics_listener.reset();
  Drain();
}

}  // namespace halvorin::api

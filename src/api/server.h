// NewServer: the assembled HTTP service, stages in the order requests meet them.
#pragma once

#include <chrono>
#include <memory>

#include "api/handler.h"
#include "api/metrics.h"
#include "base/result.h"
#include "config/config.h"
#include "db/store.h"
#include "http/middleware.h"
#include "http/server.h"

namespace halvorin::api {

class PlanMiddleware;
class BucketStore;

// Service owns the server and everything its chain refers to, and ends them in
// order: Close once the server has stopped.
struct Service {
  db::DB* db = nullptr;
  // Counts requests in the server's chain; null when metrics are off.
  std::unique_ptr<RequestMetrics> request_metrics;
  std::unique_ptr<http::AccessLog> access_log;
  std::shared_ptr<PlanMiddleware> plans;
  std::unique_ptr<Handler> handler;
  std::unique_ptr<http::Server> server;
  // GET /metrics on METRICS_ADDR; null when that is empty. Declared last, so
  // it ends first: its scrapes read everything above.
  std::unique_ptr<MetricsListener> metrics_listener;

  // Starts the metrics listener, when there is one; its "failed to listen:
  // ..." error otherwise.
  Result<> StartMetrics();

  // Writes every queued usage recording; call after the server stopped and
  // before the store is closed.
  void Drain();
  // Shuts the server down (when it still runs), writes every queued usage
  // recording, then closes the store. Idempotent; the store's close error, if
  // any, is returned.
  Result<> Close();
  ~Service();

 private:
  bool closed_ = false;
};

// Request metrics (when METRICS_ADDR is set), panic recovery, access log,
// CORS, documentation, readiness, plan middleware, routes. The server's
// deadlines and shutdown grace come from `cfg`; a value that is not a
// duration (or is negative) keeps its default, with a WARN line.
// `sync_interval` is the scheduler's period, which readiness judges the
// syncs' age by.
std::unique_ptr<Service> NewServer(
    const config::Config& cfg, db::DB& db,
    std::chrono::nanoseconds sync_interval = std::chrono::minutes(30));

// The token buckets BUCKETS_REDIS_URL and CLUSTER_NODES ask for: shared in
// Redis, or null (this process's own) when unset or not a redis:// URL (ERROR).
std::shared_ptr<BucketStore> BucketStoreFrom(const config::Config& cfg);

}  // namespace halvorin::api

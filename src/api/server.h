// NewServer: the assembled HTTP service, stages in the order requests meet them.
#pragma once

#include <memory>

#include "api/handler.h"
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
  std::unique_ptr<http::AccessLog> access_log;
  std::shared_ptr<PlanMiddleware> plans;
  std::unique_ptr<Handler> handler;
  std::unique_ptr<http::Server> server;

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

// Panic recovery, access log, CORS, documentation, plan middleware, routes.
// The server's deadlines and shutdown grace come from `cfg`; a value that is
// not a duration (or is negative) keeps its default, with a WARN line.
std::unique_ptr<Service> NewServer(const config::Config& cfg, db::DB& db);

// The token buckets BUCKETS_REDIS_URL and CLUSTER_NODES ask for: shared in
// Redis, or null (this process's own) when unset or not a redis:// URL (ERROR).
std::shared_ptr<BucketStore> BucketStoreFrom(const config::Config& cfg);

}  // namespace halvorin::api

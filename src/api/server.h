// NewServer: the assembled HTTP service, stages in the order requests meet them.
#pragma once

#include <memory>

#include "api/handler.h"
#include "config/config.h"
#include "db/store.h"
#include "http/middleware.h"
#include "http/server.h"

namespace halvorin::api {

class PlanMiddleware;

// Service owns the server and everything its chain refers to.
struct Service {
  std::unique_ptr<http::AccessLog> access_log;
  std::shared_ptr<PlanMiddleware> plans;
  std::unique_ptr<Handler> handler;
  std::unique_ptr<http::Server> server;

  // Writes every queued usage recording; call after the server stopped and
  // before the store is closed.
  void Drain();
  ~Service();
};

// Panic recovery, access log, CORS, documentation, plan middleware, routes.
std::unique_ptr<Service> NewServer(const config::Config& cfg, db::DB& db);

}  // namespace halvorin::api

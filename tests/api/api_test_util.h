// Small helpers shared by the api tests: answers' headers, in-memory requests
// and the routes behind the plan middleware on a fresh store.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/handler.h"
#include "api/plan_middleware.h"
#include "db/db_fixture.h"
#include "http/router.h"
#include "http/text.h"

namespace halvorin::api::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first header `name` (any case) of `res`, or `absent`.
inline std::string Header(const http::Response& res, std::string_view name,
                          std::string_view absent = "<absent>") {
  for (const auto& [k, v] : res.headers) {
    if (http::EqualFold(k, name)) return v;
  }
  return std::string(absent);
}

// One request through `router`, from `ip`.
inline http::Response Send(const http::Router& router, std::string method, std::string target,
                           Headers headers = {}, std::string body = "",
                           std::string ip = "10.1.2.3") {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.client_ip = std::move(ip);
  return router.Handle(std::move(req));
}

// Every route behind the plan middleware, on a fresh store.
class RoutesTest : public db::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    handler_ = std::make_unique<Handler>(*db_);
    plans_ = NewPlanMiddleware(*db_);
    router_.Use(plans_->Stage());
    RegisterRoutes(router_, *handler_);
  }
  void TearDown() override { plans_->Stop(); }

  // One request from 10.1.2.3.
  http::Response Send(std::string method, std::string target, Headers headers = {},
                      std::string body = "") {
    return testing::Send(router_, std::move(method), std::move(target), std::move(headers),
                         std::move(body));
  }

  std::unique_ptr<Handler> handler_;
  std::shared_ptr<PlanMiddleware> plans_;
  http::Router router_;
};

}  // namespace halvorin::api::testing

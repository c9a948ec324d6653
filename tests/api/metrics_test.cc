// The request-counting stage, the service's collectors and readiness.
#include "api/metrics.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_util.h"
#include "api/readiness.h"
#include "http/middleware.h"

namespace halvorin::api {
namespace {

using testing::Send;

// A chain shaped like the service's: counting first, Recover, a stage that
// refuses some requests (as the plan gate does), then routes.
class RequestMetricsTest : public ::testing::Test {
 protected:
  // Stages run in the order they are added, so counting sits outside Recover and sees the 500 that
  // Recover makes of an exception. It also sees the 429 of the refusing stage, which never calls
  // Next.
  void SetUp() override {
    router_.Use(metrics_.Stage());
    router_.Use(http::Recover());
    router_.Use([](http::Context& c) -> Result<> {
      if (c.Header("X-Refuse") == "1") return c.JSON(429, "{}");
      return c.Next();
    });
    // The only route for this path is a GET, yet the HEAD request below is expected to reach it
    // and answer 200.
    router_.Get("/items/:id", [](http::Context& c) { return c.JSON(200, "{}"); });
    router_.Get("/boom", [](http::Context&) -> Result<> { throw std::runtime_error("boom"); });
    // The third value of the Error is the status the client gets, so this route is counted as 4xx
    // although its handler wrote no response.
    router_.Post("/items", [](http::Context&) -> Result<> { return Error{"bad", 0, 400}; });
    // Sealed after the last route is registered and before the first request is sent.
    metrics_.Seal();
  }
  // Collects into a new Exposition each time, so the text holds one scrape and nothing of an
  // earlier one.
  std::string scrape() {
    metrics::Exposition e;
    metrics_.Collect(e);
    return e.Take();
  }

  http::Router router_;
  // Built from router_, so it must stay declared after it: members are initialised in the order of
  // declaration.
  RequestMetrics metrics_{router_};
};

// Request counts are split by route, method and status class, durations by route alone. For
// /items/:id that gives 3 GETs, 1 HEAD and 1 refused GET, so the duration count is 5; the +Inf
// bucket is cumulative and must equal it.
TEST_F(RequestMetricsTest, CountsByPatternMethodAndStatusClass) {
  for (const char* id : {"1", "22", "333"}) Send(router_, "GET", std::string("/items/") + id);
  Send(router_, "HEAD", "/items/4");
  // Counted under the route's pattern even though its handler never ran.
  Send(router_, "GET", "/items/5", {{"X-Refuse", "1"}});  // refused before the route
  Send(router_, "GET", "/boom");                          // exception: 500
  Send(router_, "POST", "/items");                        // error result: its status
  Send(router_, "GET", "/nowhere/at/all");                // no route: 404
  // The path exists but not for DELETE, so the request has no route of its own and shares the
  // "unmatched" label with the 404.
  Send(router_, "DELETE", "/items/1");                    // 405
  const std::string text = scrape();
  for (const char* want : {
           R"(halvorin_http_requests_total{route="/items/:id",method="GET",status="2xx"} 3)",
           R"(halvorin_http_requests_total{route="/items/:id",method="HEAD",status="2xx"} 1)",
           R"(halvorin_http_requests_total{route="/items/:id",method="GET",status="4xx"} 1)",
           R"(halvorin_http_requests_total{route="/boom",method="GET",status="5xx"} 1)",
           R"(halvorin_http_requests_total{route="/items",method="POST",status="4xx"} 1)",
           R"(halvorin_http_requests_total{route="unmatched",method="GET",status="4xx"} 1)",
           R"(halvorin_http_requests_total{route="unmatched",method="DELETE",status="4xx"} 1)",
           R"(halvorin_http_request_duration_seconds_count{route="/items/:id"} 5)",
           R"(halvorin_http_request_duration_seconds_bucket{route="/items/:id",le="+Inf"} 5)",
       }) {
    // The added newline pins the end of the value: without it a wanted 1 would also match 12.
    EXPECT_NE(text.find(std::string(want) + "\n"), std::string::npos) << want << "\n" << text;
  }
  // The raw paths never become labels.
  EXPECT_EQ(text.find("/items/22"), std::string::npos);
  EXPECT_EQ(text.find("/nowhere"), std::string::npos);
}

// Six threads send 2000 requests each, so exactly 12000 must show. The joins come before the
// scrape, or late requests would be missing from it.
TEST_F(RequestMetricsTest, ThreadsCountWithoutLosingAny) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 2000; ++i) Send(router_, "GET", "/items/7");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_NE(
      scrape().find(
          R"(halvorin_http_requests_total{route="/items/:id",method="GET",status="2xx"} 12000)"),
      std::string::npos);
}

class ReadinessTest : public db::testing::StoreTest {
 protected:
  // Asks through a new router whose clock stands at now, so a test picks the moment freely. With a
  // sync interval of 30 minutes, a success may be 90 minutes (5400 s) old.
  http::Response ask(double now) {
    http::Router router;
    router.Get("/health/ready", Readiness(*db_, std::chrono::minutes(30), [now] { return now; }));
    return Send(router, "GET", "/health/ready");
  }
  // The ASSERT leaves only this helper: a failed write is reported, but the calling test goes on.
  void record(std::string_view source, bool ok, double at, std::string_view error = "") {
    ASSERT_TRUE(db_->RecordSync({.source = source,
                                 .ok = ok,
                                 .error = error,
                                 .started_at = at,
                                 .seconds = 1,
                                 .rows = 0})
                    .ok());
  }
};

TEST_F(ReadinessTest, ReadyOnlyWhenEverySourceSucceededWithinThreeIntervals) {
  const double t0 = 1'700'000'000;
  http::Response none = ask(t0);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(
      none.body,
      R"({"status":"not ready","reason":"bcb: no successful sync; cvm: no successful sync"})");

  record("bcb", true, t0);
  record("cvm", false, t0, "download failed");
  http::Response one = ask(t0 + 60);
  EXPECT_EQ(one.status, 503);
  // The expected text contains a closing bracket followed by a quote, which would end a plain raw
  // string, hence the j delimiter. Only cvm is named, as bcb has succeeded by now.
  EXPECT_EQ(
      one.body,
      R"j({"status":"not ready","reason":"cvm: no successful sync (last attempt failed: download failed)"})j");

  record("cvm", true, t0 + 10);
  EXPECT_EQ(ask(t0 + 60).status, 200);
  EXPECT_EQ(ask(t0 + 60).body, R"({"status":"ready"})");
  EXPECT_EQ(ask(t0 + 90 * 60).status, 200);  // exactly three intervals: still ready
  // A failure after a recent success does not make it unready by itself.
  record("bcb", false, t0 + 100, "503");
  // The last success of bcb is still the one at t0, 200 s ago; the later failure does not replace
  // it.
  EXPECT_EQ(ask(t0 + 200).status, 200);

  // At t0 + 5405 s the bcb success is 5405 s old (1h30m5s) and past the limit. The cvm success at
  // t0 + 10 is 5395 s old and still counts, so the reason names bcb alone.
  http::Response stale = ask(t0 + 90 * 60 + 5);
  EXPECT_EQ(stale.status, 503);
  EXPECT_EQ(
      stale.body,
      R"j({"status":"not ready","reason":"bcb: last successful sync 1h30m5s ago, more than 3 sync intervals (1h30m0s) (last attempt failed: 503)"})j");
}

TEST_F(ReadinessTest, AStoreThatCannotBeReadIsNotReady) {
  ASSERT_TRUE(db_->Close().ok());
  http::Response res = ask(0);
  EXPECT_EQ(res.status, 503);
  // Only the start of the reason is compared, since the rest is the store's own error text.
  EXPECT_NE(res.body.find(R"("reason":"store: )"), std::string::npos) << res.body;
}

}  // namespace
}  // namespace halvorin::api

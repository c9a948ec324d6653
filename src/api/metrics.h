// Service metrics: the request-counting stage, the scrape's collectors and
// the listener of their own that serves GET /metrics.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "db/store.h"
#include "http/router.h"
#include "http/server.h"
#include "metrics/counters.h"
#include "metrics/exposition.h"

namespace halvorin::api {

class PlanMiddleware;

// Upper bounds of the request latency histogram, in seconds.
inline constexpr double kLatencyBounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                            0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};

// RequestMetrics counts every request by route pattern, method and status
// class, and times its run through the chain per route pattern. A request no
// route matches counts under the pattern "unmatched". Counting takes no lock:
// each thread adds to counters of its own, summed when scraped. Put Stage()
// first in the chain, register the routes, then Seal before serving.
class RequestMetrics {
 public:
  explicit RequestMetrics(const http::Router& router) : router_(router) {}

  // The stage; it refers to this object, which must outlive the server.
  http::HandlerFunc Stage();
  // Sizes the counters to the routes registered so far: call once, after the
  // last route and before the first request.
  void Seal();
  // halvorin_http_requests_total and halvorin_http_request_duration_seconds.
  void Collect(metrics::Exposition& e) const;

 private:
  void count(int route, std::string_view method, int status, int64_t nanos);

  const http::Router& router_;
  std::vector<std::string> patterns_;  // by route index; "unmatched" last
  std::unique_ptr<metrics::ShardedCounters> counters_;
};

// Everything a scrape reports on. Pointers may be null: their series are
// left out.
struct MetricsSources {
  const RequestMetrics* requests = nullptr;
  const http::Server* server = nullptr;
  const PlanMiddleware* plans = nullptr;
  db::DB* db = nullptr;
  std::string database_path;  // for the file and WAL sizes
};

// Adds the service's collectors to `registry`, in the order they are
// reported: version, requests, connections, usage, buckets, kept answers,
// syncs, database files. The sources must outlive every scrape.
void AddServiceCollectors(metrics::Registry& registry, const MetricsSources& sources);

// MetricsListener serves GET /metrics from `registry` on an address of its
// own (no other route, no stage of the service's chain) with one I/O thread.
class MetricsListener {
 public:
  MetricsListener(std::string address, std::shared_ptr<const metrics::Registry> registry);
  ~MetricsListener();  // Stop
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Binds and serves on a thread of its own; returns once bound, or with
  // the server's "failed to listen: ..." error.
  Result<> Start();
  // Closes the listener and waits for its thread. Idempotent.
  void Stop();
  unsigned short Port() const { return server_.BoundPort(); }

 private:
  std::string address_;
  std::shared_ptr<const metrics::Registry> registry_;
  http::Server server_;
  std::thread thread_;
};

}  // namespace halvorin::api

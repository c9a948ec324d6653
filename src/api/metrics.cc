// The request-counting stage, the service's collectors and the metrics listener.
#include "api/metrics.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <future>

#include "api/plan_middleware.h"
#include "base/version.h"
#include "log/log.h"

namespace halvorin::api {
namespace {

// Methods counted apart, in the order reported; any other counts as "other".
constexpr std::array<std::string_view, 6> kMethods = {"GET", "HEAD",   "POST",
                                                      "PUT", "DELETE", "OPTIONS"};
// The extra slot, after the six named methods, holds every other method; methodSlot returns it and
// Collect labels it "other".
constexpr size_t kMethodSlots = kMethods.size() + 1;
constexpr std::array<std::string_view, 5> kClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};
constexpr size_t kBuckets = std::size(kLatencyBounds) + 1;  // and the overflow
// Per route: request counts by method and class, then the histogram's
// buckets, then its sum in nanoseconds.
constexpr size_t kCountSlots = kMethodSlots * kClasses.size();
// Layout of one route's row, which count and Collect must agree on: 7 method slots times 5 classes
// make counts 0 to 34, then the kBuckets latency buckets, then one slot for the sum. Reordering or
// resizing a part here means changing the offsets in both.
constexpr size_t kPerRoute = kCountSlots + kBuckets + 1;

// The latency bounds in nanoseconds, for the bucket search on the request path.
constexpr std::array<int64_t, std::size(kLatencyBounds)> boundNanos() {
  std::array<int64_t, std::size(kLatencyBounds)> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    // Adding 0.5 rounds to the nearest nanosecond. The cast alone cuts off, so a product that
    // lands just under a whole number in floating point would lose one.
    out[i] = static_cast<int64_t>(kLatencyBounds[i] * 1e9 + 0.5);
  }
  return out;
}
constexpr auto kBoundNanos = boundNanos();

// The match is exact and case-sensitive. Unknown methods share one slot, so a client sending
// made-up methods cannot add series or index past the row.
size_t methodSlot(std::string_view method) {
  for (size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) return i;
  }
  return kMethods.size();
}

// Size of a file in bytes; 0 when it does not exist.
uint64_t fileSize(const std::string& path) {
  struct stat st {};
  // Any failure of stat gives 0, not just a missing file, so a scrape still gets a sample.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

// The returned stage holds `this`, so the RequestMetrics must live as long as the chain that runs
// it. Only the stages and handler behind this one are timed and counted.
http::HandlerFunc RequestMetrics::Stage() {
  return [this](http::Context& c) -> Result<> {
    // The steady clock keeps a change of the system time from distorting the measured duration.
    const auto start = std::chrono::steady_clock::now();
    Result<> result = c.Next();
    const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
    // An error is answered after the chain with its status (else 500).
    int status = c.StatusCode();
    // On an error the context does not hold the final status yet, so the status is taken from the
    // error itself.
    if (!result.ok()) status = result.error().status != 0 ? result.error().status : 500;
    int route = c.RouteIndex();
    // The lookup can still find nothing; count then files the negative index under "unmatched".
    if (route < 0) route = router_.FindRoute(c);  // a stage answered (a 429, say)
    count(route, c.Method(), status, nanos);
    // The result is passed on untouched: counting an error does not answer it.
    return result;
  };
}

// Call this once all routes are registered and before requests are served. Counters are sized from
// the patterns known now, and until then count and Collect do nothing. A route's index must equal
// its position in patterns_, since that position picks both its row and its label.
void RequestMetrics::Seal() {
  patterns_ = router_.RoutePatterns();
  // Added last so that the indexes of the real routes stay as the router numbers them; count
  // relies on it being the final entry.
  patterns_.emplace_back("unmatched");
  counters_ = std::make_unique<metrics::ShardedCounters>(patterns_.size() * kPerRoute);
}

void RequestMetrics::count(int route, std::string_view method, int status, int64_t nanos) {
  if (!counters_) return;
  const size_t unmatched = patterns_.size() - 1;
  size_t r = route < 0 ? unmatched : static_cast<size_t>(route);
  // An index beyond the sealed patterns goes to "unmatched" instead of writing outside the
  // counters.
  if (r > unmatched) r = unmatched;
  // 404 gives 404 / 100 - 1 = 3, which is "4xx". A status outside 100 to 599 counts as "5xx".
  size_t cls = status >= 100 && status < 600 ? static_cast<size_t>(status / 100 - 1) : 4;
  const size_t base = r * kPerRoute;
  // For example a POST answered 404 adds to slot 2 * 5 + 3 = 13 of its route's row.
  counters_->Add(base + methodSlot(method) * kClasses.size() + cls);
  // Finds the first bound that is not below the duration: a time equal to a bound belongs to that
  // bound's bucket, and one above all bounds ends in the overflow bucket.
  size_t bucket = 0;
  while (bucket < kBoundNanos.size() && nanos > kBoundNanos[bucket]) ++bucket;
  // Only the one matching bucket grows, so the stored buckets are separate counts, not running
  // totals.
  counters_->Add(base + kCountSlots + bucket);
  // A negative duration is added as 0, because the cast to unsigned would turn it into a huge
  // number and spoil the sum.
  counters_->Add(base + kCountSlots + kBuckets, static_cast<uint64_t>(nanos < 0 ? 0 : nanos));
}

void RequestMetrics::Collect(metrics::Exposition& e) const {
  if (!counters_) return;
  // Summed once, so both families below come from the same reading of the counters.
  const std::vector<uint64_t> sum = counters_->Sum();
  e.Family("halvorin_http_requests_total", "counter",
           "Requests answered, by route pattern, method and status class.");
  for (size_t r = 0; r < patterns_.size(); ++r) {
    for (size_t m = 0; m < kMethodSlots; ++m) {
      for (size_t k = 0; k < kClasses.size(); ++k) {
        const uint64_t n = sum[r * kPerRoute + m * kClasses.size() + k];
        // Combinations never seen are left out; with 35 per route they would swamp the output.
        if (n == 0) continue;
        std::string_view method = m < kMethods.size() ? kMethods[m] : "other";
        e.Sample("halvorin_http_requests_total",
                 {{"route", patterns_[r]}, {"method", method}, {"status", kClasses[k]}}, n);
      }
    }
  }
  e.Family("halvorin_http_request_duration_seconds", "histogram",
           "Time from the request's arrival in the chain to its answer, by route pattern.");
  for (size_t r = 0; r < patterns_.size(); ++r) {
    // Points at the route's first bucket, so at[kBuckets] is the slot behind the last one, the sum
    // in nanoseconds.
    const uint64_t* at = sum.data() + r * kPerRoute + kCountSlots;
    uint64_t total = 0;
    for (size_t b = 0; b < kBuckets; ++b) total += at[b];
    if (total == 0) continue;
    e.Histogram("halvorin_http_request_duration_seconds", {{"route", patterns_[r]}}, kLatencyBounds,
                std::span<const uint64_t>(at, kBuckets), static_cast<double>(at[kBuckets]) / 1e9);
  }
}

// Sources that are null or empty add no collector. Each lambda copies the pointer or path it needs
// rather than referring to `s`, which may be gone by the time of a scrape.
void AddServiceCollectors(metrics::Registry& registry, const MetricsSources& s) {
  registry.Add([](metrics::Exposition& e) {
    e.Family("halvorin_build_info", "gauge", "The running version; always 1.");
    e.Sample("halvorin_build_info", {{"version", kVersion}}, uint64_t{1});
  });
  registry.Add([](metrics::Exposition& e) {
    e.Family("halvorin_log_lines_dropped_total", "counter",
             "Log lines dropped because standard output did not keep up.");
    e.Sample("halvorin_log_lines_dropped_total", {}, log::DroppedLines());
  });
  if (s.requests != nullptr) {
    registry.Add([requests = s.requests](metrics::Exposition& e) { requests->Collect(e); });
  }
  if (s.server != nullptr) {
    registry.Add([server = s.server](metrics::Exposition& e) {
      e.Family("halvorin_http_open_connections", "gauge", "Client connections open now.");
      e.Sample("halvorin_http_open_connections", {}, uint64_t{server->OpenConnections()});
    });
  }
  if (s.plans != nullptr) {
    registry.Add([plans = s.plans](metrics::Exposition& e) {
      // Read once, so the queued, written and lost figures come from one reading.
      const UsageRecorder::Totals usage = plans->UsageCounts();
      e.Family("halvorin_usage_events_queued", "gauge", "Usage events waiting to be written.");
      e.Sample("halvorin_usage_events_queued", {}, uint64_t{usage.queued});
      e.Family("halvorin_usage_events_written_total", "counter", "Usage events stored.");
      e.Sample("halvorin_usage_events_written_total", {}, usage.written);
      e.Family("halvorin_usage_events_lost_total", "counter",
               "Usage events not stored: dropped on a full queue or in a batch the store refused.");
      e.Sample("halvorin_usage_events_lost_total", {}, usage.lost);
      e.Family("halvorin_rate_limit_buckets", "gauge", "Rate-limit buckets held (keys and IPs).");
      e.Sample("halvorin_rate_limit_buckets", {}, uint64_t{plans->BucketCount()});
    });
  }
  if (s.db != nullptr) {
    registry.Add([db = s.db](metrics::Exposition& e) {
      const std::vector<db::KeptAnswerCounts> kept = db->KeptAnswers();
      e.Family("halvorin_kept_answer_hits_total", "counter",
               "Store reads answered from memory, by kind.");
      // Hits and misses take separate loops over the same list so that each family's samples stay
      // together under its own header.
      for (const auto& k : kept)
        e.Sample("halvorin_kept_answer_hits_total", {{"kind", k.kind}}, k.hits);
      e.Family("halvorin_kept_answer_misses_total", "counter",
               "Store reads not found in memory, by kind.");
      for (const auto& k : kept) {
        e.Sample("halvorin_kept_answer_misses_total", {{"kind", k.kind}}, k.misses);
      }
    });
    registry.Add([db = s.db](metrics::Exposition& e) {
      auto statuses = db->SyncStatuses();
      // Returns before any family is opened, so a failed read leaves the sync series out of this
      // scrape instead of reporting them as zero.
      if (!statuses.ok()) {
        log::Warn("metrics: failed to read sync status", {{"error", statuses.error()}});
        return;
      }
      // The pointer leads into `statuses` and is valid only within this collector; null means the
      // source has no status row.
      auto find = [&](std::string_view source) -> const db::SyncStatus* {
        for (const auto& st : *statuses) {
          if (st.source == source) return &st;
        }
        return nullptr;
      };
      const db::SyncStatus none;
      e.Family("halvorin_syncs_total", "counter", "Syncs run, by source and result.");
      // Going through the known sources, not the rows, gives a source without a row its samples
      // too, taken from the default record `none`.
      for (std::string_view source : db::kSyncSources) {
        const db::SyncStatus* st = find(source);
        if (st == nullptr) st = &none;
        e.Sample("halvorin_syncs_total", {{"source", source}, {"result", "success"}},
                 static_cast<uint64_t>(st->successes));
        e.Sample("halvorin_syncs_total", {{"source", source}, {"result", "failure"}},
                 static_cast<uint64_t>(st->failures));
      }
      e.Family("halvorin_sync_rows_imported_total", "counter", "Rows stored by syncs, by source.");
      for (std::string_view source : db::kSyncSources) {
        const db::SyncStatus* st = find(source);
        e.Sample("halvorin_sync_rows_imported_total", {{"source", source}},
                 static_cast<uint64_t>(st != nullptr ? st->rows_imported : 0));
      }
      e.Family("halvorin_sync_last_success_timestamp_seconds", "gauge",
               "Unix time the last successful sync of a source started.");
      for (std::string_view source : db::kSyncSources) {
        const db::SyncStatus* st = find(source);
        // A source that has never succeeded gets no sample, since a 0 would read as a success in
        // 1970.
        if (st == nullptr || !st->last_success_at) continue;
        e.Sample("halvorin_sync_last_success_timestamp_seconds", {{"source", source}},
                 *st->last_success_at);
      }
      e.Family("halvorin_sync_last_success_duration_seconds", "gauge",
               "How long the last successful sync of a source ran.");
      for (std::string_view source : db::kSyncSources) {
        const db::SyncStatus* st = find(source);
        // Tests the time of the last success, not the duration, so both gauges cover the same
        // sources.
        if (st == nullptr || !st->last_success_at) continue;
        e.Sample("halvorin_sync_last_success_duration_seconds", {{"source", source}},
                 st->last_success_seconds);
      }
    });
  }
  if (!s.database_path.empty()) {
    registry.Add([path = s.database_path](metrics::Exposition& e) {
      e.Family("halvorin_database_size_bytes", "gauge", "Size of the database file.");
      e.Sample("halvorin_database_size_bytes", {}, fileSize(path));
      e.Family("halvorin_database_wal_size_bytes", "gauge", "Size of the database's WAL file.");
      // The WAL file lies beside the database and may be absent, which is reported as 0.
      e.Sample("halvorin_database_wal_size_bytes", {}, fileSize(path + "-wal"));
    });
  }
}

MetricsListener::MetricsListener(std::string address,
                                 std::shared_ptr<const metrics::Registry> registry)
    : address_(std::move(address)),
      registry_(std::move(registry)),
      server_(http::ServerOptions{
          .app_name = "Halvorin metrics", .banner = false, .threads = 1, .workers = 1}) {
  // Captures the member because the parameter of the same name has already been moved from and is
  // empty. The handler thereby shares ownership of the registry.
  server_.router().Get("/metrics", [registry = registry_](http::Context& c) {
    return c.Send(200, metrics::kContentType, registry->Scrape());
  });
}

// Stopping here is required: the thread uses this object, and destroying a std::thread that is
// still joinable ends the process.
MetricsListener::~MetricsListener() { Stop(); }

// Listen blocks while serving, so it runs on its own thread, and this call waits until the port is
// bound or Listen has ended. On success the thread keeps running until Stop. Do not call it again
// while that thread runs: assigning over a joinable std::thread ends the process.
Result<> MetricsListener::Start() {
  std::promise<Result<>> ended;
  std::future<Result<>> listen = ended.get_future();
  thread_ = std::thread([this, ended = std::move(ended)]() mutable {
    Result<> r = server_.Listen(address_);
    if (!r.ok()) {
      ended.set_value(r);
      return;
    }
    ended.set_value(Ok());
  });
  // Bound once the port is known; Listen returns at once when binding fails.
  while (listen.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    // Port 0 means not bound yet. Once set, it is the port really in use, which is why it is
    // logged beside the address.
    if (server_.BoundPort() != 0) {
      log::Info("metrics listening", {{"address", address_}, {"port", server_.BoundPort()}});
      return Ok();
    }
  }
  Result<> r = listen.get();
  // Listen has ended, so this join is short; it leaves thread_ free for another Start and gives
  // Stop nothing to wait for.
  thread_.join();
  // Listen can end without an error before a port was seen here. Nothing is listening then, so the
  // caller gets a failure.
  if (r.ok()) return Error{"failed to listen: metrics server stopped"};
  return r;
}

// Shutdown comes before the join because the thread finishes only when Listen returns. The
// joinable test lets Stop run before any Start, after a failed one, or twice, as when the
// destructor follows an explicit call.
void MetricsListener::Stop() {
  server_.Shutdown();
  if (thread_.joinable()) thread_.join();
}

}  // namespace halvorin::api

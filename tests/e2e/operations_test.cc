// Black-box tests of what operators use: the metrics listener, readiness,
// --version and the online backup of a running service.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/version.h"
#include "support/http_client.h"
#include "support/service_process.h"

namespace halvorin::testing {
namespace {

// Runs the binary with `args` (trusted test paths, no quoting needed) and
// `env` in front; returns the exit status and sets `output`.
int runBinary(const std::string& env, const std::string& args, std::string* output) {
  // The env text becomes shell assignments before the command, and 2>&1 merges the error stream so
  // that callers can search log lines and normal output in one string.
  const std::string cmd = env + " " + BinaryPath() + " " + args + " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output->append(buf, n);
  // Output is appended, not replaced, so callers reusing a string clear it first. A process ended
  // by a signal has no exit status and yields -1, the same as a failed popen.
  int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns the first column of the last row, since the callback overwrites the result per row; use
// it with one-row queries. A failed open or an empty result gives "", an SQL null gives "NULL".
// Opening read-only keeps a missing file from being created.
std::string queryOne(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, sql,
        [](void* to, int, char** values, char**) {
          *static_cast<std::string*>(to) = values[0] != nullptr ? values[0] : "NULL";
          // A nonzero return would make sqlite3_exec abort the query.
          return 0;
        },
        &out, nullptr);
  }
  // SQLite can hand back a handle even when opening fails, so the close stands outside the branch.
  sqlite3_close(db);
  return out;
}

TEST(MetricsListenerTest, ServesTheScrapeApartFromTheAPI) {
  const unsigned short metrics_port = FreePort();
  ServiceProcess svc(
      {{"METRICS_ADDR", "127.0.0.1:" + std::to_string(metrics_port)}, {"API_KEY", "ops-key"}});
  ASSERT_TRUE(svc.Running()) << svc.Output();
  EXPECT_NE(svc.Output().find("Halvorin API v" + std::string(kVersion)), std::string::npos)
      << svc.Output();

  HttpReply on_api = HttpRequest(svc.Port(), "GET", "/metrics");  // not on the API's port
  EXPECT_NE(on_api.status, 200);
  EXPECT_EQ(on_api.body.find("halvorin_"), std::string::npos) << on_api.body;
  EXPECT_EQ(HttpRequest(svc.Port(), "GET", "/health").status, 200);
  // Ids 0, 1 and 2 answer 404, and the keyless request below adds a 403. Together they make the 4
  // counted as 4xx under one route label, so further requests to these routes before the scrape
  // would change the expected numbers.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(HttpRequest(svc.Port(), "GET", "/api/v1/companies/" + std::to_string(i),
                          {{"X-API-Key", "ops-key"}})
                  .status,
              404);
  }
  EXPECT_EQ(HttpRequest(svc.Port(), "GET", "/api/v1/companies/1").status, 403);  // the plan gate

  HttpReply scrape = HttpRequest(metrics_port, "GET", "/metrics");
  ASSERT_EQ(scrape.status, 200) << scrape.body;
  EXPECT_EQ(scrape.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The sync failure comes from the seeding attempt at start. The last two entries end in a space
  // after the metric name, so their values are left open.
  for (
      const std::string& want : std::vector<std::string>{
          "halvorin_build_info{version=\"" + std::string(kVersion) + "\"} 1",
          R"(halvorin_http_requests_total{route="/health",method="GET",status="2xx"} 1)",
          R"(halvorin_http_requests_total{route="/api/v1/companies/:id",method="GET",status="4xx"} 4)",
          R"(halvorin_syncs_total{source="bcb",result="failure"} 1)",
          R"(halvorin_usage_events_written_total )",
          R"(halvorin_database_size_bytes )",
      }) {
    EXPECT_NE(scrape.body.find(want), std::string::npos) << want << "\n" << scrape.body;
  }
  // Labels carry the route pattern instead of the requested path; otherwise the number of series
  // would grow with the ids asked for.
  EXPECT_EQ(scrape.body.find("/api/v1/companies/1\""), std::string::npos);
  EXPECT_EQ(HttpRequest(metrics_port, "GET", "/health").status, 404);  // only /metrics there
  EXPECT_EQ(svc.Stop(), 0) << svc.Output();
}

TEST(MetricsListenerTest, AnAddressThatCannotBeBoundEndsTheStart) {
  const unsigned short port = FreePort();
  ServiceProcess first({{"METRICS_ADDR", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_TRUE(first.Running());
  // The first service still holds the port, so the second cannot bind it and must exit with status
  // 1 instead of serving without metrics.
  ServiceProcess second({{"METRICS_ADDR", "127.0.0.1:" + std::to_string(port)}},
                        std::chrono::seconds(20));
  EXPECT_EQ(second.Wait(), 1) << second.Output();
  EXPECT_NE(second.Output().find("msg=\"server error\" error=\"failed to listen: bind"),
            std::string::npos)
      << second.Output();
}

TEST(ReadinessE2ETest, NotReadyWhileNoSyncHasSucceeded) {
  ServiceProcess svc;  // both upstreams unreachable: the seeding fails
  ASSERT_TRUE(svc.Running());
  HttpReply ready = HttpRequest(svc.Port(), "GET", "/health/ready");
  EXPECT_EQ(ready.status, 503);
  // The match ends after "sync", so further text in the reason is allowed.
  EXPECT_NE(ready.body.find(R"("status":"not ready","reason":"bcb: no successful sync)"),
            std::string::npos)
      << ready.body;
  EXPECT_EQ(HttpRequest(svc.Port(), "GET", "/health").status, 200);  // unchanged
}

TEST(CommandsTest, VersionAndUsage) {
  std::string out;
  EXPECT_EQ(runBinary("", "--version", &out), 0);
  // Error output is merged in, so equality also means that nothing else is printed, not even a log
  // line.
  EXPECT_EQ(out, "halvorin " + std::string(kVersion) + "\n");
  out.clear();
  EXPECT_EQ(runBinary("", "backup", &out), 2);
  EXPECT_NE(out.find("usage: halvorin"), std::string::npos) << out;
}

TEST(CommandsTest, BackupOfARunningServiceUnderLoad) {
  ServiceProcess svc(Env{{"API_KEY", "ops-key"}});
  ASSERT_TRUE(svc.Running());
  TempDir dir;
  const std::string dest = dir.File("copy.db");
  // Keyed requests all through the backup: each records usage, so the
  // service writes while the copy is made.
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  // The thread uses svc, stop and failed by reference. Keep ASSERT macros out of the stretch up to
  // join(): an early return would destroy a joinable thread and terminate the test program.
  std::thread load([&] {
    while (!stop.load()) {
      int status =
          HttpRequest(svc.Port(), "GET", "/api/v1/market/selic", {{"X-API-Key", "ops-key"}}).status;
      if (status != 200) failed.fetch_add(1);
    }
  });
  std::string out;
  // The backup runs as a separate process on the database file that the service has open.
  const int status = runBinary("DATABASE_PATH=" + svc.DatabasePath(), "backup " + dest, &out);
  stop = true;
  load.join();
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("msg=\"backup complete\""), std::string::npos) << out;
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(queryOne(dest, "PRAGMA integrity_check"), "ok");
  // The one row is the key configured through API_KEY, so the copy holds the service's data and
  // not just a valid empty schema.
  EXPECT_EQ(queryOne(dest, "SELECT count(*) FROM api_keys"), "1");

  out.clear();
  // Naming the live database as its own destination must fail with status 1, and the service must
  // still stop normally afterwards.
  EXPECT_EQ(runBinary("DATABASE_PATH=" + svc.DatabasePath(), "backup " + svc.DatabasePath(), &out),
            1);
  EXPECT_NE(out.find("msg=\"backup failed\""), std::string::npos) << out;
  EXPECT_EQ(svc.Stop(), 0) << svc.Output();
}

}  // namespace
}  // namespace halvorin::testing

// Black-box tests of a bad operating day: a write lock held by another
// process under keyed load, standard output nobody reads, and the exit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/service_process.h"
#include "support/sqlite_file.h"

namespace halvorin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "bad-day-key";  // platinum, seeded through API_KEY

// Another process's write lock on the store, as a backup tool would hold it.
class OutsideLock {
 public:
  explicit OutsideLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &conn_), SQLITE_OK);
    sqlite3_busy_timeout(conn_, 5000);
    EXPECT_EQ(sqlite3_exec(conn_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~OutsideLock() {
    Release();
    sqlite3_close(conn_);
  }
  void Release() {
    if (held_) sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
    held_ = false;
  }

 private:
  sqlite3* conn_ = nullptr;
  bool held_ = true;
};

// Under keyed load, another process holds the write lock: public and keyed
// routes go on answering, registration answers 503 within its wait, and once
// the lock is gone the key's counters equal the keyed answers.
TEST(BadDayTest, AnOutsideWriteLockUnderKeyedLoadStopsNothing) {
  ServiceProcess svc(Env{{"API_KEY", kKey}, {"WRITE_WAIT", "300ms"}});
  const std::string path = svc.DatabasePath();
  std::atomic<bool> stop{false};
  std::atomic<int> keyed{0}, failed{0};
  std::vector<std::thread> load;
  for (int t = 0; t < 4; ++t) {
    load.emplace_back([&] {
      while (!stop) {
        auto reply =
            HttpRequest(svc.Port(), "GET", "/api/v1/companies?limit=1", {{"X-API-Key", kKey}});
        if (reply.status == 200) {
          ++keyed;
        } else if (reply.status != 429) {  // past the plan's rate: not recorded
          ++failed;
        }
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  {
    OutsideLock lock(path);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(HttpRequest(svc.Port(), "GET", "/health").status, 200);
    const int before = keyed.load();
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(keyed.load(), before);  // keyed answers go on during the lock
    auto registered = HttpRequest(svc.Port(), "POST", "/api/v1/plans/register",
                                  {{"Content-Type", "application/json"}},
                                  R"({"name":"Ana","email":"ana@example.org"})");
    EXPECT_EQ(registered.status, 503) << registered.body;
    EXPECT_EQ(registered.Header("Retry-After"), "1");
    EXPECT_EQ(registered.body, R"({"error":"store busy, try again"})");
  }
  std::this_thread::sleep_for(300ms);
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(svc.Stop(SIGTERM), 0) << svc.Output();
  const std::string answers = std::to_string(keyed.load());
  EXPECT_EQ(QueryScalar(path, "SELECT requests_today FROM api_keys WHERE name = 'Test User'"),
            answers);
  EXPECT_EQ(QueryScalar(path, "SELECT SUM(requests) FROM usage_daily"), answers);
  EXPECT_EQ(QueryScalar(path, "SELECT COUNT(*) FROM usage_log"), answers);
}

// SIGTERM while another process holds the write lock: the exit is bounded,
// with status 0, and what could not be written is reported.
TEST(BadDayTest, SIGTERMWhileTheLockIsHeldExitsInTime) {
  ServiceProcess svc(Env{{"API_KEY", kKey}, {"HTTP_SHUTDOWN_GRACE", "1s"}});
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(
        HttpRequest(svc.Port(), "GET", "/api/v1/companies?limit=1", {{"X-API-Key", kKey}}).status,
        200);
  }
  OutsideLock lock(svc.DatabasePath());
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(
        HttpRequest(svc.Port(), "GET", "/api/v1/companies?limit=1", {{"X-API-Key", kKey}}).status,
        200);
  }
  std::thread registering([&] {
    HttpRequest(svc.Port(), "POST", "/api/v1/plans/register",
                {{"Content-Type", "application/json"}}, R"({"name":"A","email":"a@example.org"})");
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(svc.Stop(SIGTERM, 11s), 0) << svc.Output();  // grace + 10 s
  registering.join();
  const std::string output = svc.Output();
  EXPECT_NE(output.find("level=ERROR msg=\"usage"), std::string::npos) << output;
}

// Standard output is a pipe whose reader stops: the service goes on
// answering, drops log lines rather than wait, says how many once the reader
// is back, and still exits on SIGTERM while nobody reads.
TEST(BadDayTest, AStdoutNobodyReadsFreezesNothing) {
  TempDir dir;
  const std::string fifo = dir.path() + "/stdout";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string seen;
  auto drain = [&] {
    char buf[65536];
    for (;;) {
      ssize_t n = read(reader, buf, sizeof buf);
      if (n <= 0) return;
      seen.append(buf, static_cast<size_t>(n));
    }
  };
  // On one CPU the service runs one I/O thread: one 4 MiB log buffer to fill.
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  ServiceProcess svc(Env{{kStdoutPath, fifo}, {"HTTP_SHUTDOWN_GRACE", "1s"}});
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  drain();
  // Nobody reads now. Every answer writes an access line: the pipe fills, then
  // the buffers, and still /health answers.
  std::vector<std::thread> load;
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t) {
    load.emplace_back([&] {
      // A bound on the time only, for a sanitizer build on a loaded host: the
      // count is what matters.
      const auto until = Clock::now() + 60s;
      while (Clock::now() < until && answered.load() < 6000) {
        // The path goes into the access line: some 2 KB each.
        if (HttpRequest(svc.Port(), "GET", "/pad/" + std::string(2000, 'p')).status > 0) {
          ++answered;
        }
      }
    });
  }
  for (auto& t : load) t.join();
  // Far past what the pipe and the 4 MiB buffer hold.
  EXPECT_GE(answered.load(), 6000);
  const auto start = Clock::now();
  EXPECT_EQ(HttpRequest(svc.Port(), "GET", "/health").status, 200);
  EXPECT_LT(Clock::now() - start, 5s);  // a frozen service would not answer at all

  // The reader is back: the drop is reported.
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until &&
         seen.find("msg=\"log lines dropped\" lines=") == std::string::npos) {
    drain();
    HttpRequest(svc.Port(), "GET", "/health");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(seen.find("msg=\"log lines dropped\" lines="), std::string::npos);

  // Nobody reads again, and SIGTERM ends the process all the same.
  for (int i = 0; i < 300; ++i) HttpRequest(svc.Port(), "GET", "/pad/" + std::string(2000, 'p'));
  EXPECT_EQ(svc.Stop(SIGTERM, 11s), 0);
  close(reader);
}

}  // namespace
}  // namespace halvorin::testing

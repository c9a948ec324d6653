// Black-box tests of the real binary: what was logged before the process ends
// is in its output, whatever way it ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_upstream.h"
#include "support/http_client.h"
#include "support/service_process.h"

namespace halvorin::testing {
namespace {

using namespace std::chrono_literals;

std::string lastLine(const std::string& out) {
  if (out.empty() || out.back() != '\n') return "(no whole last line)";
  const size_t from = out.rfind('\n', out.size() - 2);
  return out.substr(from == std::string::npos ? 0 : from + 1);
}

// The exits with status 1 end with std::_Exit right after their ERROR line;
// that line and the ones before it are there.
TEST(ExitFlushTest, StatusOneExitsEndWithTheirErrorLine) {
  TempDir dir;
  std::ofstream(dir.File("file")) << "x";
  const struct {
    Env env;
    std::string last;
  } cases[] = {
      {{{"DATABASE_PATH", dir.File("file") + "/sub/halvorin.db"}},
       "level=ERROR msg=\"failed to initialize database\" error=\"create db dir: "},
      {{{"PORT", "70000"}}, "level=ERROR msg=\"server error\" error=\"failed to listen: "},
  };
  for (const auto& c : cases) {
    ServiceProcess svc(c.env);
    ASSERT_EQ(svc.Wait(), 1) << svc.Output();
    const std::string out = svc.Output();
    EXPECT_NE(out.find("level=INFO msg=\"starting Halvorin\""), std::string::npos) << out;
    EXPECT_NE(lastLine(out).find(c.last), std::string::npos) << out;
  }
}

// Requests answered just before SIGTERM: their access-log lines, still in the
// writer's buffers when the signal comes, are all written, before the
// shutdown line.
TEST(ExitFlushTest, SIGTERMWritesEveryAccessLineBeforeTheShutdownLine) {
  ServiceProcess svc;
  ASSERT_TRUE(svc.Running()) << svc.Output();
  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(HttpRequest(svc.Port(), "GET", "/health?n=" + std::to_string(i)).status, 200);
  }
  ASSERT_EQ(svc.Stop(SIGTERM), 0) << svc.Output();
  const std::string out = svc.Output();
  const size_t shutdown = out.find("level=INFO msg=\"shutting down...\"\n");
  ASSERT_NE(shutdown, std::string::npos) << out;
  int before = 0;
  for (size_t at = 0; (at = out.find("| GET | /health | -\n", at)) != std::string::npos; ++at) {
    EXPECT_LT(at, shutdown) << out;
    ++before;
  }
  EXPECT_EQ(before, kRequests) << out;
}

// SIGTERM while the start-up duties run (before the service handles
// signals) still ends the process by the signal at once, and the lines
// logged just before it are written first.
TEST(ExitFlushTest, SIGTERMDuringStartUpKeepsTheLinesBeforeIt) {
  FakeUpstream bcb;
  std::atomic<bool> asked{false};
  bcb.Handle("/dados/serie/bcdata.sgs.11/dados", [&asked](const FakeRequest&) {
    asked = true;
    FakeReply reply;
    reply.body = "[]";
    reply.stall = true;  // keeps the service in its seeding step
    return reply;
  });
  ServiceProcess svc(Env{{"BCB_BASE_URL", bcb.BaseURL()}}, 0ms);
  for (int i = 0; i < 1000 && !asked; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(asked) << svc.Output();
  EXPECT_EQ(svc.Stop(SIGTERM), 128 + SIGTERM) << svc.Output();
  const std::string out = svc.Output();
  EXPECT_NE(out.find("msg=\"starting Halvorin\""), std::string::npos) << out;
  EXPECT_NE(lastLine(out).find("level=INFO msg=\"fetching Selic data from BCB\""),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace halvorin::testing

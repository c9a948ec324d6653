// Black-box tests of the running service: lifecycle, framework answers, CORS, access log.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/http_client.h"
#include "support/service_process.h"

namespace halvorin::testing {
namespace {

TEST(LifecycleTest, StartsLogsAndExitsCleanlyOnSignals) {
  // Each signal ends its process, so each needs a new one.
  for (int sig : {SIGTERM, SIGINT}) {
    ServiceProcess svc;
    ASSERT_TRUE(svc.Running()) << svc.Output();
    std::string out = svc.Output();
    EXPECT_NE(out.find("level=INFO msg=\"starting Halvorin\" port=" + std::to_string(svc.Port())),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("msg=\"database initialized\" path=" + svc.DatabasePath()),
              std::string::npos)
        << out;
    EXPECT_TRUE(std::filesystem::exists(svc.DatabasePath()));
    EXPECT_EQ(svc.Stop(sig), 0) << svc.Output();
    // The output is read again because the copy in out was taken before the stop.
    EXPECT_NE(svc.Output().find("msg=\"shutting down...\""), std::string::npos);
  }
}

TEST(LifecycleTest, LogLineLayout) {
  ServiceProcess svc;
  ASSERT_TRUE(svc.Running());
  // The time needs exactly three fraction digits and either Z or a numeric offset. The pattern is
  // searched for, not matched whole, since the output holds other lines too.
  std::regex line(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg="starting Halvorin" port=\d+)");
  EXPECT_TRUE(std::regex_search(svc.Output(), line)) << svc.Output();
}

TEST(LifecycleTest, SecondSignalDuringShutdownChangesNothing) {
  ServiceProcess svc;
  ASSERT_TRUE(svc.Running());
  // The repeats arrive while the first signal may still be being handled. If one of them fell to
  // the default action, it would kill the process and the exit status would not be 0.
  svc.Signal(SIGTERM);
  svc.Signal(SIGINT);
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0) << svc.Output();
}

TEST(LifecycleTest, ListenFailuresExitWithStatusOne) {
  // This process must outlive the loop, since it is what keeps the port taken.
  ServiceProcess first;
  ASSERT_TRUE(first.Running());
  const std::string taken = std::to_string(first.Port());
  // A port in use and two numbers outside 0 to 65535 must all end in the same kind of error.
  for (const std::string& port : {taken, std::string("-1"), std::string("70000")}) {
    ServiceProcess svc(Env{{"PORT", port}});
    EXPECT_EQ(svc.Wait(), 1) << "PORT=" << port << "\n" << svc.Output();
    // The searched text stops after "failed to listen: " because the reason that follows may
    // differ from case to case.
    EXPECT_NE(svc.Output().find("level=ERROR msg=\"server error\" error=\"failed to listen: "),
              std::string::npos)
        << "PORT=" << port << "\n"
        << svc.Output();
  }
}

TEST(LifecycleTest, StoreThatCannotBeOpenedExitsWithStatusOne) {
  TempDir dir;
  // The temporary stream closes at the end of the statement, so the file exists before the service
  // starts. A plain file where a directory is needed makes creating "file/sub" fail even for root,
  // which permission bits would not.
  std::ofstream(dir.path() + "/file") << "x";
  ServiceProcess svc(Env{{"DATABASE_PATH", dir.path() + "/file/sub/halvorin.db"}});
  EXPECT_EQ(svc.Wait(), 1) << svc.Output();
  EXPECT_NE(svc.Output().find("msg=\"failed to initialize database\" error=\"create db dir: "),
            std::string::npos)
      << svc.Output();
}

TEST(LifecycleTest, CreatesMissingDatabaseDirectoryAndKeepsDataAcrossRestarts) {
  TempDir dir;
  const std::string path = dir.path() + "/a/b/c/halvorin.db";
  // The first run has to create a/b/c, and the second finds the directories and the database
  // already there. Stop() ends each process before the next one opens the same file.
  for (int run = 0; run < 2; ++run) {
    ServiceProcess svc(Env{{"DATABASE_PATH", path}});
    ASSERT_TRUE(svc.Running()) << svc.Output();
    EXPECT_EQ(HttpRequest(svc.Port(), "GET", "/health").status, 200);
    EXPECT_EQ(svc.Stop(), 0);
  }
  EXPECT_TRUE(std::filesystem::exists(path));
}

// One process serves the whole suite, so its output and rate-limit buckets carry over between
// tests. Anonymous market requests draw on a bucket of 30 a minute for the caller's address, which
// a new test should not drain.
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc_ = new ServiceProcess(Env{{"API_KEY", "test-platinum-key"}}); }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  // Usable only between suite set-up and tear-down; outside them svc_ is null.
  static unsigned short port() { return svc_->Port(); }
  static ServiceProcess* svc_;
};
ServiceProcess* ServiceTest::svc_ = nullptr;

TEST_F(ServiceTest, HealthAnswersGetHeadAndLooseCase) {
  auto get = HttpRequest(port(), "GET", "/health");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, R"({"service":"halvorin","status":"ok"})");
  EXPECT_EQ(get.Header("Content-Type"), "application/json");
  EXPECT_FALSE(get.Header("Date").empty());
  EXPECT_TRUE(get.Header("Server").empty());

  auto head = HttpRequest(port(), "HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "application/json");
  EXPECT_EQ(head.body, "");

  // Routing ignores case and trailing slashes; the plan gate does not, so
  // /HEALTH/ is refused by every plan while a loosely written path under a
  // prefix the plan admits reaches its route.
  EXPECT_EQ(HttpRequest(port(), "GET", "/HEALTH/").status, 403);
  const std::vector<std::pair<std::string, std::string>> key = {{"X-API-Key", "test-platinum-key"}};
  auto exact = HttpRequest(port(), "GET", "/api/v1/market/overview", key);
  auto loose = HttpRequest(port(), "GET", "/api/v1/MARKET/Overview//", key);
  EXPECT_EQ(loose.status, 200);
  // Equal bodies show that the loose path reached the same route, which a 200 alone would not.
  EXPECT_EQ(loose.body, exact.body);
}

TEST_F(ServiceTest, FrameworkAnswers) {
  auto post = HttpRequest(port(), "POST", "/health");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "Method Not Allowed");
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
  EXPECT_EQ(post.Header("Content-Type"), "text/plain; charset=utf-8");

  const std::vector<std::pair<std::string, std::string>> key = {{"X-API-Key", "test-platinum-key"}};
  // The key takes the request past the plan gate, so that the router answers with 404 and not the
  // gate with 403.
  auto missing = HttpRequest(port(), "GET", "/api/v1/nothing", key);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Cannot GET /api/v1/nothing");
  // The characters are sent raw, and all five that matter in HTML must come back escaped, the
  // quotes as the numeric forms &#39; and &#34;.
  auto escaped = HttpRequest(port(), "GET", "/api/v1/a<b>&'\"", key);
  EXPECT_EQ(escaped.status, 404);
  EXPECT_EQ(escaped.body, "Cannot GET /api/v1/a&lt;b&gt;&amp;&#39;&#34;");

  // A method the service does not know gets 400, whereas a known one that the route lacks gets
  // 405, as POST does above.
  auto propfind = HttpRequest(port(), "PROPFIND", "/health");
  EXPECT_EQ(propfind.status, 400);
  EXPECT_EQ(propfind.body, "Invalid http method");
}

TEST_F(ServiceTest, TransportLimits) {
  // The path and the rest of the head are ordinary, so the 5000 bytes of padding alone must cause
  // the 431.
  std::string big_header =
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(5000, 'a') + "\r\n\r\n";
  std::string reply = RawExchange(port(), big_header);
  EXPECT_NE(reply.find("HTTP/1.1 431"), std::string::npos) << reply.substr(0, 200);

  // Declares 4 MiB plus one byte, 4194305, and sends no body at all, so the 413 has to come from
  // the Content-Length field alone.
  std::string big_body = "POST /api/v1/plans/register HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                         std::to_string(4 * 1024 * 1024 + 1) + "\r\n\r\n";
  reply = RawExchange(port(), big_body);
  EXPECT_NE(reply.find("HTTP/1.1 413"), std::string::npos) << reply.substr(0, 200);
  EXPECT_NE(reply.find("Request Entity Too Large"), std::string::npos);

  reply = RawExchange(port(), "GARBAGE\r\n\r\n");
  EXPECT_NE(reply.find("HTTP/1.1 400"), std::string::npos) << reply.substr(0, 200);
}

TEST_F(ServiceTest, CORS) {
  // No key is sent, and the same path refuses a keyless GET with 403 further down. The 204
  // therefore shows that a preflight is answered ahead of the plan gate, and the missing
  // rate-limit header that it is not charged.
  auto preflight = HttpRequest(port(), "OPTIONS", "/api/v1/companies",
                               {{"Origin", "https://example.org"},
                                {"Access-Control-Request-Method", "GET"},
                                {"Access-Control-Request-Headers", "X-API-Key"}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "GET,HEAD,POST,DELETE");
  // The allowed headers repeat what the preflight asked for.
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Headers"), "X-API-Key");
  EXPECT_EQ(preflight.Header("Vary"),
            "Access-Control-Request-Method, Access-Control-Request-Headers, Origin");
  EXPECT_TRUE(preflight.Header("X-Ratelimit-Limit").empty());
  EXPECT_TRUE(preflight.Header("Access-Control-Max-Age").empty());

  auto simple = HttpRequest(port(), "GET", "/health", {{"Origin", "https://example.org"}});
  EXPECT_EQ(simple.status, 200);
  EXPECT_EQ(simple.Header("Access-Control-Allow-Origin"), "*");

  // A limited answer and a refusal both let the other origin's script read
  // the plan and rate-limit headers.
  const std::string exposed =
      "X-Plan, X-Ratelimit-Limit, X-Ratelimit-Remaining, X-Ratelimit-Reset, Retry-After";
  auto limited =
      HttpRequest(port(), "GET", "/api/v1/market/selic", {{"Origin", "https://example.org"}});
  EXPECT_FALSE(limited.Header("X-Ratelimit-Limit").empty());
  EXPECT_EQ(limited.Header("Access-Control-Expose-Headers"), exposed);
  auto refused =
      HttpRequest(port(), "GET", "/api/v1/companies", {{"Origin", "https://example.org"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Header("Access-Control-Expose-Headers"), exposed);

  // Without an Origin header the answer carries no allow-origin field.
  auto plain = HttpRequest(port(), "GET", "/health");
  EXPECT_TRUE(plain.Header("Access-Control-Allow-Origin").empty());
}

TEST_F(ServiceTest, AccessLogLine) {
  // No other test in this suite asks for /healthz, so the log line can be found by its path. The
  // query string must not appear in the logged path.
  HttpRequest(port(), "GET", "/healthz?x=1");
  std::regex line(
      R"(\d\d:\d\d:\d\d \| 404 \| [ ]*\S+ \| 127\.0\.0\.1 \| GET \| /healthz \| Cannot GET /healthz\n)");
  // The access line can appear later than the answer, so the output is waited for before it is
  // searched.
  ASSERT_TRUE(svc_->WaitForOutput("| /healthz |"));
  EXPECT_TRUE(std::regex_search(svc_->Output(), line)) << svc_->Output();
  std::smatch m;
  // The match keeps iterators into the searched string, so that string needs a name and must live
  // as long as m is used.
  std::string out = svc_->Output();
  // The group takes the whole latency column with its padding, leaving out the single space next
  // to each bar.
  std::regex latency(R"(\d\d:\d\d:\d\d \| 404 \| ([^|]+) \| 127\.0\.0\.1 \| GET \| /healthz)");
  ASSERT_TRUE(std::regex_search(out, m, latency));
  size_t chars = 0;  // code points: the micro sign takes two bytes
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. The micro sign, C2 B5, counts
  // once: C2 & C0 is C0, but B5 & C0 is 80.
  for (unsigned char ch : m[1].str()) chars += (ch & 0xC0) != 0x80;
  EXPECT_EQ(chars, 13u) << m[1].str();
  // Escape followed by [ starts a terminal colour sequence.
  EXPECT_EQ(out.find("\x1b["), std::string::npos) << "no colour when NO_COLOR=1";
}

}  // namespace
}  // namespace halvorin::testing

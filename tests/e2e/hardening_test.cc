// Black-box tests of hostile and broken clients: request framing, time limits,
// shutdown under load, and a database lock held by another process.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "db/store.h"
#include "http/http_test_util.h"
#include "support/http_client.h"
#include "support/service_process.h"
#include "support/sqlite_file.h"

namespace halvorin::testing {
namespace {

using namespace std::chrono_literals;
using http::testing::RawConn;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kKey = "hardening-key";  // platinum, seeded through API_KEY

// A store with `days` SELIC rows (from 2000-01-01) and one row of each other series.
void seedMarket(const std::string& path, int days) {
  auto opened = db::DB::New(path);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  db::DB& store = **opened;
  ASSERT_TRUE(
      store
          .Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(days - 1) +
                ") INSERT INTO selic_history (date, daily_rate, annual_rate, target_rate)"
                " SELECT date('2000-01-01', '+' || i || ' days'), 0.043739, 11.65, 11.75"
                " FROM n")
          .ok());
  ASSERT_TRUE(store.InsertCDI("2024-01-02", 0.043739, 11.65).ok());
  ASSERT_TRUE(store.InsertIPCA("2024-01-01", 0.42, 4.51).ok());
  ASSERT_TRUE(store.InsertFX("2024-01-02", "USD/BRL", 4.8914).ok());
  ASSERT_TRUE(store.Close().ok());
}

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A service on a seeded store, shared by the tests of one suite.
class ServiceSuite : public ::testing::Test {
 protected:
  static void Start(Env env, int days = 40) {
    dir_ = new TempDir();
    path_ = dir_->path() + "/hardening.db";
    seedMarket(path_, days);
    env["DATABASE_PATH"] = path_;
    env["API_KEY"] = kKey;
    svc_ = new ServiceProcess(env);
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
  static std::string path_;
  static ServiceProcess* svc_;
};
TempDir* ServiceSuite::dir_ = nullptr;
std::string ServiceSuite::path_;
ServiceProcess* ServiceSuite::svc_ = nullptr;

// --- request framing -------------------------------------------------------

class FramingTest : public ServiceSuite {
 protected:
  static void SetUpTestSuite() { Start({}); }
};

// Sends `head`, then `piece` again and again (up to `limit` bytes in all)
// until an answer arrives; returns the answer and the bytes sent.
std::pair<std::string, size_t> floodUntilAnswered(RawConn& conn, const std::string& head,
                                                  const std::string& piece, size_t limit) {
  size_t sent = conn.SendNoWait(head) == head.size() ? head.size() : 0;
  while (sent < limit && !conn.Readable(0ms)) {
    size_t n = conn.SendNoWait(piece);
    sent += n;
    if (n == 0 && conn.Readable(10ms)) break;
  }
  return {conn.ReadUntil("Request Header Fields Too Large\r\n\r\n", 10s), sent};
}

TEST_F(FramingTest, ChunkFramingCountsAgainstTheHeaderLimit) {
  const std::string post =
      "POST /api/v1/plans/register HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string many_extensions;  // 200 one-byte chunks, each with 30 bytes of extension
  for (int i = 0; i < 200; ++i) many_extensions += "1;e=" + std::string(26, 'e') + "\r\nx\r\n";
  const struct {
    std::string name, head, piece;
  } cases[] = {
      {"trailer without end", post + "0\r\n", "X-T: " + std::string(1000, 't') + "\r\n"},
      {"one endless extension", post + "2;e=", std::string(4096, 'e')},
      {"extensions adding up", post, many_extensions},
  };
  constexpr size_t kFlood = size_t{64} << 20;
  for (const auto& c : cases) {
    RawConn conn(svc_->Port());
    ASSERT_TRUE(conn.connected());
    auto [got, sent] = floodUntilAnswered(conn, c.head, c.piece, kFlood);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
        << c.name << ": " << got.substr(0, 200);
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << c.name;
    EXPECT_TRUE(got.ends_with("\r\n\r\nRequest Header Fields Too Large")) << c.name;
    // Answered mid-flood: the server stopped reading, it did not buffer it all.
    EXPECT_LT(sent, kFlood) << c.name;
  }

  // Small chunks, short extensions and a short trailer are still read whole.
  std::string form = "name=Chunky&email=chunky%40example.org";
  std::string chunked;
  for (char ch : form) chunked += std::string("1;a=b\r\n") + ch + "\r\n";
  chunked += "0\r\nX-T: t\r\n\r\n";
  RawConn conn(svc_->Port());
  ASSERT_TRUE(conn.Send(
      "POST /api/v1/plans/register HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n" +
      chunked));
  std::string got = conn.ReadAll(10s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 201 Created\r\n")) << got;
  EXPECT_NE(got.find("\"api_key\":"), std::string::npos) << got;
}

TEST_F(FramingTest, TrailerFieldsNeverReachTheHandlers) {
  // A key sent in the trailer does not authenticate: the caller stays anonymous.
  RawConn trailer(svc_->Port());
  ASSERT_TRUE(trailer.Send(
      std::string("GET /api/v1/market/selic HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n0\r\nX-API-Key: ") +
      kKey + "\r\n\r\n"));
  std::string got = trailer.ReadAll(10s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("X-Plan: free\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Ratelimit-Limit: 30\r\n"), std::string::npos) << got;

  // The same key in the head does.
  auto keyed = HttpRequest(svc_->Port(), "GET", "/api/v1/market/selic", {{"X-API-Key", kKey}});
  EXPECT_EQ(keyed.Header("X-Plan"), "platinum");
}

TEST_F(FramingTest, TransferEncodingMustEndInChunked) {
  // The "body" is a whole request: it must never be served as the next one.
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";
  for (std::string fields :
       {"Transfer-Encoding: gzip\r\n", "Transfer-Encoding: identity\r\n",
        "Transfer-Encoding: xchunked\r\n", "Transfer-Encoding: chunked, chunked\r\n",
        "Transfer-Encoding: chunked, gzip\r\n",
        "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"}) {
    RawConn conn(svc_->Port());
    ASSERT_TRUE(conn.Send("POST /api/v1/plans/register HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n" +
                          smuggled));
    std::string got = conn.ReadAll(10s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << fields << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << fields << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nbad Transfer-Encoding")) << fields << got;
    EXPECT_EQ(count(got, "HTTP/1.1 "), 1u) << fields << got;
    EXPECT_TRUE(conn.closed()) << fields;
  }

  // A chunked body ends where its framing says; what follows is the next request.
  RawConn conn(svc_->Port());
  ASSERT_TRUE(conn.Send(
      "POST /health HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\nGET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  std::string got = conn.ReadAll(10s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << got;
  EXPECT_EQ(count(got, "HTTP/1.1 200 OK\r\n"), 1u) << got;
}

// --- time limits -------------------------------------------------------------

class DeadlineTest : public ServiceSuite {
 protected:
  // 100,000 SELIC days: the full list is an answer of several megabytes.
  static void SetUpTestSuite() {
    Start({{"HTTP_HEADER_TIMEOUT", "1s"}, {"HTTP_BODY_TIMEOUT", "1s"}, {"HTTP_IDLE_TIMEOUT", "2s"}},
          100000);
  }
};

TEST_F(DeadlineTest, AStalledHeadOrBodyGets408) {
  const struct {
    std::string name, bytes;
  } cases[] = {
      {"head cut off", "GET /health HTTP/1.1\r\nHost: a\r\n"},
      {"body cut off",
       "POST /api/v1/plans/register HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n"
       "only ten b"},
      {"chunk cut off",
       "POST /api/v1/plans/register HTTP/1.1\r\nHost: a\r\n"
       "Transfer-Encoding: chunked\r\n\r\n5\r\nhel"},
  };
  for (const auto& c : cases) {
    RawConn conn(svc_->Port());
    ASSERT_TRUE(conn.Send(c.bytes));
    std::string got = conn.ReadAll(20s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << c.name << ": " << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << c.name;
    EXPECT_TRUE(got.ends_with("\r\n\r\nRequest Timeout")) << c.name << ": " << got;
    EXPECT_TRUE(conn.closed()) << c.name;
  }
}

TEST_F(DeadlineTest, AnswersTheServerGivesItselfHaveTheirAccessLines) {
  // Each path is new to this test: its access line is found by it.
  const struct {
    std::string name, bytes, line;
  } cases[] = {
      {"head over the limit",
       "GET /access-431?q=1 HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(8000, 'p') + "\r\n\r\n",
       " | 431 | "},
      {"stalled body",
       "POST /access-408 HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nten bytes.",
       " | 408 | "},
      {"malformed", "POST /access-400 HTTP/1.1\r\nContent-Length: x\r\n\r\n", " | 400 | "},
  };
  for (const auto& c : cases) {
    RawConn conn(svc_->Port());
    ASSERT_TRUE(conn.Send(c.bytes));
    std::string got = conn.ReadAll(20s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1" + c.line.substr(2, 4))) << c.name << ": " << got;
  }
  for (const auto& c : cases) {
    std::string path = c.bytes.substr(c.bytes.find('/'), 11);
    ASSERT_TRUE(svc_->WaitForOutput(" | " + path + " | ")) << c.name;
    std::string out = svc_->Output();
    size_t at = out.find(" | " + path + " | ");
    std::string line = out.substr(out.rfind('\n', at) + 1);
    line = line.substr(0, line.find('\n'));
    EXPECT_EQ(count(out, " | " + path + " | "), 1u) << c.name;
    EXPECT_NE(line.find(c.line), std::string::npos) << c.name << ": " << line;
    EXPECT_NE(line.find(" | 127.0.0.1 | "), std::string::npos) << c.name << ": " << line;
  }
}

TEST_F(DeadlineTest, TheHeadIsDueWithinItsTimeWhateverTheDrip) {
  // One byte every 300 ms: each arrives well within a second, the head does not.
  const std::string head =
      "GET /health HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(30, 'p') + "\r\n\r\n";
  RawConn conn(svc_->Port());
  size_t sent = 0;
  while (sent < head.size() && !conn.Readable(300ms)) {
    if (!conn.Send(head.substr(sent, 1))) break;
    ++sent;
  }
  std::string got = conn.ReadAll(10s);
  EXPECT_LT(sent, head.size());
  EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
}

TEST_F(DeadlineTest, ABodyThatKeepsComingIsRead) {
  // Each body byte comes within the body timeout, the whole body does not.
  RawConn conn(svc_->Port());
  ASSERT_TRUE(conn.Send(
      "POST /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 8\r\n\r\n"));
  for (char ch : std::string("12345678")) {
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(conn.Send(std::string(1, ch)));
  }
  std::string got = conn.ReadAll(10s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << got;
}

TEST_F(DeadlineTest, SilentConnectionsAreClosedWithoutAnAnswer) {
  RawConn fresh(svc_->Port());
  RawConn kept(svc_->Port());
  ASSERT_TRUE(kept.Send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string answer = kept.ReadUntil("\"status\":\"ok\"}", 10s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_EQ(fresh.ReadAll(20s), "");  // nothing sent: closed after the header timeout
  EXPECT_TRUE(fresh.closed());
  EXPECT_EQ(kept.ReadAll(20s), "");  // kept alive, then idle: closed after the idle timeout
  EXPECT_TRUE(kept.closed());
}

TEST_F(DeadlineTest, AnAnswerInProgressIsNotCutShort) {
  // The whole list, read slowly through a small window: its writing outlasts
  // every deadline.
  RawConn conn(svc_->Port(), 4096);
  ASSERT_TRUE(conn.Send(
      "GET /api/v1/market/selic?limit=-1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  std::string got;
  auto slow_until = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < slow_until && !conn.closed()) {
    got += conn.ReadAll(1ms);
    std::this_thread::sleep_for(100ms);
  }
  got += conn.ReadAll(30s);
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  size_t at = got.find("Content-Length: ");
  ASSERT_NE(at, std::string::npos);
  size_t length = std::stoul(got.substr(at + 16));
  size_t body_at = got.find("\r\n\r\n");
  EXPECT_GT(length, size_t{4} << 20);
  EXPECT_EQ(got.size() - body_at - 4, length);
  EXPECT_TRUE(got.ends_with("}")) << got.substr(got.size() - 100);
}

// --- descriptors ---------------------------------------------------------------

TEST(DescriptorTest, RunningOutOfDescriptorsIsLoggedOnceAndAcceptingResumes) {
  TempDir dir;
  const std::string path = dir.path() + "/fds.db";
  seedMarket(path, 40);
  ServiceProcess svc({{"DATABASE_PATH", path}, {kNoFileLimit, "256"}});
  ASSERT_TRUE(svc.Running()) << svc.Output();
  const std::string request = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";

  // Kept-alive connections until one gets no answer: the service has no
  // descriptor left to accept it.
  std::vector<std::unique_ptr<RawConn>> conns;
  bool refused = false;
  while (!refused && conns.size() < 400) {
    auto conn = std::make_unique<RawConn>(svc.Port());
    ASSERT_TRUE(conn->connected());
    ASSERT_TRUE(conn->Send(request));
    refused = conn->ReadUntil("\"status\":\"ok\"}", 1s).empty();
    conns.push_back(std::move(conn));
  }
  ASSERT_TRUE(refused) << conns.size() << " connections all answered";
  std::this_thread::sleep_for(1500ms);  // accept keeps failing meanwhile
  EXPECT_TRUE(svc.Running());
  conns.clear();

  // Descriptors are free again: the service answers.
  int status = 0;
  for (int i = 0; i < 50 && status != 200; ++i) {
    status = HttpRequest(svc.Port(), "GET", "/health").status;
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(svc.WaitForOutput("out of file descriptors"));
  std::this_thread::sleep_for(200ms);  // the log writes every 100 ms
  const std::string out = svc.Output();
  EXPECT_EQ(count(out, "level=WARN msg=\"http server: out of file descriptors, accepting paused\""),
            1u)
      << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
}

// --- shutdown ----------------------------------------------------------------

TEST(ShutdownTest, AClientThatNeverReadsDoesNotHoldTheExit) {
  TempDir dir;
  std::string path = dir.path() + "/shutdown.db";
  seedMarket(path, 100000);
  ServiceProcess svc(Env{{"DATABASE_PATH", path}, {"HTTP_SHUTDOWN_GRACE", "1s"}});
  RawConn conn(svc.Port(), 4096);
  std::string requests;
  for (int i = 0; i < 20; ++i)
    requests += "GET /api/v1/market/selic?limit=-1 HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(conn.SendNoWait(requests), requests.size());
  ASSERT_TRUE(conn.Readable(10s));  // the first answer is being written
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(svc.Stop(SIGTERM, 15s), 0) << svc.Output();
  EXPECT_NE(svc.Output().find("closing connections after the shutdown grace period"),
            std::string::npos);
}

TEST(ShutdownTest, EveryKeyedRequestAnsweredIsInTheUsageLog) {
  TempDir dir;
  std::string path = dir.path() + "/usage.db";
  seedMarket(path, 40);
  ServiceProcess svc(Env{{"DATABASE_PATH", path}, {"API_KEY", kKey}});
  constexpr int kThreads = 4;
  constexpr int kMaxEach = 400;  // within the platinum limit of 2000 a minute
  std::atomic<int> answered{0}, started{0};
  std::vector<std::thread> load;
  for (int t = 0; t < kThreads; ++t) {
    load.emplace_back([&] {
      for (int i = 0; i < kMaxEach; ++i) {
        ++started;
        auto reply =
            HttpRequest(svc.Port(), "GET", "/api/v1/market/selic?limit=2", {{"X-API-Key", kKey}});
        if (reply.status == 0) break;  // the listener is gone
        if (reply.status == 200) ++answered;
      }
    });
  }
  while (started.load() < 200) std::this_thread::sleep_for(1ms);
  svc.Signal(SIGTERM);  // while the load goes on
  for (auto& t : load) t.join();
  EXPECT_EQ(svc.Wait(), 0) << svc.Output();
  ASSERT_GT(answered.load(), 0);
  // Every answer the clients saw was recorded (an answer written but lost in
  // the closing connection may add one per client).
  int rows = std::stoi(QueryScalar(path, "SELECT COUNT(*) FROM usage_log"));
  EXPECT_GE(rows, answered.load());
  EXPECT_LE(rows, answered.load() + kThreads);
}

// --- a database lock held by another process ------------------------------

class LockTest : public ServiceSuite {
 protected:
  static void SetUpTestSuite() { Start({}); }
};

TEST_F(LockTest, AnOutsideWriteLockDelaysNoReadAndNoStoreFreeRoute) {
  // A keyed request queues a usage write that must wait for the lock, and a
  // key registration waits for it too.
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &outside), SQLITE_OK);
  // The service's own background writes (webhook watermarks, usage) may hold
  // the lock for a moment: wait for it as any other writer would.
  sqlite3_busy_timeout(outside, 5000);
  ASSERT_EQ(sqlite3_exec(outside, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto locked_at = std::chrono::steady_clock::now();
  EXPECT_EQ(HttpRequest(svc_->Port(), "GET", "/api/v1/market/cdi", {{"X-API-Key", kKey}}).status,
            200);
  auto registration = std::async(std::launch::async, [] {
    return HttpRequest(svc_->Port(), "POST", "/api/v1/plans/register",
                       {{"Content-Type", "application/json"}},
                       R"({"name":"Locked","email":"locked@example.org"})");
  });
  std::this_thread::sleep_for(300ms);  // both are waiting for the lock now

  const struct {
    std::string target;
    Headers headers;
  } reads[] = {
      {"/health", {}},
      {"/api/v1/market/selic?limit=5", {}},
      {"/api/v1/market/selic/current", {{"X-API-Key", kKey}}},
      {"/health", {}},
  };
  for (const auto& r : reads) {
    auto started = std::chrono::steady_clock::now();
    auto reply = HttpRequest(svc_->Port(), "GET", r.target, r.headers);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(reply.status, 200) << r.target << ": " << reply.body;
    // The lock is held for 5 s: a read that waited for it would take that long.
    EXPECT_LT(took, 2s) << r.target << " waited for the lock";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - locked_at, 5s);

  std::this_thread::sleep_until(locked_at + 5s);
  ASSERT_EQ(sqlite3_exec(outside, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(outside);
  EXPECT_NE(registration.get().status, 0);  // it waited, and was answered

  // The usage writes waited for the lock and then went through.
  EXPECT_EQ(svc_->Stop(), 0) << svc_->Output();
  EXPECT_EQ(QueryScalar(path_, "SELECT COUNT(*) FROM usage_log"), "2");
}

}  // namespace
}  // namespace halvorin::testing

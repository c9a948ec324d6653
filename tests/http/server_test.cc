/*
 * Runs a real server on the loopback interface and talks to it over sockets, checking the bytes on
 * the wire, the limits and deadlines, and the shutdown. RunningServer starts Listen in a thread of
 * its own and stops it in its destructor, so each test has its own server and port. Locals that
 * handlers or callbacks capture by reference are declared before the RunningServer, so they
 * outlive its threads; a new test must keep that order. Tests that depend on timing use short
 * configured deadlines and wide upper bounds.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http_test_util.h"
#include "log/log.h"
#include "support/http_client.h"

namespace halvorin::http {
namespace {

using testing::HasShape;
using testing::MakeRequest;
using testing::RawConn;

using halvorin::testing::HttpRequest;
using halvorin::testing::RawExchange;
using namespace std::chrono_literals;

// A real server on an ephemeral port of 127.0.0.1, serving in its own thread.
class RunningServer {
 public:
  // The routes are set up before the thread starts, so serving never overlaps registration. The
  // constructor then polls up to 500 times 10 ms, about 5 s, and leaves early once a port is bound
  // or Listen has returned. If neither happens, port() is still 0, which is why tests assert on
  // it.
  explicit RunningServer(const std::function<void(Router&)>& setup,
                         std::string address = "127.0.0.1:0",
                         ServerOptions options = ServerOptions{.threads = 4})
      : server_(std::make_unique<Server>(std::move(options))) {
    setup(server_->router());
    // The address is captured by value because the thread can outlive this constructor's
    // parameter.
    thread_ = std::thread([this, address] {
      result_.emplace(server_->Listen(address));
      // Stored after the result, so whoever sees done() true knows that Listen has returned.
      done_.store(true);
    });
    for (int i = 0; i < 500 && server_->BoundPort() == 0 && !done_.load(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ~RunningServer() {
    // Shutdown must come before the join, since Listen returns only once the server stops. The
    // joinable check covers tests that have already called Join.
    server_->Shutdown();
    if (thread_.joinable()) thread_.join();
  }

  unsigned short port() const { return server_->BoundPort(); }
  Server& server() { return *server_; }
  bool done() const { return done_.load(); }
  // Waits for Listen to return and gives its result.
  const Result<>& Join() {
    // Call this once only, as joining the thread a second time throws. The join also makes reading
    // the result safe from a race with the thread that wrote it. The reference is valid as long as
    // this object lives.
    thread_.join();
    return *result_;
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  // These two come after thread_, yet they exist before it runs, because the thread is started in
  // the constructor body and not in the initializer list.
  std::atomic<bool> done_{false};
  std::optional<Result<>> result_;
};

void BasicRoutes(Router& r) {
  r.Get("/health", [](Context& c) {
    // The odd case is deliberate: a later test expects the name in canonical form on the wire.
    c.SetHeader("x-ratelimit-LIMIT", "100");
    return c.JSON(200, R"({"service":"halvorin","status":"ok"})");
  });
  r.Post("/echo",
         [](Context& c) { return c.Send(200, "application/octet-stream", std::string(c.Body())); });
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  // Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice
  // in "aaa".
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ServerTest, ServesSeveralRequestsOnOneConnection) {
  RunningServer s(BasicRoutes);
  ASSERT_NE(s.port(), 0);
  // All four requests go out in one piece, so the server has to find where each one ends, the POST
  // body included, and answer them in order.
  std::string got = RawExchange(s.port(),
                                "GET /health HTTP/1.1\r\nHost: a\r\n\r\n"
                                "HEAD /HEALTH/ HTTP/1.1\r\nHost: a\r\n\r\n"
                                "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
                                "GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                                5s);
  EXPECT_EQ(Count(got, "HTTP/1.1 200 OK\r\n"), 4u) << got;
  EXPECT_EQ(Count(got, "{\"service\":\"halvorin\",\"status\":\"ok\"}"), 2u)
      << got;  // none for HEAD
  // The two GET answers and the HEAD answer each declare 36 bytes, though HEAD sends none of them.
  EXPECT_EQ(Count(got, "Content-Length: 36\r\n"), 3u) << got;
  EXPECT_EQ(Count(got, "\r\n\r\nhello"), 1u) << got;
  EXPECT_EQ(Count(got, "Connection: close\r\n"), 1u) << got;
  EXPECT_TRUE(
      got.ends_with("Connection: close\r\n\r\n{\"service\":\"halvorin\",\"status\":\"ok\"}"))
      << got;
}

TEST(ServerTest, HTTP10ClosesUnlessAskedToKeepAlive) {
  RunningServer s(BasicRoutes);
  std::string once =
      RawExchange(s.port(), "GET /health HTTP/1.0\r\n\r\nGET /health HTTP/1.0\r\n\r\n", 5s);
  // The connection closes after the first answer, so the second request sent along with it is
  // never answered.
  EXPECT_EQ(Count(once, "HTTP/1.1 200 OK"), 1u) << once;
  EXPECT_NE(once.find("Connection: close\r\n"), std::string::npos) << once;

  std::string kept = RawExchange(s.port(),
                                 "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                                 "GET /health HTTP/1.0\r\n\r\n",
                                 5s);
  EXPECT_EQ(Count(kept, "HTTP/1.1 200 OK"), 2u) << kept;
  // Only the first request asks to stay open; the second falls back to the HTTP/1.0 default and
  // closes.
  EXPECT_EQ(Count(kept, "Connection: keep-alive\r\n"), 1u) << kept;
}

TEST(ServerTest, ResponseHeadersAreCanonicalWithDateAndNoServer) {
  RunningServer s(BasicRoutes);
  auto reply = HttpRequest(s.port(), "GET", "/health");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"service":"halvorin","status":"ok"})");
  std::vector<std::string> names;
  for (const auto& [k, v] : reply.headers) names.push_back(k);
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Ratelimit-Limit"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Content-Type"), names.end());
  // The shape is compared instead of the value, as the time differs on each run.
  EXPECT_TRUE(HasShape(reply.Header("Date"), "@@@, ## @@@ #### ##:##:## GMT"))
      << reply.Header("Date");
  EXPECT_EQ(reply.Header("Server"), "");
  EXPECT_EQ(reply.Header("Content-Type"), "application/json");

  auto missing = HttpRequest(s.port(), "GET", "/nothing/<here>");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Cannot GET /nothing/&lt;here&gt;");
  EXPECT_EQ(missing.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(missing.Header("Date"), "");
}

TEST(ServerTest, UnknownMethodGets400) {
  RunningServer s(BasicRoutes);
  auto reply = HttpRequest(s.port(), "PROPFIND", "/health");
  EXPECT_EQ(reply.status, 400);
  // This is the router's own text, so an unknown method gets past the HTTP parser and is refused
  // by routing.
  EXPECT_EQ(reply.body, "Invalid http method");
}

TEST(ServerTest, RequestLimitsAndMalformedRequests) {
  RunningServer s(BasicRoutes);
  const std::string request_line = "GET /health HTTP/1.1\r\n";
  // Header block (request line, fields, blank line) of exactly `total` bytes.
  auto sized = [&](size_t total) {
    std::string head = request_line + "Connection: close\r\nX-Pad: ";
    // The 4 leaves room for the closing "\r\n\r\n". The fixed part is 48 bytes, so a total of
    // 20000 needs 19948 of padding; a total under 52 would wrap the unsigned subtraction.
    head.append(total - head.size() - 4, 'p');
    head += "\r\n\r\n";
    return head;
  };
  ASSERT_EQ(sized(kHeaderLimit).size(), kHeaderLimit);

  // The oversized bodies are refused on their announced size alone: one sends just "abc" after its
  // Content-Length, the other only a chunk size of hexadecimal 500000, which is 5 MiB. An empty
  // body column means that the text is not checked.
  const struct {
    std::string name, request, status_line, body;
  } cases[] = {
      {"header at limit", sized(kHeaderLimit), "HTTP/1.1 200 OK\r\n", ""},
      {"header over limit", sized(kHeaderLimit + 1), "HTTP/1.1 431 ",
       "Request Header Fields Too Large"},
      {"huge header", sized(20000), "HTTP/1.1 431 ", "Request Header Fields Too Large"},
      {"declared body over limit",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kBodyLimit + 1) +
           "\r\n\r\nabc",
       "HTTP/1.1 413 ", "Request Entity Too Large"},
      {"chunked body over limit",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n500000\r\n",
       "HTTP/1.1 413 ", "Request Entity Too Large"},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 ", ""},
      {"bad content length", "POST /echo HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 ",
       ""},
  };
  for (const auto& c : cases) {
    std::string got = RawExchange(s.port(), c.request, 5s);
    EXPECT_TRUE(got.starts_with(c.status_line)) << c.name << ": " << got.substr(0, 200);
    if (!c.body.empty()) {
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.body)) << c.name << ": " << got;
    }
    // After an error the server closes the connection instead of looking for another request in
    // it.
    if (c.status_line.find("200") == std::string::npos) {
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << c.name;
      EXPECT_NE(got.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos)
          << c.name;
    }
  }

  // A body within the limit arrives whole, also after "Expect: 100-continue".
  std::string body(1 << 20, 'b');
  auto echoed = HttpRequest(s.port(), "POST", "/echo", {{"Expect", "100-continue"}}, body);
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body.size(), body.size());
}

TEST(ServerTest, AHeadArrivingInPiecesCountsWhole) {
  // The request line comes first, the fields later: together over the limit.
  RunningServer s(BasicRoutes);
  // This line is 3027 bytes and the fields below are 1220, which makes 4247 together.
  const std::string line = "GET /health?pad=" + std::string(3000, 'p') + " HTTP/1.1\r\n";
  const std::string fields = "Host: a\r\nX-Pad: " + std::string(1200, 'q') + "\r\n\r\n";
  // With 0 the first fields write is empty and the second carries everything; with 1210 the last
  // 10 bytes travel alone.
  for (size_t more : {size_t{0}, fields.size() - 10}) {  // fields whole, or in two more pieces
    RawConn conn(s.port());
    ASSERT_TRUE(conn.Send(line));
    // The pause lets the server read this piece by itself, as TCP may otherwise deliver both
    // writes together.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(conn.Send(fields.substr(0, more)));
    std::this_thread::sleep_for(50ms);
    // The result is not asserted because the server may already have answered and closed.
    conn.Send(fields.substr(more));
    std::string got = conn.ReadAll(5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431 ")) << more << ": " << got.substr(0, 100);
  }
}

TEST(ServerTest, TheTrailerLimitHoldsHoweverTheBytesArrive) {
  RunningServer s(BasicRoutes);
  // One chunk of three bytes, then the zero chunk that ends the data; what follows is the trailer
  // section.
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
  auto trailer = [](size_t pad) { return "X-Trailer: " + std::string(pad, 't') + "\r\n\r\n"; };
  const struct {
    size_t pad;
    bool apart;  // the trailer in a write of its own
    std::string status_line;
  } cases[] = {
      {100, false, "HTTP/1.1 200 "},   {100, true, "HTTP/1.1 200 "},
      {6000, false, "HTTP/1.1 431 "},  {6000, true, "HTTP/1.1 431 "},
      {12000, false, "HTTP/1.1 431 "}, {12000, true, "HTTP/1.1 431 "},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port());
    if (c.apart) {
      ASSERT_TRUE(conn.Send(head));
      std::this_thread::sleep_for(50ms);
      conn.Send(trailer(c.pad));
    } else {
      conn.Send(head + trailer(c.pad));
    }
    std::string got = conn.ReadAll(5s);
    EXPECT_TRUE(got.starts_with(c.status_line))
        << c.pad << (c.apart ? " apart: " : " together: ") << got.substr(0, 100);
  }
}

TEST(ServerTest, ABodyTrickledWithinEachReadDeadlineIsCutAtTheTotalDeadline) {
  ServerOptions options{.threads = 2};
  // Each read may take 500 ms and the whole body 1500 ms. A byte every 300 ms never misses the
  // first deadline, but 100 bytes would need 30 s, so only the total deadline can end the request.
  options.body_timeout = 500ms;
  options.body_total_timeout = 1500ms;
  RunningServer s(BasicRoutes, "127.0.0.1:0", std::move(options));
  RawConn conn(s.port());
  ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n"));
  auto started = std::chrono::steady_clock::now();
  int sent = 0;
  // The wait both paces the bytes and notices the server's answer, which ends the loop.
  while (sent < 100 && !conn.Readable(300ms)) {  // one byte well within each read deadline
    if (!conn.Send("x")) break;
    ++sent;
  }
  std::string got = conn.ReadAll(5s);
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
  EXPECT_TRUE(conn.closed());
  EXPECT_GE(sent, 3);
  // A little under 1500 ms, since the clock here starts only after the head was sent.
  EXPECT_GE(elapsed, 1400ms);
  EXPECT_LT(elapsed, 4s);
}

TEST(ServerTest, BodiesPastTheMemoryCapAreRefusedOrCutTheStalledOnes) {
  ServerOptions options{.threads = 2};
  // The cap is 1048576 bytes. One body of 614400 fits, while two would need 1228800.
  options.body_memory = 1 << 20;
  RunningServer s(BasicRoutes, "127.0.0.1:0", std::move(options));
  const size_t length = 600 * 1024;  // one such body fits under the cap, two do not
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(length) + "\r\n\r\n";

  RawConn stalled(s.port());
  // Only 11 bytes of the body arrive, yet the next request is refused on its head alone: the cap
  // counts the declared length, not what has been received.
  ASSERT_TRUE(stalled.Send(head + "first bytes"));
  std::this_thread::sleep_for(200ms);
  // The first body is not stalled yet: a second one is refused.
  RawConn refused(s.port());
  ASSERT_TRUE(refused.Send(head));
  std::string got = refused.ReadAll(5s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
  EXPECT_TRUE(refused.closed());
  // Refusing the second request leaves the first one waiting, with no answer sent to it.
  EXPECT_FALSE(stalled.Readable(0ms));

  // A second later it is stalled: the next body cuts it and is read whole.
  std::this_thread::sleep_for(1200ms);
  RawConn next(s.port());
  ASSERT_TRUE(next.Send(head));
  // Reading this answer before sending the next body shows that the head alone was enough to cut
  // the stalled request.
  got = stalled.ReadAll(5s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
  EXPECT_TRUE(stalled.closed());
  ASSERT_TRUE(next.Send(std::string(length, 'b')));
  got = next.ReadAll(5s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  EXPECT_TRUE(got.ends_with(std::string(1000, 'b')));

  // The memory of finished and cut bodies is free again.
  std::string body(length, 'c');
  // A reservation left over from any earlier body would push one of these past the cap and give
  // 503.
  for (int i = 0; i < 3; ++i) {
    auto echoed = HttpRequest(s.port(), "POST", "/echo", {}, body);
    EXPECT_EQ(echoed.status, 200);
    EXPECT_EQ(echoed.body.size(), length);
  }
}

TEST(ServerTest, ListenFailuresAreReported) {
  RunningServer first(BasicRoutes);
  ASSERT_NE(first.port(), 0);
  Server second;
  // Called in the test's own thread, because a failing Listen returns at once instead of serving.
  auto taken = second.Listen("127.0.0.1:" + std::to_string(first.port()));
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(taken.error().message.starts_with("failed to listen: ")) << taken.error().message;
  EXPECT_NE(taken.error().message.find("in use"), std::string::npos) << taken.error().message;

  // A negative port, one above 65535, one that is not a number and an empty one.
  for (std::string address : {":-1", ":70000", ":abc", ":"}) {
    Server bad;
    auto result = bad.Listen(address);
    ASSERT_FALSE(result.ok()) << address;
    EXPECT_TRUE(result.error().message.starts_with("failed to listen: ")) << result.error().message;
  }
}

TEST(ServerTest, ShutdownBeforeListenMakesListenReturnAtOnce) {
  Server s;
  // The request to stop is remembered, so the later Listen returns without serving and reports
  // success, not an error.
  s.Shutdown();
  EXPECT_TRUE(s.Listen("127.0.0.1:0").ok());
  s.Shutdown();  // again: nothing happens
}

TEST(ServerTest, ShutdownFinishesActiveRequestsAndClosesIdleConnections) {
  std::atomic<bool> entered{false}, finished{false};
  RunningServer s([&](Router& r) {
    BasicRoutes(r);
    // Raises one flag on entry and another at the end, so the test can stop the server while this
    // request is running.
    r.Get("/slow", [&](Context& c) {
      entered.store(true);
      std::this_thread::sleep_for(300ms);
      finished.store(true);
      return c.Send(200, "text/plain", "done");
    });
  });
  ASSERT_NE(s.port(), 0);
  unsigned short port = s.port();

  // An idle keep-alive connection: one answered request, then silence.
  std::string idle_got;
  std::thread idle(
      [&] { idle_got = RawExchange(port, "GET /health HTTP/1.1\r\nHost: a\r\n\r\n", 20s); });
  // A request whose body never arrives in full does not hold shutdown up.
  std::string partial_got;
  std::thread partial([&] {
    partial_got = RawExchange(
        port, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nonly ten b", 20s);
  });
  std::optional<halvorin::testing::HttpReply> slow_reply;
  std::thread slow([&] { slow_reply = HttpRequest(port, "GET", "/slow"); });
  while (!entered.load()) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // the idle connection has had its answer

  auto started = std::chrono::steady_clock::now();
  // Blocks until active requests are done, which is why the flag can be checked right after it.
  s.server().Shutdown();
  EXPECT_TRUE(finished.load()) << "Shutdown returned before the active request finished";
  const Result<>& result = s.Join();
  EXPECT_TRUE(result.ok()) << result.error().message;
  slow.join();
  idle.join();
  partial.join();
  // The idle and partial clients would wait 20 s by themselves, so finishing within 10 s means
  // that the server closed their connections.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "idle connection kept open";
  // The unfinished request is closed without any answer, not even an error.
  EXPECT_EQ(partial_got, "");

  ASSERT_TRUE(slow_reply.has_value());
  EXPECT_EQ(slow_reply->status, 200) << slow_reply->body;
  EXPECT_EQ(slow_reply->body, "done");
  EXPECT_EQ(Count(idle_got, "HTTP/1.1 200 OK"), 1u) << idle_got;

  // The listener is gone.
  EXPECT_EQ(HttpRequest(port, "GET", "/health").status, 0);
}

TEST(ServerTest, WorkerRoutesWaitWithoutHoldingTheIOThreads) {
  // Two I/O threads, two workers, and more waiting requests than either.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int waiting = 0;
  RunningServer s(
      [&](Router& r) {
        BasicRoutes(r);
        r.Post(
            "/wait",
            [&](Context& c) {
              std::unique_lock lock(mu);
              ++waiting;
              // The same condition variable serves the test, waiting for the count, and the
              // handlers, waiting for release. It needs notify_all, since waking a single waiter
              // could pick the wrong one.
              cv.notify_all();
              cv.wait(lock, [&] { return release; });
              return c.Send(200, "text/plain", "waited");
            },
            Exec::kWorker);
      },
      "127.0.0.1:0", ServerOptions{.threads = 2, .workers = 2});
  ASSERT_NE(s.port(), 0);
  std::vector<std::future<halvorin::testing::HttpReply>> waits;
  for (int i = 0; i < 4; ++i) {
    // The async policy gives each request a thread at once; a deferred one would not be sent until
    // get() is called.
    waits.push_back(
        std::async(std::launch::async, [&] { return HttpRequest(s.port(), "POST", "/wait"); }));
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting == 2; });  // both workers taken, two requests queued
  }
  auto health =
      std::async(std::launch::async, [&] { return HttpRequest(s.port(), "GET", "/health"); });
  // The outcome is stored and asserted only after the release. Failing here would leave the
  // handlers blocked, and the destructors of the futures and the server would wait for them.
  bool answered = health.wait_for(20s) == std::future_status::ready;
  {
    std::lock_guard lock(mu);
    // Changed under the mutex so that no handler can miss it between testing the flag and going to
    // sleep.
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(answered) << "an inline route waited for the worker routes";
  EXPECT_EQ(health.get().status, 200);
  for (auto& w : waits) {
    auto reply = w.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "waited");
  }
}

TEST(ServerTest, AFailedAcceptIsLoggedAndAcceptingGoesOn) {
  std::mutex mu;
  std::vector<std::string> errors;
  // The sink refers to locals of this test, so it has to be removed before they go out of scope.
  // The lock is needed because server threads log while the test runs.
  log::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    if (line.find("level=ERROR") != std::string_view::npos) errors.emplace_back(line);
  });
  std::atomic<int> accepted{0};
  ServerOptions options{.threads = 2};
  options.on_accept = [&] {
    // Throws for the first connection only; later ones pass and show that accepting was resumed.
    if (accepted++ == 0) throw std::runtime_error("injected accept failure");
  };
  RunningServer s(BasicRoutes, "127.0.0.1:0", std::move(options));
  auto first = HttpRequest(s.port(), "GET", "/health");
  EXPECT_EQ(first.status, 0);  // that connection was dropped
  for (int i = 0; i < 3; ++i) EXPECT_EQ(HttpRequest(s.port(), "GET", "/health").status, 200);
  log::SetSink(nullptr);
  std::lock_guard lock(mu);
  // One failure gives exactly one error line, and the three good requests add none.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("injected accept failure"), std::string::npos) << errors[0];
}

TEST(ServerTest, ShutdownClosesWhatIsLeftAfterTheGracePeriod) {
  // A client pipelines requests for a large answer and never reads them, so
  // the server's write cannot finish.
  ServerOptions options{.threads = 2};
  // Kept short because the stuck write can never finish by itself, so shutdown uses up the whole
  // period.
  options.shutdown_grace = 300ms;
  RunningServer s(
      [](Router& r) {
        r.Get("/big",
              [](Context& c) { return c.Send(200, "text/plain", std::string(1 << 20, 'b')); });
      },
      "127.0.0.1:0", std::move(options));
  RawConn client(s.port(), 4096);
  ASSERT_TRUE(client.connected());
  std::string requests;
  for (int i = 0; i < 64; ++i) requests += "GET /big HTTP/1.1\r\nHost: a\r\n\r\n";
  // All 64 requests must be handed over without blocking, as this client does not read yet.
  ASSERT_EQ(client.SendNoWait(requests), requests.size());
  std::this_thread::sleep_for(200ms);  // the first answer is stuck in the socket buffers

  auto started = std::chrono::steady_clock::now();
  s.server().Shutdown();
  EXPECT_TRUE(s.Join().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // What did arrive ends where the server closed, long before the 64th answer.
  std::string got = client.ReadAll(5s);
  EXPECT_TRUE(client.closed());
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 100);
  // The 64 answers would come to more than 64 MiB; staying under 32 MiB shows that the server gave
  // up on the rest.
  EXPECT_LT(got.size(), size_t{32} << 20);
}

}  // namespace
}  // namespace halvorin::http

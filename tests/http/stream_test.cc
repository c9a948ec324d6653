// Streamed answers: framing, the bytes sent, backpressure and the write deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_test_util.h"
#include "http/server.h"
#include "support/http_client.h"

namespace halvorin::http {
namespace {

using halvorin::testing::HttpRequest;
using halvorin::testing::RawExchange;
using testing::RawConn;
using namespace std::chrono_literals;

// A server on an ephemeral port of 127.0.0.1, serving in its own thread.
class StreamServer {
 public:
  StreamServer(ServerOptions options, const std::function<void(Router&)>& setup)
      : server_(std::move(options)) {
    setup(server_.router());
    thread_ = std::thread([this] { (void)server_.Listen("127.0.0.1:0"); });
    for (int i = 0; i < 500 && server_.BoundPort() == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  ~StreamServer() {
    server_.Shutdown();
    thread_.join();
  }
  unsigned short port() const { return server_.BoundPort(); }

 private:
  Server server_;
  std::thread thread_;
};

// The text of record i of the counting stream: distinct lines, so a lost or
// repeated piece shows.
std::string line(size_t i) { return "line " + std::to_string(i) + " of the streamed body\n"; }

std::string expectedBody(size_t lines) {
  std::string out;
  for (size_t i = 0; i < lines; ++i) out += line(i);
  return out;
}

// Routes: /lines?n=N streams N lines one Write each; /fail fails before any
// byte; /cut fails after a few pieces.
void streamRoutes(Router& r) {
  r.Get("/lines", [](Context& c) {
    size_t n = std::stoul(c.QueryOr("n", "0"));
    return c.Stream(200, "text/plain", [n](BodyWriter& w) -> Result<> {
      for (size_t i = 0; i < n; ++i) {
        if (!w.Write(line(i))) return Ok();
      }
      return Ok();
    });
  });
  r.Get("/fail", [](Context& c) {
    return c.Stream(200, "text/plain",
                    [](BodyWriter&) -> Result<> { return Error{"store: disk I/O error"}; });
  });
  r.Get("/replaced", [](Context& c) {
    return c.Stream(200, "text/plain", [](BodyWriter& w) -> Result<> {
      EXPECT_TRUE(w.Replace(404, "application/json", R"({"error":"not found"})"));
      EXPECT_FALSE(w.Write("more"));
      return Ok();
    });
  });
  // /tagged?n=N&drop=D: an ETag, N lines, and the tag dropped after line D
  // (none: kept); ?fail=1 fails before any byte.
  r.Get("/tagged", [](Context& c) {
    size_t n = std::stoul(c.QueryOr("n", "0"));
    long drop = std::stol(c.QueryOr("drop", "-1"));
    bool fail = c.QueryOr("fail", "") == "1";
    c.SetHeader("ETag", "\"t\"");
    return c.Stream(200, "text/plain", [n, drop, fail](BodyWriter& w) -> Result<> {
      if (fail) return Error{"store: disk I/O error"};
      for (size_t i = 0; i < n; ++i) {
        if (static_cast<long>(i) == drop) {
          // Refused once a piece has gone on: the head is out then.
          EXPECT_EQ(w.DropHeader("ETag"), i * line(0).size() < kStreamPiece) << i;
        }
        if (!w.Write(line(i))) return Ok();
      }
      return Ok();
    });
  });
  r.Get("/cut", [](Context& c) {
    return c.Stream(200, "text/plain", [](BodyWriter& w) -> Result<> {
      (void)w.Write(std::string(3 * kStreamPiece, 'x'));
      return Error{"store: disk I/O error"};
    });
  });
}

TEST(StreamTest, BodiesArriveExactlyChunkedOrWhole) {
  StreamServer s(ServerOptions{.threads = 2}, streamRoutes);
  const struct {
    size_t lines;
    bool chunked;
  } cases[] = {{0, false}, {10, false}, {200000, true}};
  for (const auto& c : cases) {
    auto reply = HttpRequest(s.port(), "GET", "/lines?n=" + std::to_string(c.lines));
    ASSERT_EQ(reply.status, 200) << c.lines << ": " << reply.body.substr(0, 200);
    EXPECT_EQ(reply.body, expectedBody(c.lines)) << c.lines;
    EXPECT_EQ(reply.Header("Transfer-Encoding") == "chunked", c.chunked) << c.lines;
    EXPECT_EQ(reply.Header("Content-Length").empty(), c.chunked) << c.lines;
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain");
  }

  // A kept-alive connection goes on after a chunked answer; HEAD gets the
  // head alone; HTTP/1.0 gets the raw bytes and the connection's end.
  std::string two = RawExchange(s.port(),
                                "GET /lines?n=5000 HTTP/1.1\r\n\r\n"
                                "HEAD /lines?n=5000 HTTP/1.1\r\nConnection: close\r\n\r\n",
                                5s);
  EXPECT_TRUE(two.find("0\r\n\r\nHTTP/1.1 200 OK\r\n") != std::string::npos) << two.size();
  EXPECT_TRUE(two.ends_with("Connection: close\r\n\r\n")) << two.substr(two.size() - 200);
  std::string old = RawExchange(s.port(), "GET /lines?n=5000 HTTP/1.0\r\n\r\n", 5s);
  size_t body_at = old.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  EXPECT_EQ(old.substr(body_at + 4), expectedBody(5000));
  EXPECT_EQ(old.find("Transfer-Encoding"), std::string::npos);
  EXPECT_NE(old.find("Connection: close\r\n"), std::string::npos);
}

TEST(StreamTest, ProducerErrorsAnswerWholeOrCutTheAnswer) {
  StreamServer s(ServerOptions{.threads = 2}, streamRoutes);
  auto fail = HttpRequest(s.port(), "GET", "/fail");
  EXPECT_EQ(fail.status, 500);
  EXPECT_EQ(fail.body, "store: disk I/O error");
  auto replaced = HttpRequest(s.port(), "GET", "/replaced");
  EXPECT_EQ(replaced.status, 404);
  EXPECT_EQ(replaced.body, R"({"error":"not found"})");
  EXPECT_EQ(replaced.Header("Content-Type"), "application/json");

  // After pieces went out the answer cannot change: the body is left without
  // its last chunk and the connection closed.
  std::string cut = RawExchange(s.port(), "GET /cut HTTP/1.1\r\n\r\n", 5s);
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 200 OK\r\n")) << cut.substr(0, 100);
  EXPECT_FALSE(cut.ends_with("0\r\n\r\n"));
  EXPECT_GE(cut.size(), kStreamPiece);
}

TEST(StreamTest, HeadersDroppedBeforeTheFirstPieceAreNotSent) {
  StreamServer s(ServerOptions{.threads = 2}, streamRoutes);
  const struct {
    std::string query;
    int status;
    bool tagged;
  } cases[] = {
      {"n=10", 200, true},                  // whole, kept
      {"n=10&drop=0", 200, false},          // whole, dropped
      {"n=200000", 200, true},              // chunked, kept
      {"n=200000&drop=5", 200, false},      // chunked, dropped before the first piece
      {"n=200000&drop=100000", 200, true},  // too late: the head was out
      {"fail=1", 500, false},               // an error is another answer
  };
  for (const auto& c : cases) {
    auto reply = HttpRequest(s.port(), "GET", "/tagged?" + c.query);
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_EQ(reply.Header("ETag"), c.tagged ? "\"t\"" : "") << c.query;
  }
}

TEST(StreamTest, ReadersThatStopAreCutAtTheWriteDeadlineAndHoldNoProducer) {
  std::mutex mu;
  // What each abandoned answer's report said; its texts are the server's and
  // live only as long as the call, so they are copied.
  struct Seen {
    std::string method, client_ip;
    int status;
    std::chrono::nanoseconds elapsed;
  };
  std::vector<Seen> timeouts;
  std::vector<std::string> paths;
  std::atomic<int> producers_done{0};
  std::atomic<uint64_t> produced{0};
  ServerOptions options{.threads = 2};
  options.write_timeout = 300ms;
  options.on_write_timeout = [&](const WriteTimeout& t) {
    std::lock_guard lock(mu);
    timeouts.push_back(Seen{std::string(t.method), std::string(t.client_ip), t.status, t.elapsed});
    paths.emplace_back(t.path);
  };
  constexpr uint64_t kTotal = 1ull << 32;  // 4 GiB: far more than any buffer
  StreamServer s(options, [&](Router& r) {
    r.Get("/endless", [&](Context& c) {
      return c.Stream(200, "application/x-ndjson", [&](BodyWriter& w) -> Result<> {
        const std::string piece(16 * 1024, 'z');
        for (uint64_t sent = 0; sent < kTotal; sent += piece.size()) {
          if (!w.Write(piece)) break;
          produced += piece.size();
        }
        ++producers_done;
        return Ok();
      });
    });
    r.Get("/whole",
          [](Context& c) { return c.Send(200, "text/plain", std::string(64 << 20, 'w')); });
  });

  // More stalled readers than stream threads: each is cut in turn.
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(std::make_unique<RawConn>(s.port(), 4096));
    ASSERT_TRUE(conns.back()->Send("GET /endless?i=" + std::to_string(i) + " HTTP/1.1\r\n\r\n"));
  }
  conns.push_back(std::make_unique<RawConn>(s.port(), 4096));
  ASSERT_TRUE(conns.back()->Send("GET /whole HTTP/1.1\r\n\r\n"));

  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mu);
      if (timeouts.size() == 4 && producers_done == 3) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(timeouts.size(), 4u);
  EXPECT_EQ(producers_done.load(), 3);
  // Each producer stopped within a few pieces of what the socket took.
  EXPECT_LT(produced.load(), 3ull * (64 << 20));
  for (const auto& t : timeouts) {
    EXPECT_EQ(t.method, "GET");
    EXPECT_EQ(t.status, 200);
    EXPECT_EQ(t.client_ip, "127.0.0.1");
    EXPECT_GE(t.elapsed, 300ms);
  }
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/endless"), 3);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/whole"), 1);
  for (auto& c : conns) {
    c->ReadAll(5s);
    EXPECT_TRUE(c->closed());
  }
}

}  // namespace
}  // namespace halvorin::http

// The fake upstream server itself: routing, keep-alive and concurrent clients.
#include "support/fake_upstream.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ingest/http_client.h"

namespace halvorin::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Routes match on the path alone and in full: "/a?q=1" reaches the route "/a", while "/a/b" gets
// 404 because "/a" is not taken as a prefix. Targets keep the query string; the request records
// split it off.
TEST(FakeUpstreamTest, RoutesByPathWithoutQueryAndRecordsTargets) {
  FakeUpstream fake;
  fake.Route("/a", 200, "[1]");
  auto hit = ingest::HTTPGet(fake.BaseURL() + "/a?q=1");
  ASSERT_TRUE(hit.ok()) << hit.error().message;
  EXPECT_EQ(hit->status, 200);
  EXPECT_EQ(hit->body, "[1]");

  auto missing = ingest::HTTPGet(fake.BaseURL() + "/a/b");
  ASSERT_TRUE(missing.ok()) << missing.error().message;
  EXPECT_EQ(missing->status, 404);

  // A handler that throws is answered with 500. The client still reports ok, since a complete
  // reply arrived.
  fake.Handle("/boom", [](const FakeRequest&) -> FakeReply { throw std::runtime_error("bad"); });
  auto failing = ingest::HTTPGet(fake.BaseURL() + "/boom");
  ASSERT_TRUE(failing.ok()) << failing.error().message;
  EXPECT_EQ(failing->status, 500);

  EXPECT_EQ(fake.Targets(), (std::vector<std::string>{"/a?q=1", "/a/b", "/boom"}));
  auto requests = fake.Requests();
  EXPECT_EQ(requests[0].path, "/a");
  EXPECT_EQ(requests[0].query, "q=1");
}

TEST(FakeUpstreamTest, ServesSeveralRequestsOnOneKeptAliveConnection) {
  FakeUpstream fake;
  fake.Route("/one", 200, "first");
  fake.Route("/two", 201, "second", "text/plain");

  // The test speaks through its own Beast stream rather than HTTPGet, because it connects once and
  // never again: the second exchange can only succeed if the server left the connection open.
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                         static_cast<unsigned short>(fake.Port())));
  // Shared by both reads, since http::read may take in bytes beyond one response and leaves them
  // here for the next.
  beast::flat_buffer buffer;
  for (const auto& [target, status, body] :
       {std::tuple{"/one", 200, "first"}, std::tuple{"/two", 201, "second"}}) {
    // Version 11 is HTTP/1.1, where connections persist by default, so no Connection header is
    // needed.
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "127.0.0.1");
    http::write(stream, request);
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    EXPECT_EQ(response.result_int(), static_cast<unsigned>(status)) << target;
    EXPECT_EQ(response.body(), body) << target;
    EXPECT_TRUE(response.keep_alive()) << target;
  }
  EXPECT_EQ(fake.Targets(), (std::vector<std::string>{"/one", "/two"}));
}

TEST(FakeUpstreamTest, AnswersConcurrentClientsAtOnce) {
  // Each handler waits until three requests are inside at the same time; a
  // server answering one at a time would give up and answer 500.
  constexpr int kClients = 3;
  FakeUpstream fake;
  std::mutex mu;
  std::condition_variable all_in;
  int inside = 0;
  // wait_for releases mu while it waits, which lets the other handlers in to raise the count. The
  // third arrival finds its predicate already true, and its notify_all wakes the two before it.
  fake.Handle("/wait", [&](const FakeRequest&) {
    std::unique_lock<std::mutex> held(mu);
    ++inside;
    all_in.notify_all();
    FakeReply reply;
    reply.status =
        all_in.wait_for(held, std::chrono::seconds(10), [&] { return inside >= kClients; }) ? 200
                                                                                            : 500;
    return reply;
  });
  // Sized up front so that each thread writes only its own element; the joins come before the
  // read, so no lock is needed.
  std::vector<long> statuses(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto response = ingest::HTTPGet(fake.BaseURL() + "/wait");
      statuses[i] = response.ok() ? response->status : -1;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(statuses, std::vector<long>(kClients, 200));
}

}  // namespace
}  // namespace halvorin::testing

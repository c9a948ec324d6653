// Outbound client against local fake servers: settings sent, redirects, limits, errors.
#include "ingest/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "support/fake_upstream.h"

namespace halvorin::ingest {
namespace {

using halvorin::testing::FakeReply;
using halvorin::testing::FakeRequest;
using halvorin::testing::FakeUpstream;

// Restores the default limits after tests that shorten them.
class HTTPClientTest : public ::testing::Test {
 protected:
  void TearDown() override { SetTransferLimits(TransferLimits{}); }
  FakeUpstream fake_;
};

TEST_F(HTTPClientTest, ReturnsAnyStatusWithWholeBodyAndNamesTheService) {
  fake_.Route("/down", 503, "{\"error\":\"maintenance\"}");
  auto response = HTTPGet(fake_.BaseURL() + "/down?x=1&d=05/03/2024");
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->body, "{\"error\":\"maintenance\"}");

  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/down?x=1&d=05/03/2024");  // slashes go out verbatim
  EXPECT_EQ(requests[0].Header("User-Agent"), "Halvorin/0.3");
}

TEST_F(HTTPClientTest, FollowsRedirectsUpToTheLimit) {
  fake_.Handle("/old", [](const FakeRequest&) {
    FakeReply reply;
    reply.status = 302;
    reply.body = "moved";
    reply.headers = {{"Location", "/new"}};
    return reply;
  });
  fake_.Route("/new", 200, "here");
  auto response = HTTPGet(fake_.BaseURL() + "/old");
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "here");  // the redirect's own body is not kept
  EXPECT_EQ(fake_.Targets(), (std::vector<std::string>{"/old", "/new"}));

  fake_.Handle("/loop", [](const FakeRequest&) {
    FakeReply reply;
    reply.status = 301;
    reply.headers = {{"Location", "/loop"}};
    return reply;
  });
  auto looping = HTTPGet(fake_.BaseURL() + "/loop");
  ASSERT_FALSE(looping.ok());
  EXPECT_EQ(looping.error().code, CURLE_TOO_MANY_REDIRECTS);
  EXPECT_NE(looping.error().message.find("redirect"), std::string::npos)
      << looping.error().message;
}

TEST_F(HTTPClientTest, TransportFailuresCarryCurlTextAndCode) {
  int closed_port;
  {
    FakeUpstream gone;
    closed_port = gone.Port();
  }
  auto refused = HTTPGet("http://127.0.0.1:" + std::to_string(closed_port) + "/x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, CURLE_COULDNT_CONNECT);
  EXPECT_NE(refused.error().message.find("127.0.0.1"), std::string::npos)
      << refused.error().message;

  auto unsupported = HTTPGet("file:///etc/passwd");
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().code, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_FALSE(unsupported.error().message.empty());
}

TEST_F(HTTPClientTest, StallGuardAbortsAServerThatStopsSending) {
  SetTransferLimits({.low_speed_limit_bytes = 1, .low_speed_time_seconds = 1});
  fake_.Handle("/stuck", [](const FakeRequest&) {
    FakeReply reply;
    reply.body = std::string(1000, 'x');
    reply.stall = true;
    return reply;
  });
  auto whole = HTTPGet(fake_.BaseURL() + "/stuck");
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().code, CURLE_OPERATION_TIMEDOUT) << whole.error().message;

  auto streamed = HTTPGetStream(fake_.BaseURL() + "/stuck", [](std::string_view) { return true; });
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error().code, CURLE_OPERATION_TIMEDOUT) << streamed.error().message;
}

TEST_F(HTTPClientTest, WholeBodyIsCappedInMemory) {
  SetTransferLimits({.max_body_bytes = 1000});
  fake_.Route("/fits", 200, std::string(1000, 'a'));
  fake_.Route("/big", 200, std::string(1001, 'a'));
  auto fits = HTTPGet(fake_.BaseURL() + "/fits");
  ASSERT_TRUE(fits.ok()) << fits.error().message;
  EXPECT_EQ(fits->body.size(), 1000u);

  auto big = HTTPGet(fake_.BaseURL() + "/big");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message, "response body exceeds 1000 bytes");
  EXPECT_EQ(big.error().code, CURLE_FILESIZE_EXCEEDED);

  // Streaming is not capped.
  size_t streamed = 0;
  auto status = HTTPGetStream(fake_.BaseURL() + "/big", [&](std::string_view chunk) {
    streamed += chunk.size();
    return true;
  });
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(streamed, 1001u);
}

TEST_F(HTTPClientTest, StreamDeliversTheBodyInOrderAndStopsOnRequest) {
  std::string body;
  for (int i = 0; body.size() < (2u << 20); ++i) body += std::to_string(i) + ";";
  fake_.Route("/file.zip", 200, body, "application/zip");

  std::string received;
  int chunks = 0;
  auto status = HTTPGetStream(fake_.BaseURL() + "/file.zip", [&](std::string_view chunk) {
    received.append(chunk);
    ++chunks;
    return true;
  });
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(received, body);
  EXPECT_GT(chunks, 1);

  int calls = 0;
  auto aborted = HTTPGetStream(fake_.BaseURL() + "/file.zip", [&](std::string_view) {
    ++calls;
    return false;
  });
  ASSERT_FALSE(aborted.ok());
  EXPECT_EQ(aborted.error().message, "transfer aborted by receiver");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace halvorin::ingest
